import { act } from "react";
import { describe, expect, it } from "vitest";
import { i18n, loadLanguages } from "../i18n";
import { kLanguages } from "../i18n/languages";
import { mount, setUpMounting } from "../testing/mount";
import { StatusChip } from "./StatusChip";
import { shownLabel, sortTasks, taskLine } from "./taskList";

setUpMounting();
loadLanguages(kLanguages.map((l) => l.code));

describe("task list order", () => {
  it("sorts by the trimmed label, else the name, and shows the label as typed", () => {
    const rows = [
      { id: "1", name: "zeta", label: "beta" },
      { id: "2", name: "Alpha", label: "" },
      { id: "3", name: "aaa", label: "  gamma  " },
      { id: "4", name: "Delta", label: "   " },
    ];
    const sorted = sortTasks(rows);
    expect(sorted.map((r) => r.id)).toEqual(["2", "1", "4", "3"]);
    expect(sorted.map(shownLabel)).toEqual(["Alpha", "beta", "Delta", "  gamma  "]);
    expect(rows.map((r) => r.id)).toEqual(["1", "2", "3", "4"]); // the frame's rows stay as they came
  });

  it("takes the description, else the plan, as the second line", () => {
    const cases = [
      { task: { description: "Sums up sales", prompt: "# Plan" }, want: "Sums up sales" },
      { task: { description: " ", prompt: "# Plan" }, want: "# Plan" },
      { task: { description: null, prompt: "  " }, want: undefined },
      { task: {}, want: undefined },
    ];
    for (const c of cases) expect(taskLine(c.task), JSON.stringify(c.task)).toBe(c.want);
  });
});

describe("status chip", () => {
  const render = async (status: string | null | undefined, language: string) => {
    act(() => void i18n.changeLanguage(language));
    const span = (await mount(<StatusChip status={status} />)).host.firstElementChild as HTMLElement;
    return { text: span.textContent, chip: span.className.includes("rounded-full"), colour: /bg-(\w+)-100/.exec(span.className)?.[1] };
  };

  it("names each status in its colour, and a task that never ran in plain grey text", async () => {
    const cases = [
      { status: undefined, text: "Not run yet", chip: false, colour: undefined },
      { status: "running", text: "Running", chip: true, colour: "amber" },
      { status: "succeeded", text: "Done", chip: true, colour: "green" },
      { status: "failed", text: "Failed", chip: true, colour: "red" },
      { status: "stopped", text: "Stopped", chip: true, colour: "stone" },
      { status: "interrupted", text: "Interrupted", chip: true, colour: "stone" },
      { status: "queued", text: "queued", chip: true, colour: "stone" },
    ];
    for (const c of cases) expect(await render(c.status, "en"), String(c.status)).toEqual({ text: c.text, chip: c.chip, colour: c.colour });
  });

  it("speaks the page language", async () => {
    expect((await render("succeeded", "fr")).text).toBe("Terminée");
    expect((await render(null, "ja")).text).toBe("未実行");
  });
});
