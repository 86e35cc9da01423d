import { describe, expect, it } from "vitest";
import { i18n, initLanguage, setLanguage, tables } from "./index";
import { kLanguages, resolveLanguage } from "./languages";

function flatKeys(node: unknown, prefix = ""): string[] {
  if (typeof node !== "object" || node === null) return [prefix];
  return Object.entries(node).flatMap(([k, v]) => flatKeys(v, prefix ? `${prefix}.${k}` : k));
}

const withoutPlural = (key: string) => key.replace(/_(one|many|other)$/, "");

const valueAt = (table: unknown, key: string) =>
  key.split(".").reduce<unknown>((node, part) => (node as Record<string, unknown>)?.[part], table);

describe("language tables", () => {
  it("hold the same keys in all five languages, up to plural forms", () => {
    const all = tables();
    expect(Object.keys(all).sort()).toEqual(kLanguages.map((l) => l.code).sort());
    const english = new Set(flatKeys(all.en).map(withoutPlural));
    for (const { code } of kLanguages) {
      const keys = flatKeys(all[code]);
      expect(new Set(keys.map(withoutPlural)), code).toEqual(english);
      for (const key of keys) expect(typeof key === "string" && key.length > 0).toBe(true);
    }
  });

  it("keep every placeholder of the English text", () => {
    const all = tables();
    const english = Object.fromEntries(flatKeys(all.en).map((k) => [k, k]));
    for (const { code } of kLanguages) {
      for (const key of Object.keys(english)) {
        const placeholders = (text: unknown) => [...String(text).matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();
        // A language without the English plural form uses its "_other" text for that count.
        const text = valueAt(all[code], key) ?? valueAt(all[code], withoutPlural(key) + "_other");
        expect(placeholders(text), `${code} ${key}`).toEqual(placeholders(valueAt(all.en, key)));
      }
    }
  });

  it("give Japanese and Chinese examples in the name fields", () => {
    const all = tables();
    for (const code of ["ja", "zh-CN", "zh-TW"]) {
      for (const key of ["home.addAgent.namePlaceholder", "home.nav.topicPlaceholder"]) {
        expect(String(valueAt(all[code], key)), `${code} ${key}`).not.toMatch(/[A-Za-z]/);
      }
    }
  });

  it("use full-width punctuation in the Chinese Connect AI app tab, outside placeholders, markup and names", () => {
    const all = tables();
    for (const code of ["zh-CN", "zh-TW"]) {
      for (const key of flatKeys(valueAt(all[code], "agents.mcp"))) {
        const text = String(valueAt(all[code], `agents.mcp.${key}`)).replace(/\{\{\w+\}\}|<[^>]*>/g, "");
        expect(text, `${code} agents.mcp.${key}`).not.toMatch(/[,():;?]/);
      }
    }
  });

  it('say "this computer" once in the approval sentence, whatever the family', () => {
    const thisComputer: Record<string, string> = {
      en: "this computer",
      fr: "cet ordinateur",
      ja: "このコンピューター",
      "zh-CN": "这台电脑",
      "zh-TW": "這台電腦",
    };
    const all = tables() as Record<string, { approvals: { intro: string; packs: Record<string, string> } }>;
    for (const { code } of kLanguages) {
      const { intro, packs } = all[code].approvals;
      for (const [pack, text] of Object.entries(packs)) {
        const sentence = intro.replace("{{pack}}", text);
        expect(sentence.split(thisComputer[code]).length - 1, `${code} ${pack}: ${sentence}`).toBe(1);
      }
    }
  });

  it("registers the chosen language and English at start, and another language when it is chosen", () => {
    localStorage.setItem("quorvia.language", "ja");
    initLanguage();
    const registered = () => kLanguages.map((l) => l.code).filter((code) => i18n.hasResourceBundle(code, "translation"));
    expect(registered()).toEqual(["en", "ja"]);
    expect(i18n.t("chat.today")).toBe((tables().ja as { chat: { today: string } }).chat.today);
    setLanguage("fr");
    expect(registered()).toEqual(["en", "fr", "ja"]);
    expect([i18n.language, document.documentElement.lang]).toEqual(["fr", "fr"]);
    expect(i18n.t("chat.today")).toBe((tables().fr as { chat: { today: string } }).chat.today);
    localStorage.removeItem("quorvia.language");
  });

  it("name the settings with the rail's one word wherever the English text says settings", () => {
    const all = tables();
    const english = Object.fromEntries(flatKeys(all.en).map((k) => [k, String(valueAt(all.en, k))]));
    for (const { code } of kLanguages) {
      const word = String(valueAt(all[code], "sideNav.items.settings")).toLowerCase();
      for (const [key, text] of Object.entries(english)) {
        if (!/settings/i.test(text)) continue;
        expect(String(valueAt(all[code], key)).toLowerCase(), `${code} ${key}`).toContain(word);
      }
      if (code === "fr") expect(JSON.stringify(all.fr)).not.toMatch(/réglage/i);
    }
  });

  it("tell the assumed context length as a sentence that says what to do", () => {
    const all = tables();
    for (const { code } of kLanguages) {
      const note = String(valueAt(all[code], "chat.windowAssumed"));
      expect(note, code).toMatch(/^[^\p{Ll}].*[.。]$/su);
      // A second sentence: what the person can do about it.
      expect(
        note.split(/[.。](?=\s|$|\p{Script=Han}|\p{Script=Hiragana}|\p{Script=Katakana})/u).filter((s) => s.trim()).length,
        code,
      ).toBeGreaterThan(1);
    }
  });

  it("resolves the system's languages", () => {
    const cases: [string, string[], string][] = [
      ["fr", ["ja"], "fr"],
      ["", ["zh-Hant-HK"], "zh-TW"],
      ["", ["zh-SG"], "zh-CN"],
      ["", ["zh-MO"], "zh-TW"],
      ["", ["ZH"], "zh-CN"],
      ["", ["de-DE", "ja-JP"], "ja"],
      ["", ["pt-BR"], "en"],
      ["xx", [], "en"],
    ];
    for (const [code, system, want] of cases) expect(resolveLanguage(code, system), `${code} ${system}`).toBe(want);
  });
});
