import { act } from "react";
import { createRoot } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import { afterEach, describe, expect, it, vi } from "vitest";
import { i18n, initLanguage } from "../i18n";
import { TaskList } from "./TaskList";

const calls = vi.hoisted(() => ({ started: [] as string[], tracked: [] as unknown[][], refuse: false }));
vi.mock("../api/tasks", async (actual) => ({
  ...(await actual<typeof import("../api/tasks")>()),
  startRun: async (id: string) => {
    calls.started.push(id);
    if (calls.refuse) throw new Error("This task is already running.");
    return { id: "run-1", status: "running" };
  },
  getReminders: async () => ({ reminders: [] }),
}));
vi.mock("../usage/usage", () => ({ track: (...args: unknown[]) => calls.tracked.push(args) }));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
initLanguage();

describe("start from the list", () => {
  afterEach(() => {
    calls.started = [];
    calls.tracked = [];
    calls.refuse = false;
  });

  const startFirst = async (refuse: boolean) => {
    calls.refuse = refuse;
    const host = document.createElement("div");
    const root = createRoot(host);
    const selected: unknown[][] = [];
    let reloads = 0;
    const tasks = [{ id: "t1", name: "Daily sales", prompt: "Sum up." }];
    act(() => void i18n.changeLanguage("en"));
    act(() =>
      root.render(
        <I18nextProvider i18n={i18n}>
          <TaskList
            tasks={tasks}
            role="AGENT_EDITOR"
            select={(...args) => selected.push(args)}
            changed={async () => void (reloads += 1)}
            create={() => undefined}
          />
        </I18nextProvider>,
      ),
    );
    const start = host.querySelector('button[aria-label="Start"]') as HTMLButtonElement;
    await act(async () => start.click());
    act(() => root.unmount());
    return { selected, reloads };
  };

  it("raises Task Started from the tasks list, then opens the run tab and reloads the list", async () => {
    const { selected, reloads } = await startFirst(false);
    expect(calls.started).toEqual(["t1"]);
    expect(calls.tracked).toEqual([["Task Started", { from: "tasks" }]]);
    expect([selected, reloads]).toEqual([[["t1", "run"]], 1]);
  });

  it("raises nothing for a refused start, yet still opens the run tab", async () => {
    const { selected, reloads } = await startFirst(true);
    expect(calls.tracked).toEqual([]);
    expect([selected, reloads]).toEqual([[["t1", "run"]], 1]);
  });
});
