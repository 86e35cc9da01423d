// The system settings' blocks: each loads the settings document by itself, saves its own field at once, and
// keeps its own problem.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../api/client";
import { getSettingsDocument, putSystemSettings, type SystemSettingsDocument } from "../api/system";
import { kLanguages, resolveLanguage } from "../i18n/languages";

export type SettingField = "language" | "telemetry_enabled" | "update_check_enabled" | "recording_enabled";
type FieldValue<F extends SettingField> = F extends "language" ? string : boolean;

export interface SettingBlock<V> {
  // The value on screen: the one being saved while a save runs, else the last saved; absent until loaded.
  value?: V;
  saving: boolean;
  problem?: string;
  save: (next: V) => void;
}

function fieldOf<F extends SettingField>(doc: SystemSettingsDocument, field: F): FieldValue<F> {
  const raw = doc[field];
  return (field === "language" ? (typeof raw === "string" ? raw : "") : raw === true) as FieldValue<F>;
}

export interface SaveHooks<V> {
  // Runs as the change is made, before the save answers; `undo` runs when the save fails.
  before?: (next: V) => void;
  undo?: (previous: V) => void;
  saved?: (value: V) => void;
}

export function useSettingBlock<F extends SettingField>(field: F, hooks: SaveHooks<FieldValue<F>> = {}): SettingBlock<FieldValue<F>> {
  type V = FieldValue<F>;
  const [stored, setStored] = useState<V>();
  const [pending, setPending] = useState<V>();
  const [saving, setSaving] = useState(false);
  const [problem, setProblem] = useState<string>();
  const hooksRef = useRef(hooks);
  hooksRef.current = hooks;

  useEffect(() => {
    let live = true;
    getSettingsDocument().then(
      (doc) => live && setStored(fieldOf(doc, field)),
      (error: unknown) => live && setProblem(errorText(error)),
    );
    return () => {
      live = false;
    };
  }, [field]);

  const save = useCallback(
    (next: V) => {
      if (stored === undefined || saving) return;
      const previous = stored;
      setPending(next);
      setSaving(true);
      setProblem(undefined);
      hooksRef.current.before?.(next);
      putSystemSettings({ [field]: next })
        .then(
          (doc) => {
            const value = fieldOf(doc, field);
            setStored(value);
            hooksRef.current.saved?.(value);
          },
          (error: unknown) => {
            hooksRef.current.undo?.(previous);
            setProblem(errorText(error));
          },
        )
        .finally(() => {
          setPending(undefined);
          setSaving(false);
        });
    },
    [field, stored, saving],
  );

  return { value: pending ?? stored, saving, problem, save };
}

// The name of the language that following the system gives, in its own words.
export function followedLanguageName(preferred?: readonly string[]): string {
  const code = preferred === undefined ? resolveLanguage("") : resolveLanguage("", preferred);
  return kLanguages.find((l) => l.code === code)?.name ?? "English";
}
