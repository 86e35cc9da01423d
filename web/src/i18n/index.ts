// The language tables: one folder per language, one table per namespace, merged into one tree per language.
import i18next from "i18next";
import { initReactI18next } from "react-i18next";
import { kStorageKeys, readStored, writeStored } from "../platform/storage";
import { resolveLanguage, type LanguageCode } from "./languages";

const files = import.meta.glob<Record<string, unknown>>("./*/*.json", { eager: true, import: "default" });

export type Table = Record<string, unknown>;

// A table's file name is its place in the tree: "agents.tools.json" holds the keys under agents.tools.
export function tables(): Record<string, Table> {
  const out: Record<string, Table> = {};
  for (const [file, table] of Object.entries(files)) {
    const [, lang, ns] = /^\.\/([^/]+)\/([^/]+)\.json$/.exec(file) ?? [];
    if (!lang || !ns) continue;
    const path = ns.split(".");
    const last = path.pop() as string;
    let node: Table = (out[lang] ??= {});
    for (const part of path) node = (node[part] ??= {}) as Table;
    node[last] = { ...((node[last] as Table | undefined) ?? {}), ...table };
  }
  return out;
}

export const i18n = i18next.createInstance();

export function initLanguage(): LanguageCode {
  const language = resolveLanguage(readStored(kStorageKeys.language, ""));
  const resources: Record<string, { translation: Table }> = {};
  for (const [lang, table] of Object.entries(tables())) resources[lang] = { translation: table };
  void i18n.use(initReactI18next).init({
    resources,
    lng: language,
    fallbackLng: "en",
    keySeparator: ".",
    interpolation: { escapeValue: false },
    returnNull: false,
    initAsync: false,
  });
  document.documentElement.lang = language;
  return language;
}

export function currentLanguage(): string {
  return i18n.language || "en";
}

// Stores the choice ("" follows the system) and switches the tables to it.
export function setLanguage(code: string): void {
  writeStored(kStorageKeys.language, code);
  const language = resolveLanguage(code);
  // A change of language draws every text again; the same language again changes nothing.
  if (language === i18n.language) return;
  void i18n.changeLanguage(language);
  document.documentElement.lang = language;
}
