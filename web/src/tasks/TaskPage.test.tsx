import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Task } from "../api/tasks";
import { i18n, initLanguage } from "../i18n";
import { kLastRunPollMs, TaskPage } from "./TaskPage";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
initLanguage();

let root: Root;
let host: HTMLElement;
let changes: number;

beforeEach(() => {
  vi.useFakeTimers();
  void i18n.changeLanguage("en");
  changes = 0;
  // The run tab's reads: no providers, no runs.
  vi.spyOn(globalThis, "fetch").mockImplementation(async (input) => {
    const body = String(input).includes("/runs") ? { rows: [] } : { providers: [] };
    return new Response(JSON.stringify(body), { status: 200, headers: { "Content-Type": "application/json" } });
  });
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function show(task: Task, role = "AGENT_ADMIN") {
  const changed = async () => void (changes += 1);
  await act(async () =>
    root.render(
      <I18nextProvider i18n={i18n}>
        <TaskPage task={task} role={role} email="ann@example.com" onTab={() => undefined} changed={changed} deleted={() => undefined} />
      </I18nextProvider>,
    ),
  );
}

const quickStart = () => host.querySelector('[data-track-label="task-start-quick"]') as HTMLButtonElement | null;
const wait = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

describe("the tab row's start button", () => {
  it("is blocked by a missing plan, then a missing model, and absent for a reader", async () => {
    const cases = [
      {
        task: { prompt: " ", chat_model: "p:m" },
        role: "AGENT_EDITOR",
        shown: { disabled: true, name: "Start", tip: "Write the plan on the Plan tab before running this task." },
      },
      {
        task: { prompt: "Plan", chat_model: null },
        role: "AGENT_ADMIN",
        shown: { disabled: true, name: "Start", tip: "Choose a model first." },
      },
      { task: { prompt: "Plan", chat_model: "p:m" }, role: "AGENT_ADMIN", shown: { disabled: false, name: "Start", tip: "Start" } },
      {
        task: { prompt: "Plan", chat_model: "p:m", last_run: { status: "running" } },
        role: "AGENT_ADMIN",
        shown: { disabled: true, name: "Running…", tip: "Running…" },
      },
      { task: { prompt: "Plan", chat_model: "p:m" }, role: "AGENT_READER", shown: undefined },
    ];
    for (const c of cases) {
      await show({ id: "t1", name: "daily", ...c.task }, c.role);
      const button = quickStart();
      const shown = button ? { disabled: button.disabled, name: button.getAttribute("aria-label"), tip: button.title } : undefined;
      expect(shown, JSON.stringify(c)).toEqual(c.shown);
      act(() => root.unmount());
      root = createRoot(host);
    }
  });

  it("reads the task list again every five seconds while the last run runs, and stops when it ends", async () => {
    await show({ id: "t1", name: "daily", prompt: "Plan", chat_model: "p:m", last_run: { status: "running" } });
    await wait(kLastRunPollMs - 1);
    expect(changes).toBe(0);
    await wait(1);
    expect(changes).toBe(1);
    await wait(kLastRunPollMs);
    expect(changes).toBe(2);
    await show({ id: "t1", name: "daily", prompt: "Plan", chat_model: "p:m", last_run: { status: "succeeded" } });
    await wait(kLastRunPollMs * 3);
    expect(changes).toBe(2);
  });
});
