import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Dialog } from "./Dialog";
import { kLeaveGrace, kTooltipDelay, placeTip, Tooltip } from "./Tooltip";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;

beforeEach(() => {
  vi.useFakeTimers();
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() =>
    root.render(
      <Tooltip text="Add Local Folder">
        <button type="button" aria-label="Add" aria-describedby="note">
          +
        </button>
      </Tooltip>,
    ),
  );
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.useRealTimers();
});

const anchor = () => host.querySelector("button") as HTMLButtonElement;
const tip = () => document.querySelector('[role="tooltip"]');
const wait = (ms: number) => act(() => vi.advanceTimersByTime(ms));

function hover() {
  act(() => {
    anchor().dispatchEvent(new PointerEvent("pointerover", { bubbles: true, pointerType: "mouse" }));
  });
}

function focusByKeyboard() {
  act(() => anchor().focus());
}

describe("Tooltip", () => {
  it("shows after a rest on hover, names itself in the anchor's description, and goes when the pointer leaves", () => {
    expect(anchor().getAttribute("data-tooltip")).toBe("Add Local Folder");
    hover();
    wait(kTooltipDelay - 50);
    expect(tip()).toBeNull();
    wait(50);
    expect(tip()?.textContent).toBe("Add Local Folder");
    expect(anchor().getAttribute("aria-describedby")).toBe(`note ${tip()?.id}`);
    expect(anchor().getAttribute("aria-label")).toBe("Add");
    act(() => {
      anchor().dispatchEvent(new PointerEvent("pointerout", { bubbles: true, pointerType: "mouse" }));
    });
    wait(kLeaveGrace);
    expect(tip()).toBeNull();
    expect(anchor().getAttribute("aria-describedby")).toBe("note");
  });

  it("stays while the pointer moves onto the tip and rests there, and goes once it leaves the tip", () => {
    hover();
    wait(kTooltipDelay);
    const shown = tip() as HTMLElement;
    act(() => {
      anchor().dispatchEvent(new PointerEvent("pointerout", { bubbles: true, pointerType: "mouse", relatedTarget: shown }));
      shown.dispatchEvent(new PointerEvent("pointerover", { bubbles: true, pointerType: "mouse", relatedTarget: anchor() }));
    });
    wait(kLeaveGrace * 10);
    expect(tip()).toBe(shown);
    expect(getComputedStyle(shown).pointerEvents).not.toBe("none");
    expect(shown.className).not.toContain("pointer-events-none");
    act(() => {
      shown.dispatchEvent(new PointerEvent("pointerout", { bubbles: true, pointerType: "mouse" }));
    });
    wait(kLeaveGrace);
    expect(tip()).toBeNull();
  });

  it("leaving before the delay shows nothing", () => {
    hover();
    act(() => {
      anchor().dispatchEvent(new PointerEvent("pointerout", { bubbles: true, pointerType: "mouse" }));
    });
    wait(kTooltipDelay * 2);
    expect(tip()).toBeNull();
  });

  it("shows on focus and goes on blur", () => {
    focusByKeyboard();
    wait(kTooltipDelay);
    expect(tip()?.textContent).toBe("Add Local Folder");
    act(() => anchor().blur());
    expect(tip()).toBeNull();
  });

  const hiders: [string, () => void][] = [
    ["Escape", () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }))],
    ["a scroll", () => document.dispatchEvent(new Event("scroll"))],
    ["a route change", () => window.dispatchEvent(new Event("hashchange"))],
    ["a click", () => anchor().click()],
  ];
  it.each(hiders)("goes on %s while the anchor keeps the pointer", (_, fire) => {
    hover();
    wait(kTooltipDelay);
    expect(tip()).not.toBeNull();
    act(fire);
    expect(tip()).toBeNull();
  });

  it("other keys leave it shown", () => {
    hover();
    wait(kTooltipDelay);
    act(() => {
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "a" }));
    });
    expect(tip()).not.toBeNull();
  });

  it("takes the Escape that hides it, so that the dialog it sits in stays open until the next one", () => {
    const onClose = vi.fn();
    act(() =>
      root.render(
        <Dialog title="Panel" onClose={onClose}>
          <Tooltip text="Add Local Folder">
            <button type="button" aria-label="Add">
              +
            </button>
          </Tooltip>
        </Dialog>,
      ),
    );
    const button = document.querySelector<HTMLButtonElement>('[role="dialog"] button')!;
    const escape = () => act(() => void button.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    act(() => button.focus());
    wait(kTooltipDelay);
    expect(tip()).not.toBeNull();
    escape();
    expect([tip(), onClose.mock.calls.length]).toEqual([null, 0]);
    escape();
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("goes with its anchor", () => {
    hover();
    wait(kTooltipDelay);
    act(() => root.render(<p>gone</p>));
    expect(tip()).toBeNull();
  });
});

describe("placeTip", () => {
  const view = { width: 1000, height: 700 };
  const tip = { width: 200, height: 30 };
  it.each([
    ["under a centred anchor", { left: 400, top: 100, bottom: 130, width: 100 }, { left: 350, top: 136 }],
    ["over an anchor at the window's foot", { left: 400, top: 650, bottom: 680, width: 100 }, { left: 350, top: 614 }],
    ["inside the left edge", { left: 0, top: 100, bottom: 130, width: 20 }, { left: 4, top: 136 }],
    ["inside the right edge", { left: 980, top: 100, bottom: 130, width: 20 }, { left: 796, top: 136 }],
  ])("%s", (_, anchor, want) => {
    expect(placeTip(anchor, tip, view)).toEqual(want);
  });

  it("stays in a window too short for either side", () => {
    expect(placeTip({ left: 0, top: 10, bottom: 40, width: 10 }, tip, { width: 300, height: 50 })).toEqual({ left: 4, top: 16 });
  });
});
