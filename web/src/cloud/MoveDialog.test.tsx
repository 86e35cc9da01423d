import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { accountStore } from "../account/accountStore";
import { kAppChanged } from "../platform/constants";
import { fakeShell, mount, setUpMounting, type Mounted } from "../testing/mount";
import { LocationControl } from "./LocationControl";

setUpMounting({ fakeTimers: true });

const kPreview = "GET /api/v1/cloud/move/preview?kind=task&key=t-1";
const kMove = "POST /api/v1/cloud/move";
const kItems = {
  items: [
    { kind: "task", key: "t-1", label: "Daily sales", already_in_cloud: false },
    { kind: "task", key: "t-0", label: "Weekly report", already_in_cloud: true },
  ],
};

let page: Mounted | undefined;
let box: HTMLElement;
beforeEach(() => {
  page = undefined;
  accountStore.store.set({ busy: false, openFailed: false });
});

async function open(props: { role?: string; location?: string; onMoved?: () => void } = {}) {
  page = await mount(<LocationControl kind="task" itemKey="t-1" name="Daily sales" role="AGENT_ADMIN" {...props} />);
  box = page.host;
}
const button = (text: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === text);
const click = (text: string) => act(async () => button(text)!.click());
const dialog = () => document.querySelector('[role="dialog"]');

describe("the location control", () => {
  it("offers the move only to an administrator, and never for an item in the cloud", async () => {
    const cases: [string | undefined, string, string, boolean][] = [
      ["AGENT_ADMIN", "local", "On this computer only", true],
      ["AGENT_EDITOR", "local", "On this computer only", false],
      ["AGENT_ADMIN", "cloud", "In Quorvia Cloud", false],
    ];
    for (const [role, location, text, offered] of cases) {
      await open({ role, location });
      expect(box.textContent, `${role} ${location}`).toContain(text);
      expect(button("Sync to cloud") !== undefined, `${role} ${location}`).toBe(offered);
      page?.unmount();
    }
  });
});

describe("the move dialog", () => {
  it("signs in from the dialog and shows the preview by itself once the sign-in completes", async () => {
    const shell = fakeShell();
    accountStore.store.set({ busy: false, openFailed: false, status: { signed_in: false } });
    await open();
    await click("Sync to cloud");
    expect(document.getElementById(dialog()!.getAttribute("aria-labelledby")!)?.textContent).toBe("Sync Daily sales to Quorvia Cloud");
    expect(dialog()?.textContent).toContain("Moving to the cloud needs a Quorvia account.");

    await click("Sign in or create an account");
    const url = "https://id.example/authorize?state=1";
    await shell.reply("POST /api/v1/account/sign-in", 200, { signed_in: false, pending: true, auth_url: url });
    expect(shell.opened).toEqual([url]);
    expect(dialog()?.textContent).toContain("Finish signing in in your browser.");
    expect(shell.calls()).not.toContain(kPreview);

    await act(() => vi.advanceTimersByTimeAsync(1000));
    await shell.reply("GET /api/v1/account", 200, { signed_in: true, name: "Ann" });
    await shell.reply(kPreview, 200, kItems);
    const lists = [...dialog()!.querySelectorAll("section")].map((s) => s.textContent);
    expect(lists).toEqual(["Will be movedTaskDaily sales", "Already in the cloudTaskWeekly report"]);
    expect([...dialog()!.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["Cancel", "Sync to cloud"]);
  });

  it("holds while moving, keeps a refused move open with its message, and reports a done move", async () => {
    const shell = fakeShell();
    accountStore.store.set({ busy: false, openFailed: false, status: { signed_in: true } });
    const moved = vi.fn();
    const changed = vi.fn();
    window.addEventListener(kAppChanged, changed);
    await open({ onMoved: moved });
    await act(async () => box.querySelector("button")!.click());
    await shell.reply(kPreview, 200, { items: [kItems.items[1]] });
    // Every item already there: an empty list to move, and the move still offered.
    expect(dialog()!.querySelector("section ul")?.children.length).toBe(0);

    const confirm = () => [...dialog()!.querySelectorAll("button")].at(-1)!;
    await act(async () => confirm().click());
    expect(confirm().textContent).toBe("Syncing…");
    expect(button("Cancel")?.disabled).toBe(true);
    const overlay = dialog()!.parentElement!;
    await act(async () => overlay.click());
    await act(async () => confirm().click());
    expect(dialog()).not.toBeNull();
    expect(shell.calls().filter((c) => c === kMove)).toHaveLength(1);

    await shell.reply(kMove, 409, { detail: "The task is already being moved." });
    expect(dialog()?.querySelector('[role="alert"]')?.textContent).toBe("The task is already being moved.");
    expect(confirm().textContent).toBe("Sync to cloud");
    expect([moved.mock.calls.length, changed.mock.calls.length]).toEqual([0, 0]);

    await act(async () => confirm().click());
    await shell.reply(kMove, 200, {});
    expect(shell.requests.filter((r) => `${r.method} ${r.path}` === kMove).map((r) => r.body)).toEqual([
      { kind: "task", key: "t-1" },
      { kind: "task", key: "t-1" },
    ]);
    expect(dialog()).toBeNull();
    expect(moved).toHaveBeenCalledTimes(1);
    expect(changed).toHaveBeenCalledTimes(1);
    expect((changed.mock.calls[0][0] as CustomEvent).detail ?? null).toBeNull();
    window.removeEventListener(kAppChanged, changed);
  });

  it("shows a failed preview without the confirm button, and a click outside closes it", async () => {
    const shell = fakeShell();
    accountStore.store.set({ busy: false, openFailed: false, status: { signed_in: true } });
    await open();
    await act(async () => box.querySelector("button")!.click());
    await shell.reply(kPreview, 404, { detail: "No task t-1." });
    expect(dialog()?.querySelector('[role="alert"]')?.textContent).toBe("No task t-1.");
    expect([...dialog()!.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["Cancel"]);
    await act(async () => void dialog()!.parentElement!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true })));
    expect(dialog()).toBeNull();
  });
});
