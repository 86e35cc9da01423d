import { describe, expect, it } from "vitest";
import {
  alibabaAddress,
  cardColumns,
  kAlibabaUsAddress,
  modelList,
  readAlibabaAddress,
  regionOf,
  type AlibabaFields,
  type Region,
} from "./providers";

describe("the person's region", () => {
  it("comes from a real time zone alone, else from the languages in order", () => {
    const cases: [string | undefined, string[], Region | undefined][] = [
      ["Asia/Tokyo", [], "JP"],
      ["Japan", ["fr-FR"], "JP"],
      ["Asia/Urumqi", [], "CN"],
      ["PRC", [], "CN"],
      ["Europe/Paris", ["ja"], "FR"],
      // A zone outside the table decides too: the languages are not asked.
      ["America/New_York", ["ja"], undefined],
      ["Europe/Berlin", ["fr-FR"], undefined],
      ["UTC", ["fr-FR", "en"], "FR"],
      ["Etc/GMT+2", ["en-US", "ja"], "JP"],
      ["GMT", ["zh-Hans-CN"], "CN"],
      ["Universal", ["ja-US", "en"], undefined],
      ["Zulu", ["en-us", "fr-fr"], "FR"],
      [undefined, ["ja"], "JP"],
      [undefined, ["JA"], "JP"],
      [undefined, ["en"], undefined],
      [undefined, [], undefined],
    ];
    for (const [zone, languages, region] of cases) {
      expect(regionOf(zone, languages), `${zone} ${languages.join(",")}`).toBe(region);
    }
  });
});

describe("card order", () => {
  // The catalog's order and places, as the providers route answers them.
  const answer = (
    [
      ["openai", true, null, 0],
      ["anthropic", true, null, 0],
      ["gemini", true, null, 0],
      ["alibaba", false, "CN", 1],
      ["deepseek", false, "CN", 0],
      ["mistral", false, "FR", 0],
      ["sakana", false, "JP", 0],
      ["sakura", false, "JP", 1],
      ["local", true, null, 0],
    ] as const
  ).map(([provider, widely_used, home_region, home_rank]) => ({ provider, widely_used, home_region, home_rank }));
  const ids = (rows: { provider: string }[]) => rows.map((r) => r.provider);

  it("puts the widely used providers first, then the region's by rank, then the rest in the answer's order", () => {
    const cases: [Region | undefined, string[]][] = [
      [undefined, ["alibaba", "deepseek", "mistral", "sakana", "sakura"]],
      ["JP", ["sakana", "sakura", "alibaba", "deepseek", "mistral"]],
      ["CN", ["deepseek", "alibaba", "mistral", "sakana", "sakura"]],
      ["FR", ["mistral", "alibaba", "deepseek", "sakana", "sakura"]],
    ];
    for (const [region, second] of cases) {
      const [first, rest] = cardColumns(answer, region);
      expect(ids(first)).toEqual(["openai", "anthropic", "gemini", "local"]);
      expect(ids(rest), String(region)).toEqual(second);
    }
  });

  it("leaves out the providers the answer lacks", () => {
    const [first, second] = cardColumns(
      answer.filter((r) => r.provider === "mistral" || r.provider === "anthropic"),
      "JP",
    );
    expect([ids(first), ids(second)]).toEqual([["anthropic"], ["mistral"]]);
  });
});

describe("a test's model list", () => {
  it("names six models and marks more", () => {
    expect(modelList(["a"])).toBe("a");
    expect(modelList(["a", "b", "c", "d", "e", "f"])).toBe("a, b, c, d, e, f");
    expect(modelList(["a", "b", "c", "d", "e", "f", "g", "h", "i"])).toBe("a, b, c, d, e, f, …");
  });
});

describe("Alibaba Cloud addresses", () => {
  const fields = (region: AlibabaFields["region"], workspace = "", other = ""): AlibabaFields => ({
    region,
    workspace,
    other,
  });

  it("builds the address of the fields", () => {
    const cases: [AlibabaFields, string | undefined][] = [
      [fields("us-east-1", "ignored"), kAlibabaUsAddress],
      [fields("ap-northeast-1", " ws-12Ab "), "https://ws-12Ab.ap-northeast-1.maas.aliyuncs.com/compatible-mode/v1"],
      [fields("cn-beijing", "w1"), "https://w1.cn-beijing.maas.aliyuncs.com/compatible-mode/v1"],
      [fields("ap-southeast-1", "ws_1"), undefined],
      [fields("cn-hongkong", ""), undefined],
      [fields("cn-hongkong", "a.b"), undefined],
      [fields("cn-hongkong", "x".repeat(64)), undefined],
      [fields("other", "", "  https://proxy.example.aliyuncs.com/v1 "), "https://proxy.example.aliyuncs.com/v1"],
      [fields("other", "w1", "   "), undefined],
    ];
    for (const [given, address] of cases) expect(alibabaAddress(given), JSON.stringify(given)).toBe(address);
  });

  it("reads a stored address back into the fields", () => {
    const cases: [string | null | undefined, AlibabaFields][] = [
      [undefined, fields("us-east-1")],
      ["", fields("us-east-1")],
      [kAlibabaUsAddress, fields("us-east-1")],
      ["https://ws-9.ap-northeast-1.maas.aliyuncs.com/compatible-mode/v1", fields("ap-northeast-1", "ws-9")],
      ["https://w1.cn-hongkong.maas.aliyuncs.com/compatible-mode/v1", fields("cn-hongkong", "w1")],
      // The workspace form in a region without workspaces, or with another path, is kept as typed.
      [
        "https://w1.eu-central-1.maas.aliyuncs.com/compatible-mode/v1",
        fields("other", "", "https://w1.eu-central-1.maas.aliyuncs.com/compatible-mode/v1"),
      ],
      ["https://w1.cn-beijing.maas.aliyuncs.com/v1", fields("other", "", "https://w1.cn-beijing.maas.aliyuncs.com/v1")],
      [
        "https://dashscope-intl.aliyuncs.com/compatible-mode/v1",
        fields("other", "", "https://dashscope-intl.aliyuncs.com/compatible-mode/v1"),
      ],
    ];
    for (const [stored, read] of cases) expect(readAlibabaAddress(stored), String(stored)).toEqual(read);
  });

  it("round-trips every workspace region", () => {
    for (const region of ["ap-southeast-1", "cn-beijing", "cn-hongkong", "ap-northeast-1"] as const) {
      expect(readAlibabaAddress(alibabaAddress(fields(region, "Ws-1")))).toEqual(fields(region, "Ws-1"));
    }
  });
});
