import { act } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import type { Task, TaskFields } from "../api/tasks";
import { momentText } from "../i18n/dates";
import { advance, fakeShell, inTimeZone, mount, setUpMounting, type Mounted } from "../testing/mount";
import type { TaskTab } from "../platform/route";
import { kLastRunPollMs, TaskPage } from "./TaskPage";

setUpMounting({ fakeTimers: true });

let page: Mounted | undefined;
let host: HTMLElement;
let changes: number;
let puts: TaskFields[];
let asked: string[];

beforeEach(() => {
  changes = 0;
  puts = [];
  asked = [];
  page = undefined;
  // The run tab's reads: no providers, no runs. The browser chooser's: one browser machine, no probe paired.
  // A task's save answers the task it was sent.
  fakeShell({
    "*": ({ method, path, body }) => {
      asked.push(path);
      if (method === "PUT") {
        puts.push(body as TaskFields);
        return [200, { id: "t1", name: "daily", ...(body as TaskFields) }];
      }
      if (path.includes("/runs")) return [200, { rows: [] }];
      if (path.endsWith("/remote-machines"))
        return [200, { rows: [{ name: "Work Chrome", state: "connected", info: { kind: "browser" } }] }];
      if (path.includes("/browser-probe")) return [200, { paired: false, installed: false }];
      return [200, { providers: [] }];
    },
  });
});

async function show(task: Task, role = "AGENT_ADMIN", tab?: TaskTab) {
  const changed = async () => void (changes += 1);
  const node = (
    <TaskPage
      task={task}
      tab={tab}
      role={role}
      email="ann@example.com"
      onTab={() => undefined}
      changed={changed}
      deleted={() => undefined}
    />
  );
  if (page) await page.render(node);
  else page = await mount(node);
  host = page.host;
}

const quickStart = () => host.querySelector('[data-track-label="task-start-quick"]') as HTMLButtonElement | null;
const wait = advance;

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
      const shown = button
        ? { disabled: button.disabled, name: button.getAttribute("aria-label"), tip: button.dataset.tooltip }
        : undefined;
      expect(shown, JSON.stringify(c)).toEqual(c.shown);
      page?.unmount();
      page = undefined;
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

