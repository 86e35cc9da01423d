import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Run, Task } from "../api/tasks";
import { i18n, initLanguage } from "../i18n";
import { kRunPollMs, kRunsPollMs, RunTab } from "./RunTab";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
initLanguage();

// The task routes as the backend answers them, from runs the test changes; each request is noted.
let runs: Run[];
let asked: string[];
let root: Root;
let host: HTMLElement;
let changes: number;

const json = (body: unknown) => new Response(JSON.stringify(body), { status: 200, headers: { "Content-Type": "application/json" } });

beforeEach(() => {
  vi.useFakeTimers();
  void i18n.changeLanguage("en");
  runs = [];
  asked = [];
  changes = 0;
  vi.spyOn(globalThis, "fetch").mockImplementation(async (input) => {
    const path = String(input);
    asked.push(path);
    if (path.startsWith("/api/v1/chat/models")) return json({ providers: [] });
    if (path.startsWith("/api/v1/tasks/t1/runs?")) return json({ rows: runs });
    const one = /^\/api\/v1\/tasks\/t1\/runs\/(\w+)$/.exec(path);
    if (one) return json({ ...runs.find((r) => r.id === one[1]), messages: [] });
    return new Response("{}", { status: 404 });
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

async function show(task: Task) {
  const changed = async () => void (changes += 1);
  await act(async () =>
    root.render(
      <I18nextProvider i18n={i18n}>
        <RunTab task={task} model="p:m" chooseModel={async () => undefined} mayRun changed={changed} />
      </I18nextProvider>,
    ),
  );
}

const wait = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const count = (prefix: string) => asked.filter((p) => p.startsWith(prefix)).length;
const shownRun = () => host.querySelector("[data-run]")?.getAttribute("data-run");
const listRuns = "/api/v1/tasks/t1/runs?";

describe("the run tab's polls", () => {
  it("shows the newest run at each check of a scheduled task, dropping an older choice", async () => {
    runs = [
      { id: "r2", status: "succeeded", trigger: "manual" },
      { id: "r1", status: "succeeded", trigger: "manual" },
    ];
    await show({ id: "t1", name: "daily", prompt: "Plan", trigger: { type: "recurring", repeat: "hourly" } });
    expect(shownRun()).toBe("r2");
    const pick = host.querySelector("#task-run-pick") as HTMLSelectElement;
    await act(async () => {
      pick.value = "r1";
      pick.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(shownRun()).toBe("r1");

    runs = [{ id: "r3", status: "succeeded", trigger: "schedule" }, ...runs];
    await wait(kRunsPollMs - 1);
    expect([count(listRuns), shownRun(), changes]).toEqual([1, "r1", 0]);
    await wait(1);
    expect([count(listRuns), shownRun(), changes]).toEqual([2, "r3", 1]);
    expect(host.textContent).toContain("scheduled");

    // An older run chosen now gives way to the newest at the next check.
    await act(async () => {
      pick.value = "r2";
      pick.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(shownRun()).toBe("r2");
    await wait(kRunsPollMs);
    expect([count(listRuns), shownRun(), changes]).toEqual([3, "r3", 2]);

    // Leaving the tab ends the checks.
    act(() => root.unmount());
    root = createRoot(host);
    await wait(kRunsPollMs * 3);
    expect(count(listRuns)).toBe(3);
  });

  it("reads a running run every two seconds until it ends, then the task list, and never polls a manual task's runs", async () => {
    runs = [{ id: "r1", status: "running" }];
    await show({ id: "t1", name: "daily", prompt: "Plan", trigger: { type: "manual" } });
    expect(count("/api/v1/tasks/t1/runs/r1")).toBe(1);
    expect(host.textContent).toContain("Stop");
    await wait(kRunPollMs - 1);
    expect(count("/api/v1/tasks/t1/runs/r1")).toBe(1);
    await wait(1);
    expect(count("/api/v1/tasks/t1/runs/r1")).toBe(2);

    runs = [{ id: "r1", status: "succeeded", started_at: "2026-03-04T05:06:07", finished_at: "2026-03-04T05:07:22" }];
    await wait(kRunPollMs);
    expect(count("/api/v1/tasks/t1/runs/r1")).toBe(3);
    expect(changes).toBe(1);
    expect(host.textContent).toContain("1m 15s");
    await wait(kRunsPollMs * 2);
    expect([count("/api/v1/tasks/t1/runs/r1"), count(listRuns)]).toEqual([3, 1]);
  });
});
