import { describe, expect, it } from "vitest";
import { i18n, initLanguage } from "../i18n";
import { checkSkill } from "./checks";
import { syncLine, type SkillBody, type SkillScript } from "./library";

initLanguage();
const t = i18n.getFixedT("en");

const script = (name: string, command = "python3 run.py", description = ""): SkillScript => ({ name, command, description });
const body = (change: Partial<SkillBody> = {}): SkillBody => ({
  name: "weather",
  description: "Forecasts for a city.",
  instructions: "",
  scripts: [],
  ...change,
});

describe("checkSkill", () => {
  it("answers the first problem in the dialog's order, with the library's own limits", () => {
    const cases: [string, SkillBody, boolean, string | undefined][] = [
      ["a sound new skill", body({ scripts: [script("forecast", "python3 'a b.py'")] }), true, undefined],
      ["name of 40", body({ name: "a".repeat(40) }), true, undefined],
      [
        "name of 41",
        body({ name: "a".repeat(41) }),
        true,
        "Give it a name of lowercase letters, digits, - or _, starting with a letter (40 at most).",
      ],
      [
        "name starting with a digit",
        body({ name: "1x" }),
        true,
        "Give it a name of lowercase letters, digits, - or _, starting with a letter (40 at most).",
      ],
      [
        "upper case name",
        body({ name: "Weather" }),
        true,
        "Give it a name of lowercase letters, digits, - or _, starting with a letter (40 at most).",
      ],
      [
        "name with a trailing line",
        body({ name: "weather\n" }),
        true,
        "Give it a name of lowercase letters, digits, - or _, starting with a letter (40 at most).",
      ],
      ["an edited skill sends no name", body({ name: undefined }), false, undefined],
      [
        "name comes before the description",
        body({ name: "", description: "" }),
        true,
        "Give it a name of lowercase letters, digits, - or _, starting with a letter (40 at most).",
      ],
      ["blank description", body({ description: "" }), false, "Say in one line what the skill is for."],
      ["description on two lines", body({ description: "a\nb" }), false, "Say in one line what the skill is for."],
      ["description of 1024 characters, some astral", body({ description: "😀".repeat(1024) }), false, undefined],
      ["description of 1025", body({ description: "a".repeat(1025) }), false, "Say what the skill is for in 1024 characters at most."],
      ["instructions of 100000 and blanks", body({ instructions: ` ${"a".repeat(100000)}\n` }), false, undefined],
      ["instructions of 100001", body({ instructions: "a".repeat(100001) }), false, "The instructions are 100000 characters at most."],
      ["21 scripts", body({ scripts: Array.from({ length: 21 }, (_, i) => script(`s${i}`)) }), false, "A skill has 20 scripts at most."],
      [
        "script name with a dash",
        body({ scripts: [script("my-run")] }),
        false,
        "A script's name is lowercase letters, digits and _, starting with a letter.",
      ],
      [
        "script name of 41",
        body({ scripts: [script("a".repeat(41))] }),
        false,
        "A script's name is lowercase letters, digits and _, starting with a letter.",
      ],
      [
        "script names come before commands",
        body({ scripts: [script("ok", ""), script("")] }),
        false,
        "A script's name is lowercase letters, digits and _, starting with a letter.",
      ],
      ["blank command", body({ scripts: [script("run", "")] }), false, "Give each script the command that runs it."],
      ["command of 1001", body({ scripts: [script("run", "a".repeat(1001))] }), false, "A script's command is 1000 characters at most."],
      ["open quote", body({ scripts: [script("run", `python3 "it's.py`)] }), false, "A quote in a script's command is not closed."],
      ["quote inside the other kind", body({ scripts: [script("run", `echo "it's"`)] }), false, undefined],
      [
        "script description of 1001",
        body({ scripts: [script("run", "x", "a".repeat(1001))] }),
        false,
        "What a script does is 1000 characters at most.",
      ],
      ["two scripts of one name", body({ scripts: [script("run"), script("run")] }), false, "Two scripts have the same name."],
    ];
    for (const [label, skill, isNew, want] of cases) expect(checkSkill(t, skill, isNew), label).toBe(want);
  });
});

describe("syncLine", () => {
  it("says what the last pass left", () => {
    const at = new Date(2026, 11, 14, 9, 5).toISOString();
    expect(syncLine(null, "fr")).toEqual({ kind: "none" });
    expect(syncLine(undefined, "fr")).toEqual({ kind: "none" });
    expect(syncLine({ status: "synced", at }, "fr")).toEqual({ kind: "synced", time: "9:05", failed: [] });
    expect(syncLine({ status: "synced", at: null }, "fr")).toEqual({ kind: "synced", time: "", failed: [] });
    expect(syncLine({ status: "synced", at: "soon" }, "fr")).toEqual({ kind: "synced", time: "", failed: [] });
    expect(syncLine({ status: "synced", at, errors: [{ name: "a" }, { name: "b" }] }, "fr")).toEqual({
      kind: "synced",
      time: "9:05",
      failed: ["a", "b"],
    });
    expect(syncLine({ status: "signed_out" }, "fr")).toEqual({ kind: "signed_out" });
    expect(syncLine({ status: "network" }, "fr")).toEqual({ kind: "unreachable" });
  });
});