describe("the General tab", () => {
  const task: Task = {
    id: "t1",
    name: "daily",
    prompt: "Plan",
    chat_model: "p:m",
    browser_access: true,
    browser: "",
    browser_devtools: false,
  };
  const box = (name: string) =>
    [...host.querySelectorAll<HTMLInputElement>('input[type="checkbox"]')].find((b) => b.labels?.[0]?.textContent === name)!;
  const chooser = () => host.querySelector<HTMLSelectElement>('select[aria-label="Browser"]')!;
  const button = (text: string) => [...host.querySelectorAll("button")].find((b) => b.textContent === text);
  const dirty = () => host.textContent!.includes("Unsaved changes");
  const click = (el: HTMLElement) => act(() => el.click());

  it("shows a task's identity, label, browser settings and delete row, and no avatar, home or model", async () => {
    await show(task, "AGENT_ADMIN", "property");
    await wait(0);
    const text = host.textContent!;
    for (const shown of ["task_name", "task_id", "Label", "Capabilities", "Browser access", "Web development tools", "Delete task"])
      expect(text, shown).toContain(shown);
    for (const hidden of ["Avatar", "Change avatar", "Home", "Model"]) expect(text, hidden).not.toContain(hidden);
    expect(asked.filter((url) => url.includes("/desktops") || url.includes("/chat/models"))).toEqual([]);
    // The only select is the browser chooser.
    expect([...host.querySelectorAll("select")]).toEqual([chooser()]);
    expect([...chooser().options].map((o) => o.textContent)).toEqual([
      "No browser chosen yet",
      "Chrome on this computer…",
      "Edge on this computer…",
      "Work Chrome",
    ]);
  });

  describe("on a computer in Paris", () => {
    inTimeZone("Europe/Paris");
    it("shows the task's last change at the hour it was made, not the UTC hour the backend writes", async () => {
      await show({ ...task, updated_at: "2026-12-17 08:57:00" }, "AGENT_ADMIN", "property");
      await wait(0);
      const changed = [...host.querySelectorAll("dt")].find((dt) => dt.textContent === "updated_at");
      expect(changed?.nextElementSibling?.textContent).toBe(momentText(new Date(Date.UTC(2026, 11, 17, 8, 57)), "en"));
      expect(changed?.nextElementSibling?.textContent).toMatch(/ 9:57 AM$/);
    });
  });

  it("saves the boxes and the chosen browser with the task, keeping devtools within browser access", async () => {
    await show({ ...task, browser_access: false }, "AGENT_ADMIN", "property");
    await wait(0);
    expect([box("Browser access").checked, box("Web development tools").checked, chooser().disabled]).toEqual([false, false, true]);

    // The development tools bring browser access; with no browser yet they cannot work, and the note says so.
    await click(box("Web development tools"));
    expect([box("Browser access").checked, box("Web development tools").checked, chooser().disabled]).toEqual([true, true, false]);
    expect(host.textContent).toContain("Choose a browser on the Browser access card: these tools work through it.");
    await act(() => {
      chooser().value = "m:Work Chrome";
      chooser().dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(dirty()).toBe(true);
    await click(button("Save")!);
    expect(puts).toEqual([
      { label: "", prompt: "Plan", chat_model: "p:m", browser_access: true, browser: "Work Chrome", browser_devtools: true },
    ]);
    expect(dirty()).toBe(false);

    // Browser access off takes the development tools with it; the chosen browser stays for later.
    await click(box("Browser access"));
    expect([box("Browser access").checked, box("Web development tools").checked, chooser().disabled]).toEqual([false, false, true]);
    await click(button("Save")!);
    expect(puts[1]).toEqual({
      label: "",
      prompt: "Plan",
      chat_model: "p:m",
      browser_access: false,
      browser: "Work Chrome",
      browser_devtools: false,
    });
  });

  it("sends the revision of the copy it shows, and offers to reload it when a save is refused as stale", async () => {
    const sentence = "This was changed on another device. Reload it and try again.";
    const sent: unknown[] = [];
    let answers: [number, unknown][] = [
      [409, { detail: "A task named 'daily' already exists." }],
      [409, { detail: sentence, cloud: "conflict" }],
    ];
    fakeShell({
      "PUT /api/v1/tasks/t1": ({ body }) => {
        sent.push(body);
        const next = answers.shift();
        return next ?? [200, { ...task, ...(body as TaskFields), revision: 9 }];
      },
      "GET /api/v1/tasks/t1": [200, { ...task, browser_access: false, location: "cloud", revision: 8 }],
      "*": ({ path }) => (path.includes("/runs") ? [200, { rows: [] }] : [200, { providers: [], rows: [] }]),
    });
    await show({ ...task, location: "cloud", revision: 7 }, "AGENT_ADMIN", "property");
    await wait(0);
    const alert = () => host.querySelector('[role="alert"]');

    // Another refusal shows its sentence alone; the stale one offers the reload.
    await click(box("Browser access"));
    await click(button("Save")!);
    expect(alert()?.textContent).toBe("A task named 'daily' already exists.");
    await click(button("Save")!);
    expect(alert()?.textContent).toBe(`${sentence}Reload`);
    expect(sent).toEqual([
      expect.objectContaining({ browser_access: false, revision: 7 }),
      expect.objectContaining({ browser_access: false, revision: 7 }),
    ]);

    // The reload shows the present copy, and the next save is based on it.
    await click(button("Reload")!);
    await wait(0);
    expect(alert()).toBeNull();
    expect(box("Browser access").checked).toBe(false);
    await click(box("Browser access"));
    await click(button("Save")!);
    expect(sent[2]).toEqual(expect.objectContaining({ browser_access: true, revision: 8 }));
    expect(alert()).toBeNull();
    answers = [];
  });

  it("is read-only for a person who may not edit the task", async () => {
    await show({ ...task, creator: "bob@example.com" }, "AGENT_EDITOR", "property");
    await wait(0);
    expect([box("Browser access").disabled, box("Web development tools").disabled, chooser().disabled]).toEqual([true, true, true]);
    expect(button("Delete task")).toBeUndefined();
  });
});
