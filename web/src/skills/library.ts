// The skills library as the Skills tab and the Skills library screen show it: the library, its sync state,
// the skill being edited and the actions they share.
import { timeOfDay } from "../i18n/dates";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { errorText } from "../api/client";
import {
  createSkill,
  deleteSkill,
  getLibrary,
  importSkill,
  syncSkills,
  updateSkill,
  type Library,
  type Skill,
  type SkillBody,
  type SyncState,
} from "../api/skills";
import { chooseFolder, revealPath } from "../platform/bridge";
import { useTranslation } from "../i18n";
import { useConfirm } from "../ui/useConfirm";

export type { Library, Skill, SkillBody, SkillScript, SyncState } from "../api/skills";

export interface SkillsLibrary {
  library?: Library;
  error?: string;
  syncing: boolean;
  editing?: "new" | Skill;
  setEditing: (skill: "new" | Skill | undefined) => void;
  sync: () => Promise<void>;
  addFolder: () => Promise<void>;
  remove: (skill: Skill) => Promise<void>;
  save: (body: SkillBody) => Promise<void>; // throws the failure, which the dialog shows
  reveal: (path: string) => void;
  confirmDialog: ReactNode; // the question before a delete, drawn by the screen that uses the library
}

export interface SkillCallbacks {
  made?: (name: string) => void;
  deleted?: (name: string) => void;
}

function isLibrary(answer: unknown): answer is Library {
  return typeof answer === "object" && answer !== null && Array.isArray((answer as { skills?: unknown }).skills);
}

// Loads the library and synchronises it when first used. `made` gets the name of a skill made or
// imported, `deleted` the name of a deleted one.
export function useSkillsLibrary(callbacks: SkillCallbacks = {}): SkillsLibrary {
  const { t } = useTranslation();
  const { ask, dialog: confirmDialog } = useConfirm();
  const [library, setLibrary] = useState<Library>();
  const [error, setError] = useState<string>();
  const [syncing, setSyncing] = useState(false);
  const [editing, setEditing] = useState<"new" | Skill>();
  // The callbacks of the latest render, so that an action finishing late calls the screen as it is now.
  const latest = useRef(callbacks);
  latest.current = callbacks;

  // Answers can come back in another order than they were asked, and a sync pass lists the library when it
  // ends, which may be before or after a change made meanwhile. So an answer asked before the one shown is
  // dropped, and once requests that overlapped have all come back the library is read once more.
  const asked = useRef(0);
  const shown = useRef(0);
  const open = useRef(0);
  const overlapped = useRef(false);

  // Every action: the error is cleared, the action runs, and its answer (or a fresh fetch) becomes the library.
  const run = useCallback(async (action: () => Promise<unknown>) => {
    setError(undefined);
    for (;;) {
      const ticket = ++asked.current;
      open.current += 1;
      if (open.current > 1) overlapped.current = true;
      try {
        const answer = await action();
        const read = isLibrary(answer) ? answer : await getLibrary();
        if (ticket > shown.current) {
          shown.current = ticket;
          setLibrary(read);
        }
      } catch (e) {
        setError(errorText(e));
      } finally {
        open.current -= 1;
      }
      if (open.current > 0 || !overlapped.current) return;
      overlapped.current = false;
      action = getLibrary;
    }
  }, []);

  const sync = useCallback(async () => {
    setSyncing(true);
    try {
      await run(syncSkills);
    } finally {
      setSyncing(false);
    }
  }, [run]);

  useEffect(() => {
    void run(getLibrary).then(sync);
  }, [run, sync]);

  const addFolder = useCallback(
    () =>
      run(async () => {
        const path = await chooseFolder();
        if (path === "") return undefined;
        const { name } = await importSkill(path);
        latest.current.made?.(name);
        return undefined;
      }),
    [run],
  );

  const remove = useCallback(
    async (skill: Skill) => {
      const yes = await ask({
        title: t("common.confirm.deleteSkill"),
        text: t("agents.skills.confirmDelete", { name: skill.name }),
        confirm: t("common.confirm.delete"),
      });
      if (!yes) return;
      await run(async () => {
        await deleteSkill(skill.name);
        latest.current.deleted?.(skill.name);
      });
    },
    [run, t, ask],
  );

  const save = useCallback(
    async (body: SkillBody) => {
      if (editing === undefined) return;
      if (editing === "new") {
        const { name } = await createSkill(body);
        latest.current.made?.(name);
      } else {
        await updateSkill(editing.name, body);
      }
      setEditing(undefined);
      await run(getLibrary);
    },
    [editing, run],
  );

  const reveal = useCallback((path: string) => {
    revealPath(path).catch(() => undefined);
  }, []);

  return { library, error, syncing, editing, setEditing, sync, addFolder, remove, save, reveal, confirmDialog };
}

export type SyncLine =
  { kind: "none" } | { kind: "synced"; time: string; failed: string[] } | { kind: "signed_out" } | { kind: "unreachable" };

// What the sync state line says: the time is the last pass's time of day, in `language`.
export function syncLine(sync: SyncState | null | undefined, language: string): SyncLine {
  if (!sync || sync.status === undefined) return { kind: "none" };
  if (sync.status === "signed_out") return { kind: "signed_out" };
  if (sync.status !== "synced") return { kind: "unreachable" };
  const at = sync.at ? new Date(sync.at) : undefined;
  const time = at && !Number.isNaN(at.getTime()) ? timeOfDay(at, language) : "";
  const failed = (sync.errors ?? []).map((e) => e.name ?? "").filter((name) => name !== "");
  return { kind: "synced", time, failed };
}
