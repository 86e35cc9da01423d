import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Task, TaskFields } from "../api/tasks";
import { i18n, initLanguage } from "../i18n";
import type { TaskTab } from "../platform/route";
import { kLastRunPollMs, TaskPage } from "./TaskPage";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
initLanguage();

let root: Root;
let host: HTMLElement;
let changes: number;
let puts: TaskFields[];
let asked: string[];

const answer = (body: unknown) => new Response(JSON.stringify(body), { status: 200, headers: { "Content-Type": "application/json" } });

beforeEach(() => {
  vi.useFakeTimers();
  void i18n.changeLanguage("en");
  changes = 0;
  puts = [];
  asked = [];
  // The run tab's reads: no providers, no runs. The browser chooser's: one browser machine, no probe paired.
  // A task's save answers the task it was sent.
  vi.spyOn(globalThis, "fetch").mockImplementation(async (input, init) => {
    const url = String(input);
    asked.push(url);
    if (init?.method === "PUT") {
      const fields = JSON.parse(String(init.body)) as TaskFields;
      puts.push(fields);
      return answer({ id: "t1", name: "daily", ...fields });
    }
    if (url.includes("/runs")) return answer({ rows: [] });
    if (url.endsWith("/remote-machines")) return answer({ rows: [{ name: "Work Chrome", state: "connected", info: { kind: "browser" } }] });
    if (url.includes("/browser-probe")) return answer({ paired: false, installed: false });
    return answer({ providers: [] });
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

async function show(task: Task, role = "AGENT_ADMIN", tab?: TaskTab) {
  const changed = async () => void (changes += 1);
  await act(async () =>
    root.render(
      <I18nextProvider i18n={i18n}>
        <TaskPage
          task={task}
          tab={tab}
          role={role}
          email="ann@example.com"
          onTab={() => undefined}
          changed={changed}
          deleted={() => undefined}
        />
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
      const shown = button
        ? { disabled: button.disabled, name: button.getAttribute("aria-label"), tip: button.dataset.tooltip }
        : undefined;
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

  it("is read-only for a person who may not edit the task", async () => {
    await show({ ...task, creator: "bob@example.com" }, "AGENT_EDITOR", "property");
    await wait(0);
    expect([box("Browser access").disabled, box("Web development tools").disabled, chooser().disabled]).toEqual([true, true, true]);
    expect(button("Delete task")).toBeUndefined();
  });
});
