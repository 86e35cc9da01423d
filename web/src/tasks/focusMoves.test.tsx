import { act, useState } from "react";
import { describe, expect, it } from "vitest";
import type { Task } from "../api/tasks";
import { fakeShell, mount, settle, setUpMounting, type FakeShell } from "../testing/mount";
import { TasksScreen } from "./TasksScreen";

setUpMounting();

const kTasks: Task[] = [
  { id: "t1", name: "Daily sales", prompt: "Sum up." },
  { id: "t2", name: "Weekly report", prompt: "Write it." },
];

// The frame's part: the selection held as state, so that the list gives way to the task's page.
function Frame() {
  const [selected, setSelected] = useState<{ id: string; tab?: "run" }>();
  return (
    <TasksScreen
      tasks={kTasks}
      selected={selected}
      creating={false}
      role="AGENT_ADMIN"
      select={(id, tab) => setSelected(id ? { id, tab: tab as "run" | undefined } : undefined)}
      onTab={() => undefined}
      changed={async () => undefined}
      create={() => undefined}
    />
  );
}

async function show(reminders: { id: string; text: string; due_at: string }[] = []): Promise<{ host: HTMLElement; shell: FakeShell }> {
  const shell = fakeShell({
    "GET /api/v1/reminders": [200, { reminders }],
    "POST /api/v1/tasks/t1/runs": [200, { id: "r1", status: "running" }],
    "*": ({ method, path }) => (method === "DELETE" ? undefined : path.includes("/runs") ? [200, { rows: [] }] : [200, {}]),
  });
  const { host } = await mount(<Frame />);
  await settle();
  return { host, shell };
}

const named = (host: HTMLElement, name: string) =>
  [...host.querySelectorAll<HTMLButtonElement>("button")].find(
    (b) => b.getAttribute("aria-label") === name || b.textContent?.includes(name),
  )!;

describe("the focus on the Tasks screen", () => {
  it.each([
    ["a row is opened", (host: HTMLElement) => named(host, "Daily sales")],
    [
      "a task is started from the list",
      (host: HTMLElement) => host.querySelector<HTMLButtonElement>('[data-track-label="Task list start"]')!,
    ],
  ])("goes to the task page's heading when %s", async (_, control) => {
    const { host } = await show();
    const button = control(host);
    act(() => button.focus());
    await act(async () => button.click());
    await settle();
    const heading = host.querySelector("h2");
    expect(heading?.textContent).toBe("Daily sales");
    expect(document.activeElement).toBe(heading);
  });

  it("stays on the reminders' cancel buttons while they are cancelled, then goes to the list above", async () => {
    const { host, shell } = await show([
      { id: "a", text: "Call Ann", due_at: "2030-01-01T09:00:00Z" },
      { id: "b", text: "Pay rent", due_at: "2030-01-02T09:00:00Z" },
    ]);
    const first = named(host, "Cancel the reminder “Call Ann”");
    act(() => first.focus());
    act(() => first.click());
    await settle();
    expect(document.activeElement).toBe(first);
    expect(first.getAttribute("aria-disabled")).toBe("true");
    await shell.reply("DELETE /api/v1/reminders/a", 204);
    const second = named(host, "Cancel the reminder “Pay rent”");
    expect(document.activeElement).toBe(second);
    act(() => second.click());
    await settle();
    await shell.reply("DELETE /api/v1/reminders/b", 204);
    expect(host.textContent).not.toContain("Pay rent");
    const starts = host.querySelectorAll('[data-track-label="Task list start"]');
    expect(document.activeElement).toBe(starts[starts.length - 1]);
  });
});
