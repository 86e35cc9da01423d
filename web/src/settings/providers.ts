// What the AI Providers tab computes: the person's region and the order of the cards, the key hints, the
// local server's presets, the Alibaba Cloud addresses, and the line of a test's model list.
export type Region = "CN" | "JP" | "FR";

const kZoneRegions: Record<string, Region> = {
  "Asia/Shanghai": "CN",
  "Asia/Chongqing": "CN",
  "Asia/Chungking": "CN",
  "Asia/Harbin": "CN",
  "Asia/Urumqi": "CN",
  "Asia/Kashgar": "CN",
  PRC: "CN",
  "Asia/Tokyo": "JP",
  Japan: "JP",
  "Europe/Paris": "FR",
};

const kNeutralZones = ["UTC", "UCT", "GMT", "Etc/", "Universal", "Zulu"];

// A real time zone decides alone (one outside the table gives no region); a neutral or missing one leaves it
// to the languages, in the person's order.
export function regionOf(timeZone: string | undefined, languages: readonly string[]): Region | undefined {
  if (timeZone && !kNeutralZones.some((prefix) => timeZone.startsWith(prefix))) return kZoneRegions[timeZone];
  for (const language of languages) {
    const [first, ...rest] = language.split("-");
    const part = rest.find((p) => /^[A-Za-z]{2}$/.test(p));
    if (part) {
      const region = part.toUpperCase();
      if (region === "CN" || region === "JP" || region === "FR") return region;
    } else if (first.toLowerCase() === "ja") {
      return "JP";
    }
  }
  return undefined;
}

export function browserRegion(): Region | undefined {
  let zone: string | undefined;
  try {
    zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
  } catch {
    zone = undefined;
  }
  const languages = navigator.languages && navigator.languages.length > 0 ? navigator.languages : [navigator.language];
  return regionOf(zone, languages.filter(Boolean));
}

export interface CardPlace {
  widely_used: boolean;
  home_region: string | null;
  home_rank: number;
}

// The two columns of cards, each in the answer's order: the widely used providers, then the others with the
// region's first, by their rank there.
export function cardColumns<T extends CardPlace>(rows: readonly T[], region: Region | undefined): [T[], T[]] {
  const first = rows.filter((r) => r.widely_used);
  const rest = rows.filter((r) => !r.widely_used);
  const regional = rest.filter((r) => region !== undefined && r.home_region === region).sort((a, b) => a.home_rank - b.home_rank);
  return [first, [...regional, ...rest.filter((r) => !regional.includes(r))]];
}

// The hint of an empty key field without a stored key: the usual start of the provider's keys; undefined
// for none.
export function keyPrefixHint(prefix: string | null | undefined): string | undefined {
  return prefix ? prefix + "…" : undefined;
}

export const kLocalPresets = [
  { name: "Ollama", url: "http://localhost:11434/v1" },
  { name: "LM Studio", url: "http://localhost:1234/v1" },
] as const;

// "a, b, c, d, e, f, …": the first six ids, and an ellipsis when there are more.
export function modelList(models: readonly string[]): string {
  return models.slice(0, 6).join(", ") + (models.length > 6 ? ", …" : "");
}

// ---- Alibaba Cloud Model Studio ----

export const kAlibabaRegions = ["us-east-1", "ap-southeast-1", "cn-beijing", "cn-hongkong", "ap-northeast-1", "other"] as const;
export type AlibabaRegion = (typeof kAlibabaRegions)[number];

const kWorkspaceRegions: readonly string[] = ["ap-southeast-1", "cn-beijing", "cn-hongkong", "ap-northeast-1"];
const kPath = "/compatible-mode/v1";
export const kAlibabaUsAddress = "https://dashscope-us.aliyuncs.com" + kPath;
export const kAlibabaExample = "https://dashscope-intl.aliyuncs.com" + kPath;
const kModelStudioDomain = ".maas.aliyuncs.com";

export function needsWorkspace(region: AlibabaRegion): boolean {
  return kWorkspaceRegions.includes(region);
}

export function validWorkspace(id: string): boolean {
  return /^[A-Za-z0-9-]{1,63}$/.test(id.trim());
}

export interface AlibabaFields {
  region: AlibabaRegion;
  workspace: string;
  other: string;
}

// The service address of the fields, or undefined while they name none.
export function alibabaAddress({ region, workspace, other }: AlibabaFields): string | undefined {
  if (region === "other") return other.trim() === "" ? undefined : other.trim();
  if (region === "us-east-1") return kAlibabaUsAddress;
  if (!validWorkspace(workspace)) return undefined;
  return `https://${workspace.trim()}.${region}${kModelStudioDomain}${kPath}`;
}

// A stored address read back into the fields: the US address or none is the US region, an address of the
// workspace form in a workspace region is that region and workspace, anything else is "other".
export function readAlibabaAddress(address: string | null | undefined): AlibabaFields {
  const blank = { workspace: "", other: "" };
  if (!address || address === kAlibabaUsAddress) return { region: "us-east-1", ...blank };
  const escaped = kModelStudioDomain.replace(/\./g, "\\.");
  const match = new RegExp(`^https://([A-Za-z0-9-]{1,63})\\.([a-z0-9-]+)${escaped}${kPath}$`).exec(address);
  if (match && kWorkspaceRegions.includes(match[2])) {
    return { region: match[2] as AlibabaRegion, workspace: match[1], other: "" };
  }
  return { region: "other", workspace: "", other: address };
}

// The page's own names of the providers whose backend label is a description in English rather than a
// brand (the local model server, and Alibaba Cloud with its model family); the others keep their label.
const kOwnNames: Record<string, string> = {
  local: "settings.aiProviders.local.title",
  alibaba: "settings.aiProviders.alibaba.title",
};

// A provider's name as the page writes it, in the page's language: its card's title.
export function providerName(t: (key: string) => string, provider: string, label: string): string {
  const key = kOwnNames[provider];
  return key ? t(key) : label;
}
