import { describe, expect, it } from "vitest";
import { HttpError, NotFoundError, UnauthorizedError } from "../../api/client";
import { initLanguage, i18n, loadLanguages } from "../../i18n";
import { kLanguages } from "../../i18n/languages";
import { browserButtons, cloudAnswered, machineDetail, machineState, probeHealth, relativeTime } from "./connections";

initLanguage();
loadLanguages(kLanguages.map((l) => l.code));

const now = Date.parse("2026-03-10T12:00:00Z");
const ago = (seconds: number) => new Date(now - seconds * 1000).toISOString();

describe("relativeTime", () => {
  it("picks the largest unit the difference reaches, rounded, in the page language", () => {
    const cases: [string, string, string][] = [
      [ago(7200), "en", "2 hours ago"],
      [ago(7200 + 1700), "en", "2 hours ago"],
      [ago(7200 + 1900), "en", "3 hours ago"],
      [ago(86_400), "en", "yesterday"],
      [ago(86_399), "en", "24 hours ago"],
      [ago(3 * 86_400), "en", "3 days ago"],
      [ago(60), "en", "1 minute ago"],
      [ago(59), "en", "this minute"],
      [ago(-59), "en", "this minute"],
      [ago(-300), "en", "in 5 minutes"],
      [ago(7200), "fr", "il y a 2 heures"],
      [ago(86_400), "fr", "hier"],
      [ago(7200), "ja", "2 時間前"],
      [ago(7200), "zh-CN", "2小时前"],
      [ago(7200), "zh-TW", "2 小時前"],
    ];
    for (const [when, language, want] of cases) expect(relativeTime(when, now, language), `${when} ${language}`).toBe(want);
  });

  it("reads the cloud's microsecond times and refuses what is not a time", () => {
    expect(relativeTime("2026-03-10T10:00:00.123456+00:00", now, "en")).toBe("2 hours ago");
    expect(relativeTime("", now, "en")).toBeUndefined();
    expect(relativeTime("yesterday", now, "en")).toBeUndefined();
  });

  it("makes the closed line with its plural in every language", () => {
    const cases: [string, string][] = [
      ["en", "Closed 2 hours ago"],
      ["fr", "Fermé il y a 2 heures"],
      ["ja", "2 時間前に終了"],
      ["zh-CN", "2小时前关闭"],
      ["zh-TW", "2 小時前關閉"],
    ];
    for (const [language, want] of cases) {
      const when = relativeTime(ago(7200), now, language);
      expect(i18n.getFixedT(language)("settings.desktops.closed", { when })).toBe(want);
    }
  });
});

describe("cloudAnswered", () => {
  it("counts the cloud reachable when the backend's failure shows it answered", () => {
    const cases: [unknown, boolean][] = [
      [new UnauthorizedError(), true],
      [new NotFoundError("gone"), true],
      [new HttpError("bad", 400), true],
      [new HttpError("The cloud answered something unusable.", 502), true],
      [new HttpError("HTTP 499", 499), true],
      [new HttpError("The cloud cannot be reached.", 503), false],
      [new HttpError("HTTP 500", 500), false],
      [new HttpError("HTTP 504", 504), false],
      [new TypeError("Failed to fetch"), false],
    ];
    for (const [error, want] of cases) expect(cloudAnswered(error), String(error)).toBe(want);
  });
});

describe("paired machines", () => {
  it("words each state, and shows an unknown one as it is in amber", () => {
    expect(machineState("connected")).toEqual({ key: "connected", tone: "green" });
    expect(machineState("connecting")).toEqual({ key: "connecting", tone: "grey" });
    expect(machineState("auth_failed")).toEqual({ key: "authFailed", tone: "amber" });
    expect(machineState("fingerprint_mismatch")).toEqual({ key: "fingerprintMismatch", tone: "amber" });
    expect(machineState("hibernating")).toEqual({ tone: "amber" });
    expect(machineState(undefined)).toEqual({ tone: "amber" });
  });

  it("joins the non-empty parts of a machine's description", () => {
    expect(machineDetail({ hostname: "ann-pc", os: "", arch: "x86_64" })).toBe("ann-pc · x86_64");
    expect(machineDetail(null)).toBe("");
  });

  it("reads the probe's report whether the extension's state is nested or not", () => {
    const cases: [Record<string, unknown> | null | undefined, { paused: boolean; pending: number }][] = [
      [
        { uptime: 3, extension: { version: "0.1.0", paused: false, pending_approvals: 2 } },
        { paused: false, pending: 2 },
      ],
      [{ extension: { paused: true, pending_approvals: 0 } }, { paused: true, pending: 0 }],
      [
        { paused: false, pending_approvals: 1 },
        { paused: false, pending: 1 },
      ],
      [{ extension: { pending_approvals: "2", paused: 1 } }, { paused: false, pending: 0 }],
      [{}, { paused: false, pending: 0 }],
      [null, { paused: false, pending: 0 }],
    ];
    for (const [health, want] of cases) expect(probeHealth(health), JSON.stringify(health)).toEqual(want);
  });
});

describe("browserButtons", () => {
  it("offers set-up without a connection, repair when it lost its registration or pairing, else only uninstall", () => {
    const base = { browser: "chrome" as const };
    expect(browserButtons(undefined)).toEqual(["setUp"]);
    expect(browserButtons({ ...base, present: false, installed: true, paired: true })).toEqual(["setUp"]);
    expect(browserButtons({ ...base, present: true, installed: false, paired: true })).toEqual(["repair", "uninstall"]);
    expect(browserButtons({ ...base, present: true, installed: true, paired: false })).toEqual(["repair", "uninstall"]);
    expect(browserButtons({ ...base, present: true, installed: true, paired: true })).toEqual(["uninstall"]);
  });
});
