import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import type { ProbeStatus } from "../api/probe";
import { advance, fakeShell as installShell, mount, setUpMounting, type Mounted } from "../testing/mount";
import { SetupSteps } from "./SetupSteps";

setUpMounting({ fakeTimers: true });

// The shell's end of the bridge: records each request with the fake clock's time and answers when told.
const fakeShell = () => installShell({}, { openExternal: undefined });

const ready: ProbeStatus = { browser: "chrome", installed: true, paired: true, browser_installed: true, connected: false };
const kStatusPath = "/api/v1/config/browser-probe?browser=chrome";

let page: Mounted | undefined;
let box: HTMLElement;

async function show(status: ProbeStatus, onDone: (machine: string) => void = () => undefined) {
  page = await mount(<SetupSteps status={status} onDone={onDone} />);
  box = page.host;
}
const button = (text: string) => [...box.querySelectorAll("button")].find((b) => b.textContent === text);
const click = (text: string) => act(async () => button(text)?.click());

describe("the wait for the extension", () => {
  it("reads the status at once and every 2 s, and calls done once with the machine of a connected answer", async () => {
    const shell = fakeShell();
    const done = vi.fn();
    const start = Date.now();
    await show(ready, done);
    await shell.reply(0, 200, { ...ready, connected: true, machine: null });
    await advance(2000);
    await shell.reply(1, 200, { ...ready, machine: "ann-chrome" });
    await advance(2000);
    expect(done).not.toHaveBeenCalled();
    await shell.reply(2, 200, { ...ready, connected: true, machine: "ann-chrome" });
    expect(done.mock.calls).toEqual([["ann-chrome"]]);

    await advance(10000);
    expect(shell.requests.map((r) => [r.method, r.path, r.at - start])).toEqual([
      ["GET", kStatusPath, 0],
      ["GET", kStatusPath, 2000],
      ["GET", kStatusPath, 4000],
    ]);
    expect(done).toHaveBeenCalledTimes(1);
  });

  it("ignores a failed read, and skips ticks while a read is unanswered", async () => {
    const shell = fakeShell();
    const start = Date.now();
    await show(ready);
    await advance(4000);
    expect(shell.requests).toHaveLength(1);
    await shell.reply(0, 500, { detail: "The probe status could not be read." });
    expect(box.querySelector('[role="alert"]')).toBeNull();
    await advance(2000);
    expect(shell.requests.map((r) => r.at - start)).toEqual([0, 6000]);
  });

  it("stops when the steps close, and drops an answer that comes after", async () => {
    const shell = fakeShell();
    const done = vi.fn();
    await show(ready, done);
    await shell.reply(0, 200, ready);
    await advance(2000);
    page?.unmount();
    await shell.reply(1, 200, { ...ready, connected: true, machine: "ann-chrome" });
    await advance(10000);
    expect(shell.requests).toHaveLength(2);
    expect(done).not.toHaveBeenCalled();
  });

  it("starts only after Install made the probe ready, and shows a failed install", async () => {
    const shell = fakeShell();
    await show({ browser: "chrome", installed: false, paired: true, machine: "ann-chrome", browser_installed: true });
    expect(box.textContent).toContain("the pairing (“ann-chrome”) is kept");
    await advance(4000);
    expect(shell.requests).toHaveLength(0);

    await click("Install");
    expect(button("Installing…")?.disabled).toBe(true);
    expect(shell.requests.map((r) => [r.method, r.path, r.body])).toEqual([
      ["POST", "/api/v1/config/browser-probe/install", { browser: "chrome" }],
    ]);
    await shell.reply(0, 500, { detail: "The probe could not be installed: there is no home folder." });
    expect(box.querySelector('[role="alert"]:last-of-type')?.textContent).toBe(
      "The probe could not be installed: there is no home folder.",
    );

    await click("Install");
    await shell.reply(1, 200, { ...ready, machine: "ann-chrome", extension_dir: "/home/ann/Quorvia/extension/chrome" });
    expect(box.textContent).toContain("✓ done");
    expect(box.querySelector('[role="alert"]')).toBeNull();
    expect(shell.requests.map((r) => [r.method, r.path])).toEqual([
      ["POST", "/api/v1/config/browser-probe/install"],
      ["POST", "/api/v1/config/browser-probe/install"],
      ["GET", kStatusPath],
    ]);
  });
});

describe("the steps", () => {
  it("name each browser's extensions page, and copy and reveal the folder", async () => {
    const cases = [
      {
        browser: "chrome" as const,
        open: "Open chrome://extensions in Chrome and turn on Developer mode (top right).",
        missing: "Google Chrome was not found on this computer. You can still continue if it is installed somewhere unusual.",
      },
      {
        browser: "edge" as const,
        open: "Open edge://extensions in Edge and turn on Developer mode (left sidebar).",
        missing: "Microsoft Edge was not found on this computer. You can still continue if it is installed somewhere unusual.",
      },
    ];
    for (const c of cases) {
      const shell = fakeShell();
      const dir = `/home/ann/Quorvia/extension/${c.browser}`;
      await show({ ...ready, browser: c.browser, browser_installed: false, extension_dir: dir });
      const [open, load] = [...box.querySelectorAll("ol ol li")];
      expect(open.textContent, c.browser).toBe(c.open);
      expect(open.querySelector("code")?.textContent).toBe(`${c.browser}://extensions`);
      expect(open.querySelector("b")?.textContent).toBe("Developer mode");
      expect(load.querySelector("b")?.textContent).toBe("Load unpacked");
      expect(box.querySelector('[role="alert"]')?.textContent).toBe(c.missing);
      expect(box.textContent).toContain(`or reload it in ${c.browser}://extensions.`);

      await click("Copy");
      await click("Copied");
      expect(button("Copied")).toBeDefined();
      await click("Reveal");
      expect([shell.copied, shell.revealed]).toEqual([[dir, dir], [dir]]);
      page?.unmount();
    }
  });
});
