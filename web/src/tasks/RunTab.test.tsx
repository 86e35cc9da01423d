import { act } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import type { Run, Task } from "../api/tasks";
import { advance, fakeShell, mount, setUpMounting, type FakeShell, type Mounted } from "../testing/mount";
import { kRunPollMs, kRunsPollMs, RunTab } from "./RunTab";

setUpMounting({ fakeTimers: true });

// The task routes as the backend answers them, from runs the test changes; each request is noted.
let runs: Run[];
let asked: string[];
let page: Mounted | undefined;
let host: HTMLElement;
let shell: FakeShell;
// Whether the model list waits for the test to answer it, and what a save of the task answers.
let holdModels: boolean;
let sent: unknown[];
let changes: number;
let providers: unknown[];

beforeEach(() => {
  runs = [];
  asked = [];
  changes = 0;
  providers = [];
  page = undefined;
  holdModels = false;
  sent = [];
  shell = fakeShell({
    "PUT /api/v1/tasks/t1": ({ body }) => {
      sent.push(body);
      return [400, { detail: "Choose at least one day of the week." }];
    },
    "*": ({ path }) => {
      asked.push(path);
      if (path.startsWith("/api/v1/chat/models")) return holdModels ? undefined : [200, { providers }];
      if (path.startsWith("/api/v1/tasks/t1/runs?")) return [200, { rows: runs }];
      const one = /^\/api\/v1\/tasks\/t1\/runs\/(\w+)$/.exec(path);
      if (one) return [200, { ...runs.find((r) => r.id === one[1]), messages: [] }];
      return [404, {}];
    },
  });
});

async function show(task: Task, { model = "p:m", mayRun = true, chooseModel = async (_value: string) => undefined } = {}) {
  const changed = async () => void (changes += 1);
  const node = <RunTab task={task} model={model} chooseModel={chooseModel} mayRun={mayRun} changed={changed} />;
  if (page) await page.render(node);
  else page = await mount(node);
  host = page.host;
}

const wait = advance;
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
    page?.unmount();
    page = undefined;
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

describe("the run tab's model", () => {
  const offered = [
    { provider: "gone", label: "Gone", configured: false, models: [{ id: "old", label: "Old" }] },
    {
      provider: "anthropic",
      label: "Anthropic",
      configured: true,
      models: [
        { id: "opus", label: "Opus" },
        { id: "haiku", label: "Haiku" },
      ],
    },
  ];

  it("takes the first model offered when it has none, for a person who may run it", async () => {
    const cases = [
      { listed: offered, model: "", mayRun: true, chosen: ["anthropic:opus"], note: undefined },
      { listed: offered, model: "", mayRun: false, chosen: [], note: undefined },
      { listed: offered, model: "anthropic:haiku", mayRun: true, chosen: [], note: undefined },
      { listed: offered, model: "gone:old", mayRun: true, chosen: [], note: "This model is no longer available — choose another." },
      { listed: [], model: "", mayRun: true, chosen: [], note: "No AI model yet" },
      { listed: [], model: "gone:old", mayRun: true, chosen: [], note: undefined },
    ];
    for (const c of cases) {
      providers = c.listed;
      const chosen: string[] = [];
      await show(
        { id: "t1", name: "daily", prompt: "Plan" },
        { model: c.model, mayRun: c.mayRun, chooseModel: async (v) => void chosen.push(v) },
      );
      const select = host.querySelector("#task-model") as HTMLSelectElement | null;
      const note = [...host.querySelectorAll("span")].map((e) => e.textContent).find((text) => /no longer|No AI model/.test(text ?? ""));
      expect({ chosen, note, unavailable: select?.options[0]?.textContent?.endsWith("(unavailable)") ?? false }, JSON.stringify(c)).toEqual(
        {
          chosen: c.chosen,
          note: c.note,
          unavailable: c.model === "gone:old",
        },
      );
      page?.unmount();
      page = undefined;
    }
  });
});

describe("the run tab's model while the list loads", () => {
  it("shows the saved model as itself until the list answers, then as unavailable when it is not offered", async () => {
    for (const answer of ["listed", "failed"] as const) {
      holdModels = true;
      await show({ id: "t1", name: "daily", prompt: "Plan" }, { model: "anthropic:opus" });
      const first = () => (host.querySelector("#task-model") as HTMLSelectElement).options[0].textContent;
      const note = () => host.textContent?.includes("no longer available");
      expect([first(), note()], answer).toEqual(["anthropic:opus", false]);
      if (answer === "failed") await shell.reply("GET /api/v1/chat/models", 500, { detail: "down" });
      else {
        const listed = [{ provider: "anthropic", label: "Anthropic", configured: true, models: [{ id: "haiku", label: "Haiku" }] }];
        await shell.reply("GET /api/v1/chat/models", 200, { providers: listed });
      }
      expect([first(), note()], answer).toEqual(["anthropic:opus (unavailable)", answer === "listed"]);
      page?.unmount();
      page = undefined;
    }
  });
});

describe("the run tab's schedule editor", () => {
  const button = (name: string) => [...host.querySelectorAll("button")].find((b) => b.textContent?.trim() === name)!;
  const click = (name: string) => act(async () => button(name).click());
  const alert = () => host.querySelector("[role=alert]")?.textContent;

  it("shows each kind's problem only with that kind, and asks for a time before sending an empty timer", async () => {
    await show({ id: "t1", name: "weekly", prompt: "Plan", trigger: { type: "recurring", repeat: "weekly", time: "09:00", days: [] } });
    await click("Change");
    await click("Save");
    expect(sent).toHaveLength(1);
    expect(alert()).toBe("Choose at least one day of the week.");

    // The recurring refusal does not follow the person to the timer, nor come back with the recurring kind.
    await click("Timer");
    expect(alert()).toBeUndefined();
    await click("Save");
    expect(sent).toHaveLength(1);
    expect(alert()).toBe("Choose a date and time for the timer.");
    await click("Recurring");
    expect(alert()).toBeUndefined();
    await click("Timer");
    expect(alert()).toBeUndefined();
  });

  it("moves focus into the schedule editor and back to Change when it closes", async () => {
    await show({ id: "t1", name: "daily", prompt: "Plan", trigger: { type: "recurring", repeat: "daily", time: "09:00" } });
    button("Change").focus();
    await click("Change");
    expect(document.activeElement?.getAttribute("aria-checked")).toBe("true");
    expect(document.activeElement?.textContent?.trim()).toBe("Recurring");
    await click("Cancel");
    expect(document.activeElement).toBe(button("Change"));
  });
});
