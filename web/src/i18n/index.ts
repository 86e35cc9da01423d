// The language tables: one folder per language, one table per namespace, merged into one tree per language.
import i18next, { type TFunction } from "i18next";
import { useSyncExternalStore } from "react";
import { initReactI18next } from "react-i18next";
import { kStorageKeys, readStored, writeStored } from "../platform/storage";
import { resolveLanguage, type LanguageCode } from "./languages";

// The tables come in the script as their text, read only for a language in use: the page starts in one
// language (and English, its fallback), and the script need not hold every other language's texts as
// values built before the first drawing.
const files = import.meta.glob<string>("./*/*.json", { eager: true, query: "?raw", import: "default" });

export type Table = Record<string, unknown>;

// One language's tree. A table's file name is its place in the tree: "agents.tools.json" holds the keys
// under agents.tools.
export function languageTable(language: string): Table {
  const out: Table = {};
  const prefix = `./${language}/`;
  for (const [file, text] of Object.entries(files)) {
    if (!file.startsWith(prefix)) continue;
    const ns = /^([^/]+)\.json$/.exec(file.slice(prefix.length))?.[1];
    if (!ns) continue;
    const path = ns.split(".");
    const last = path.pop() as string;
    let node = out;
    for (const part of path) node = (node[part] ??= {}) as Table;
    node[last] = { ...((node[last] as Table | undefined) ?? {}), ...(JSON.parse(text) as Table) };
  }
  return out;
}

// The tree of every language that has tables.
export function tables(): Record<string, Table> {
  const languages = new Set(Object.keys(files).map((file) => file.split("/")[1]));
  return Object.fromEntries([...languages].map((code) => [code, languageTable(code)]));
}

export const i18n = i18next.createInstance();

export interface Translation {
  t: TFunction;
  i18n: typeof i18n;
}

// What components draw their texts with. react-i18next's hook makes, for every component as it mounts, a copy
// of the instance and a subscription of its own, and a long conversation's first screen mounts dozens of
// components at once: here they all share one value per language and one subscription to the language. A
// change of language draws them again, with a new `t`.
let translation: { language: string; value: Translation } | undefined;
const readers = new Set<() => void>();
i18n.on("languageChanged", () => {
  for (const reader of readers) reader();
});

function subscribeLanguage(reader: () => void): () => void {
  readers.add(reader);
  return () => readers.delete(reader);
}

function currentTranslation(): Translation {
  const language = i18n.language;
  if (translation?.language !== language) translation = { language, value: { t: i18n.getFixedT(null, "translation"), i18n } };
  return translation.value;
}

export function useTranslation(): Translation {
  return useSyncExternalStore(subscribeLanguage, currentTranslation);
}

export function initLanguage(): LanguageCode {
  const language = resolveLanguage(readStored(kStorageKeys.language, ""));
  const resources: Record<string, { translation: Table }> = { en: { translation: languageTable("en") } };
  if (language !== "en") resources[language] = { translation: languageTable(language) };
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

// Registers the tables of the languages not yet registered, so that text can be had in them.
export function loadLanguages(codes: readonly string[]): void {
  for (const code of codes) {
    if (!i18n.hasResourceBundle(code, "translation")) i18n.addResourceBundle(code, "translation", languageTable(code));
  }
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
  loadLanguages([language]);
  void i18n.changeLanguage(language);
  document.documentElement.lang = language;
}
