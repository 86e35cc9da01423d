// The library's agent menus by keyboard: one Escape closes a menu, whether or not the tip of the agent under
// the focus shows.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { advance, mount, setUpMounting } from "../testing/mount";
import { kTooltipDelay } from "../ui/Tooltip";
import { UsedByBadge } from "./UsedByBadge";

setUpMounting({ fakeTimers: true });

// The menu is opened from the keyboard, so that the focus its first agent gets shows that agent's tip.
beforeEach(() => void (document.documentElement.dataset.input = "key"));
afterEach(() => void delete document.documentElement.dataset.input);

const kAgents = [
  { name: "ann-b", label: "Ann B", avatar: "", home: "" },
  { name: "cy", label: "Cy", avatar: "", home: "" },
];

describe("the Used by menu", () => {
  it.each([
    ["while the first agent's tip shows", kTooltipDelay],
    ["before any tip shows", 0],
  ])("closes on one Escape %s, and gives the focus back to its badge", async (_, rest) => {
    const { host } = await mount(<UsedByBadge agents={kAgents} />);
    const badge = host.querySelector<HTMLButtonElement>('button[aria-haspopup="menu"]')!;
    await act(async () => badge.click());
    const first = host.querySelector<HTMLElement>('[role="menuitem"]')!;
    expect(document.activeElement).toBe(first);
    await advance(rest);
    const tip = () => document.querySelector('[role="tooltip"]')?.textContent;
    expect(tip()).toBe(rest ? "Open Ann B's settings" : undefined);
    await act(async () => void first.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect([host.querySelector('[role="menu"]'), tip()]).toEqual([null, undefined]);
    expect(document.activeElement).toBe(badge);
  });
});
