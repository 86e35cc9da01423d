import { momentText } from "../i18n/dates";
import { act } from "react";
import { describe, expect, it } from "vitest";
import type { Run } from "../api/tasks";
import { fakeShell, mount, setUpMounting } from "../testing/mount";
import { RunView } from "./RunView";

setUpMounting();

async function render(run: Run) {
  const { host, unmount } = await mount(<RunView run={run} />);
  const error = host.querySelector("[data-error-kind]");
  const out = {
    line: host.querySelector("[data-status]")?.nextElementSibling?.textContent,
    error: error && { kind: error.getAttribute("data-error-kind"), red: error.className.includes("text-red") },
    working: host.textContent?.includes("The agent is working on it…"),
    noOutput: host.textContent?.includes("The agent finished without a written answer."),
    steps: host.querySelector("details summary")?.textContent,
  };
  unmount();
  return out;
}

const times = { started_at: "2026-03-04T05:06:07", finished_at: "2026-03-04T05:07:22" };
const when = momentText(new Date(Date.UTC(2026, 2, 4, 5, 6, 7)), "en");

describe("a run's view", () => {
  it("says how it started, how long it took and with which model", async () => {
    expect((await render({ id: "1", status: "succeeded", output: "Hi", model: "anthropic:claude-opus-5", ...times })).line).toBe(
      `Started ${when} · 1m 15s · claude-opus-5`,
    );
    expect((await render({ id: "1", status: "running", trigger: "schedule", started_at: times.started_at })).line).toBe(
      `Started by schedule ${when}`,
    );
  });

  it("shows a note of a run that succeeded in grey and the error of one that failed in red", async () => {
    const cases: [Run, { kind: string; red: boolean } | null][] = [
      [
        { id: "1", status: "succeeded", output: "Hi", error: "The tool-call limit was reached." },
        { kind: "note", red: false },
      ],
      [
        { id: "1", status: "failed", error: "Overloaded" },
        { kind: "failure", red: true },
      ],
      [
        { id: "1", status: "stopped", error: "Stopped." },
        { kind: "failure", red: true },
      ],
      [{ id: "1", status: "succeeded", output: "Hi" }, null],
    ];
    for (const [run, error] of cases) expect((await render(run)).error, JSON.stringify(run)).toEqual(error);
  });

  it("says the agent works while running, and finished without an answer only when it succeeded", async () => {
    expect(await render({ id: "1", status: "running" })).toMatchObject({ working: true, noOutput: false });
    expect(await render({ id: "1", status: "succeeded", output: "" })).toMatchObject({ working: false, noOutput: true });
    expect(await render({ id: "1", status: "failed", error: "x" })).toMatchObject({ working: false, noOutput: false });
  });

  it("folds the tool calls into a steps section, and has none without calls", async () => {
    const messages = [
      { role: "user", content: "Plan" },
      { role: "assistant", content: "", tool_calls: [{ id: "a", name: "open_page", input: {} }] },
      { role: "tool", content: "ok", tool_call_id: "a" },
      { role: "assistant", content: "", tool_calls: [{ id: "b", name: "read_page", input: {} }] },
      { role: "assistant", content: "Done." },
    ] as Run["messages"];
    expect((await render({ id: "1", status: "succeeded", output: "Done.", messages })).steps).toBe("2 steps");
    expect((await render({ id: "1", status: "succeeded", output: "Done.", messages: messages?.slice(0, 3) })).steps).toBe("1 step");
    expect(
      (await render({ id: "1", status: "succeeded", output: "Done.", messages: [{ role: "assistant", content: "Done." }] })).steps,
    ).toBeUndefined();
  });
});

describe("a run's recording", () => {
  it("is revealed through the shell, with a note when its folder is gone", async () => {
    const run: Run = { id: "1", status: "succeeded", output: "Hi", recording: "/home/ann/recordings/r1" };
    const button = (host: HTMLElement) => [...host.querySelectorAll("button")].find((b) => b.textContent === "Open recording");
    const gone = "The recording folder is gone — it may have been moved or deleted.";
    const { host, render: draw } = await mount(<RunView run={run} />);
    expect(button(host)).toBeUndefined(); // no shell, no button

    let found = true;
    const shell = fakeShell({}, { revealPath: async (path: string) => (shell.revealed.push(path), found) });
    await draw(<RunView run={{ ...run }} />);
    await act(async () => button(host)?.click());
    expect([shell.revealed, host.textContent?.includes(gone)]).toEqual([["/home/ann/recordings/r1"], false]);
    found = false;
    await act(async () => button(host)?.click());
    expect(host.textContent).toContain(gone);
  });
});
