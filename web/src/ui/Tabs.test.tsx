import { act, useState } from "react";
import { describe, expect, it } from "vitest";
import { mount, setUpMounting } from "../testing/mount";
import { Tabs } from "./Tabs";

setUpMounting();

type Key = "one" | "two" | "three";
const kTabs = [
  { key: "one", label: "One", trackLabel: "Tab one" },
  { key: "two", label: "Two", trackLabel: "Tab two" },
  { key: "three", label: "Three", trackLabel: "Tab three" },
] as const;

let host: HTMLElement;

function Row({ trailing }: { trailing?: boolean }) {
  const [tab, setTab] = useState<Key>("one");
  return (
    <Tabs
      tabs={kTabs}
      selected={tab}
      onSelect={setTab}
      label="Parts"
      tabClassName={(chosen) => (chosen ? "on" : "off")}
      trailing={trailing ? <button type="button">Start</button> : undefined}
    >
      <p>{`content of ${tab}`}</p>
    </Tabs>
  );
}

async function show(trailing = false) {
  host = (await mount(<Row trailing={trailing} />)).host;
}

const tabs = () => [...host.querySelectorAll<HTMLButtonElement>('[role="tab"]')];
const chosen = () => tabs().find((tab) => tab.getAttribute("aria-selected") === "true")?.textContent;
const panel = () => host.querySelector('[role="tabpanel"]') as HTMLElement;
function press(key: string) {
  act(() => {
    (document.activeElement as HTMLElement).dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
  });
}

describe("Tabs", () => {
  it("ties the tabs to the panel and keeps only the chosen tab in the tab order", async () => {
    await show();
    const list = host.querySelector('[role="tablist"]') as HTMLElement;
    expect(list.getAttribute("aria-label")).toBe("Parts");
    expect(tabs().map((tab) => tab.tabIndex)).toEqual([0, -1, -1]);
    expect(tabs().map((tab) => tab.dataset.trackLabel)).toEqual(["Tab one", "Tab two", "Tab three"]);
    for (const tab of tabs()) expect(tab.getAttribute("aria-controls")).toBe(panel().id);
    expect(panel().getAttribute("aria-labelledby")).toBe(tabs()[0].id);
    expect(panel().textContent).toBe("content of one");

    act(() => tabs()[2].click());
    expect(chosen()).toBe("Three");
    expect(tabs().map((tab) => tab.tabIndex)).toEqual([-1, -1, 0]);
    expect(tabs()[2].className).toBe("on");
    expect(panel().getAttribute("aria-labelledby")).toBe(tabs()[2].id);
    expect(panel().textContent).toBe("content of three");
  });

  it.each([
    // [keys pressed from the first tab, the tab chosen and focused after them]
    [["ArrowRight"], "Two"],
    [["ArrowRight", "ArrowRight", "ArrowRight"], "One"],
    [["ArrowLeft"], "Three"],
    [["End"], "Three"],
    [["End", "Home"], "One"],
    [["ArrowDown", "Enter", "a"], "One"],
  ])("keys %j choose and focus %s", async (keys, expected) => {
    await show();
    tabs()[0].focus();
    for (const key of keys) press(key);
    expect(chosen()).toBe(expected);
    expect(document.activeElement?.textContent).toBe(expected);
  });

  it("puts the trailing action beside the tablist, not in it", async () => {
    await show(true);
    const list = host.querySelector('[role="tablist"]') as HTMLElement;
    const start = [...host.querySelectorAll("button")].find((b) => b.textContent === "Start") as HTMLButtonElement;
    expect(list.contains(start)).toBe(false);
    expect(start.parentElement).toBe(list.parentElement);
    expect([...list.children].every((child) => child.getAttribute("role") === "tab")).toBe(true);
  });
});
