import { act } from "react";
import { createRoot } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import { describe, expect, it } from "vitest";
import { resetBridgeForTests, type GatewayBridge } from "../platform/bridge";
import type { Run } from "../api/tasks";
import { i18n, initLanguage } from "../i18n";
import { RunView } from "./RunView";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
initLanguage();

function render(run: Run) {
  const host = document.createElement("div");
  const root = createRoot(host);
  act(() => void i18n.changeLanguage("en"));
  act(() =>
    root.render(
      <I18nextProvider i18n={i18n}>
        <RunView run={run} />
      </I18nextProvider>,
    ),
  );
  const error = host.querySelector("[data-error-kind]");
  const out = {
    line: host.querySelector("[data-status]")?.nextElementSibling?.textContent,
    error: error && { kind: error.getAttribute("data-error-kind"), red: error.className.includes("text-red") },
    working: host.textContent?.includes("The agent is working on it…"),
    noOutput: host.textContent?.includes("The agent finished without a written answer."),
    steps: host.querySelector("details summary")?.textContent,
  };
  act(() => root.unmount());
  return out;
}

const times = { started_at: "2026-03-04T05:06:07", finished_at: "2026-03-04T05:07:22" };
const when = new Date(Date.UTC(2026, 2, 4, 5, 6, 7)).toLocaleString();

describe("a run's view", () => {
  it("says how it started, how long it took and with which model", () => {
    expect(render({ id: "1", status: "succeeded", output: "Hi", model: "anthropic:claude-opus-5", ...times }).line).toBe(
      `Started ${when} · 1m 15s · claude-opus-5`,
    );
    expect(render({ id: "1", status: "running", trigger: "schedule", started_at: times.started_at }).line).toBe(
      `Started by schedule ${when}`,
    );
  });

  it("shows a note of a run that succeeded in grey and the error of one that failed in red", () => {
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
    for (const [run, error] of cases) expect(render(run).error, JSON.stringify(run)).toEqual(error);
  });

  it("says the agent works while running, and finished without an answer only when it succeeded", () => {
    expect(render({ id: "1", status: "running" })).toMatchObject({ working: true, noOutput: false });
    expect(render({ id: "1", status: "succeeded", output: "" })).toMatchObject({ working: false, noOutput: true });
    expect(render({ id: "1", status: "failed", error: "x" })).toMatchObject({ working: false, noOutput: false });
  });

  it("folds the tool calls into a steps section, and has none without calls", () => {
    const messages = [
      { role: "user", content: "Plan" },
      { role: "assistant", content: "", tool_calls: [{ id: "a", name: "open_page", input: {} }] },
      { role: "tool", content: "ok", tool_call_id: "a" },
      { role: "assistant", content: "", tool_calls: [{ id: "b", name: "read_page", input: {} }] },
      { role: "assistant", content: "Done." },
    ] as Run["messages"];
    expect(render({ id: "1", status: "succeeded", output: "Done.", messages }).steps).toBe("2 steps");
    expect(render({ id: "1", status: "succeeded", output: "Done.", messages: messages?.slice(0, 3) }).steps).toBe("1 step");
    expect(
      render({ id: "1", status: "succeeded", output: "Done.", messages: [{ role: "assistant", content: "Done." }] }).steps,
    ).toBeUndefined();
  });
});

describe("a run's recording", () => {
  it("is revealed through the shell, with a note when its folder is gone", async () => {
    const run: Run = { id: "1", status: "succeeded", output: "Hi", recording: "/home/ann/recordings/r1" };
    const button = (host: HTMLElement) => [...host.querySelectorAll("button")].find((b) => b.textContent === "Open recording");
    const gone = "The recording folder is gone — it may have been moved or deleted.";
    const host = document.createElement("div");
    const root = createRoot(host);
    act(() => void i18n.changeLanguage("en"));
    try {
      act(() =>
        root.render(
          <I18nextProvider i18n={i18n}>
            <RunView run={run} />
          </I18nextProvider>,
        ),
      );
      expect(button(host)).toBeUndefined(); // no shell, no button

      const revealed: string[] = [];
      let found = true;
      const gateway = { revealPath: async (path: string) => (revealed.push(path), found) } as unknown as GatewayBridge;
      (window as { gatewayReady?: Promise<GatewayBridge> }).gatewayReady = Promise.resolve(gateway);
      resetBridgeForTests();
      act(() =>
        root.render(
          <I18nextProvider i18n={i18n}>
            <RunView run={{ ...run }} />
          </I18nextProvider>,
        ),
      );
      await act(async () => button(host)?.click());
      expect([revealed, host.textContent?.includes(gone)]).toEqual([["/home/ann/recordings/r1"], false]);
      found = false;
      await act(async () => button(host)?.click());
      expect(host.textContent).toContain(gone);
    } finally {
      act(() => root.unmount());
      delete (window as { gatewayReady?: unknown }).gatewayReady;
      resetBridgeForTests();
    }
  });
});
