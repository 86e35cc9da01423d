import { act } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import { fakeShell, mount, setUpMounting, type FakeShell } from "../testing/mount";
import { useSkillsLibrary, type Library, type SkillsLibrary } from "./library";

setUpMounting();

// Every request waits until the test answers it, so the test sets the order in which answers come back.
let shell: FakeShell;
const calls = () => shell.requests.map((r) => ({ what: `${r.method} ${r.path}`, answered: r.answered }));
const answer = (what: string, body: unknown, status = 200) => shell.reply(what, status, body);

const library = (names: string[], synced: boolean): Library => ({
  skills: names.map((name) => ({ name, description: `${name} skill` })),
  path: "/skills",
  sync: synced ? { status: "synced", at: "2026-01-01T10:00:00Z" } : null,
});
const kGet = "GET /api/v1/skills";
const kSync = "POST /api/v1/skills/sync";
const kCreate = "POST /api/v1/skills";

let logic: SkillsLibrary;

function Probe() {
  logic = useSkillsLibrary();
  return null;
}

// The library as it shows: its skills' names and whether it says it synced.
const shown = () => ({ names: logic.library?.skills.map((s) => s.name), synced: logic.library?.sync?.status === "synced" });

// Shows the library, answers its first read with an empty one, and makes a skill while the first sync
// pass still runs: its answer is held, and so is the read that follows the new skill when `holdRead`.
async function makeDuringSync(holdRead: boolean) {
  await mount(<Probe />);
  await answer(kGet, library([], false));
  act(() => logic.setEditing("new"));
  let saved: Promise<void> = Promise.resolve();
  act(() => void (saved = logic.save({ name: "weather", description: "weather skill", instructions: "", scripts: [] })));
  await answer(kCreate, { name: "weather" }, 201);
  if (!holdRead) await answer(kGet, library(["weather"], false));
  return { saved };
}

describe("the skills library", () => {
  beforeEach(() => {
    shell = fakeShell();
  });

  it("keeps a skill made during a sync whose answer, listed before it, comes back last", async () => {
    const { saved } = await makeDuringSync(false);
    expect(shown()).toEqual({ names: ["weather"], synced: false });
    await answer(kSync, library([], true));
    expect(shown().names).toEqual(["weather"]);
    // The pass's news is read again rather than lost.
    await answer(kGet, library(["weather"], true));
    await saved;
    expect(shown()).toEqual({ names: ["weather"], synced: true });
    expect(calls().map((c) => [c.what, c.answered])).toEqual([
      [kGet, true],
      [kSync, true],
      [kCreate, true],
      [kGet, true],
      [kGet, true],
    ]);
  });

  it("reads the library again when a read listed before a sync ended comes back after it", async () => {
    const { saved } = await makeDuringSync(true);
    await answer(kSync, library(["weather"], true));
    await answer(kGet, library(["weather"], false));
    await answer(kGet, library(["weather"], true));
    await saved;
    expect(shown()).toEqual({ names: ["weather"], synced: true });
    expect(calls().every((c) => c.answered)).toBe(true);
  });

  it("asks nothing more when no answers overlapped", async () => {
    await mount(<Probe />);
    await answer(kGet, library(["weather"], false));
    await answer(kSync, library(["weather"], true));
    expect(shown()).toEqual({ names: ["weather"], synced: true });
    expect(calls().map((c) => c.what)).toEqual([kGet, kSync]);
  });
});
