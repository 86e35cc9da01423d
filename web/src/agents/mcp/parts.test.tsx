import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { mount, setUpMounting, type Mounted } from "../../testing/mount";
import { CopyField, kCopiedMs } from "./CopyField";
import { SwitchRow } from "../../ui/SwitchRow";

setUpMounting();

let host: HTMLElement;
let page: Mounted | undefined;

async function show(node: React.ReactNode) {
  if (page) await page.render(node);
  else page = await mount(node);
  host = page.host;
}

const button = (name: string) =>
  [...host.querySelectorAll("button")].find((b) => (b.getAttribute("aria-label") ?? b.textContent) === name) as HTMLButtonElement;

describe("connect parts", () => {
  beforeEach(() => {
    page = undefined;
  });

  it("copy field: says Copied for two seconds after a write, and nothing after a failed one", async () => {
    vi.useFakeTimers();
    const written: string[] = [];
    let fail = true;
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: {
        writeText: async (text: string) => {
          if (fail) throw new Error("denied");
          written.push(text);
        },
      },
    });
    await show(<CopyField label="Address:" value="http://127.0.0.1:8790/mcp/ann" trackLabel="Copy MCP address" />);
    expect(host.querySelector('[role="group"]')?.getAttribute("aria-labelledby")).toBe(host.querySelector("span")?.id);
    await act(async () => button("Copy").click());
    expect(button("Copy")).toBeDefined();
    fail = false;
    await act(async () => button("Copy").click());
    expect(written).toEqual(["http://127.0.0.1:8790/mcp/ann"]);
    expect(button("Copied")).toBeDefined();
    await act(async () => vi.advanceTimersByTime(kCopiedMs - 1));
    expect(button("Copied")).toBeDefined();
    await act(async () => vi.advanceTimersByTime(1));
    expect(button("Copy")).toBeDefined();
  });

  it("switch row: exposes its state and name, and shows its help on demand", async () => {
    const changes: boolean[] = [];
    const row = (checked: boolean, disabled = false) => (
      <SwitchRow
        title="On this computer"
        trackLabel="MCP on this computer"
        checked={checked}
        disabled={disabled}
        onChange={(next) => changes.push(next)}
        help={<p>Served here.</p>}
      >
        <a href="#/profile">Sign in</a>
      </SwitchRow>
    );
    await show(row(false));
    const toggle = host.querySelector('[role="switch"]') as HTMLButtonElement;
    expect([toggle.getAttribute("aria-label"), toggle.getAttribute("aria-checked")]).toEqual(["On this computer", "false"]);
    const about = button("About On this computer");
    expect([about.dataset.tooltip, about.getAttribute("aria-expanded"), about.dataset.trackLabel]).toEqual([
      "About On this computer",
      "false",
      "MCP on this computer about",
    ]);
    expect(host.textContent).not.toContain("Served here.");
    expect(host.textContent).toContain("Sign in");
    act(() => about.click());
    expect(about.getAttribute("aria-expanded")).toBe("true");
    expect(host.textContent).toContain("Served here.");
    act(() => toggle.click());
    await show(row(true, true));
    expect(toggle.getAttribute("aria-checked")).toBe("true");
    act(() => toggle.click());
    expect(changes).toEqual([true]);
  });
});
