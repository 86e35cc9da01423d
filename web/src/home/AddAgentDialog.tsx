import { useRef, useState } from "react";
import { EditorDialog } from "./EditorDialog";
import { agentNameValid, kLimits, labelValid } from "../agents/limits";
import { errorText } from "../api/client";
import { handleFromName } from "./handle";
import { addAgent, type AgentEntry } from "./stores";
import { useTranslation } from "../i18n";

const kField =
  "w-full rounded-md border border-stone-300 bg-white px-3 py-1.5 text-sm focus:border-primary-500 focus:outline-none dark:border-stone-600 dark:bg-stone-800";

// A new agent of the person's own: a name, and the @ name made from it until the person types one.
export function AddAgentDialog({ onClose, onAdded }: { onClose: () => void; onAdded: (agent: AgentEntry) => void }) {
  const { t } = useTranslation();
  const [name, setName] = useState("");
  const [typed, setTyped] = useState<string>();
  const [problem, setProblem] = useState<string>();
  const saving = useRef(false);
  const handle = typed ?? handleFromName(name);

  const save = async () => {
    if (saving.current) return;
    if (name.trim() === "") return setProblem(t("home.addAgent.noName"));
    if (!labelValid(name)) return setProblem(t("agents.form.badLabel", { max: kLimits.label }));
    if (!agentNameValid(handle)) return setProblem(t("home.addAgent.badHandle"));
    saving.current = true;
    try {
      const agent = await addAgent(handle.trim(), name.trim());
      onAdded(agent);
    } catch (e) {
      setProblem(errorText(e));
    } finally {
      saving.current = false;
    }
  };

  return (
    <EditorDialog
      title={t("home.addAgent.title")}
      intro={t("home.addAgent.intro")}
      problem={problem}
      saveLabel={t("home.addAgent.save")}
      saveTrackLabel="Add agent save"
      onSave={() => void save()}
      onClose={onClose}
    >
      <label className="flex flex-col gap-1 text-sm font-medium">
        {t("home.addAgent.name")}
        <input
          autoFocus
          placeholder={t("home.addAgent.namePlaceholder")}
          value={name}
          onChange={(e) => setName(e.target.value)}
          className={kField}
        />
      </label>
      <label className="flex flex-col gap-1 text-sm font-medium">
        {t("home.addAgent.handle")}
        <span className="flex items-center gap-1">
          <span aria-hidden="true">@</span>
          <input
            maxLength={30}
            placeholder={t("home.addAgent.handlePlaceholder")}
            value={handle}
            onChange={(e) => setTyped(e.target.value.toLowerCase())}
            className={`${kField} font-mono`}
          />
        </span>
        <span className="text-xs font-normal text-ink-muted">{t("home.addAgent.handleHelp")}</span>
      </label>
    </EditorDialog>
  );
}
