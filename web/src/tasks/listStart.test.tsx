import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { mount, setUpMounting } from "../testing/mount";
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

setUpMounting();

describe("start from the list", () => {
  afterEach(() => {
    calls.started = [];
    calls.tracked = [];
    calls.refuse = false;
  });

  const startFirst = async (refuse: boolean) => {
    calls.refuse = refuse;
    const selected: unknown[][] = [];
    let reloads = 0;
    const tasks = [{ id: "t1", name: "Daily sales", prompt: "Sum up." }];
    const { host } = await mount(
      <TaskList
        tasks={tasks}
        role="AGENT_EDITOR"
        select={(...args) => selected.push(args)}
        changed={async () => void (reloads += 1)}
        create={() => undefined}
      />,
    );
    const start = host.querySelector('button[aria-label="Start"]') as HTMLButtonElement;
    await act(async () => start.click());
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
