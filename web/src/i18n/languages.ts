// The page's languages and the choice among them.
export const kLanguages = [
  { code: "en", name: "English" },
  { code: "fr", name: "Français" },
  { code: "ja", name: "日本語" },
  { code: "zh-CN", name: "简体中文" },
  { code: "zh-TW", name: "繁體中文" },
] as const;

export type LanguageCode = (typeof kLanguages)[number]["code"];

const kCodes: readonly string[] = kLanguages.map((l) => l.code);

function systemLanguages(): readonly string[] {
  if (typeof navigator === "undefined") return [];
  if (navigator.languages && navigator.languages.length > 0) return navigator.languages;
  return navigator.language ? [navigator.language] : [];
}

// A listed code answers itself; otherwise the system's languages are tried in order; "en" when none fits.
export function resolveLanguage(code: string, preferred: readonly string[] = systemLanguages()): LanguageCode {
  if (kCodes.includes(code)) return code as LanguageCode;
  for (const raw of preferred) {
    const lower = raw.toLowerCase();
    if (lower.startsWith("zh")) {
      const traditional = ["hant", "-tw", "-hk", "-mo"].some((mark) => lower.includes(mark));
      return traditional ? "zh-TW" : "zh-CN";
    }
    const base = lower.split("-")[0];
    if (kCodes.includes(base)) return base as LanguageCode;
  }
  return "en";
}
