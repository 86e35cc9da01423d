import { describe, expect, it } from "vitest";
import { cutItems, imageFileName, looksLikeMarkdown, readToolOutput, stepState, toolNames } from "./toolSteps";
import type { PageMessage } from "./transcript";

const call = (id: string, name = "read_file") => ({ id, name });

describe("cutting a run into items", () => {
  it("folds the calls between texts into one group, and takes results and images by call id", () => {
    const messages: PageMessage[] = [
      { role: "user", content: "look", id: "u1" },
      { role: "assistant", content: "Let me see.", id: "a1", tool_calls: [call("c1"), call("c2", "list")] },
      { role: "tool", content: "one", tool_call_id: "c1", is_error: false },
      { role: "tool", content: "boom", tool_call_id: "c2", is_error: true },
      { role: "assistant", content: "", id: "a2", tool_calls: [call("c3"), call("c4", "shot")] },
      { role: "tool", content: "three", tool_call_id: "c3", is_error: false },
      { role: "assistant", content: "Done.", id: "a3" },
    ];
    const image = { media_type: "image/png", data: "AAAA" };
    const items = cutItems(messages, { c4: [image] });
    expect(items.map((i) => (i.kind === "message" ? i.message.id : `tools:${i.key}`))).toEqual(["u1", "a1", "tools:c1", "a3"]);
    const group = items[2];
    if (group.kind !== "tools") throw new Error("expected a tool group");
    expect(group.steps.map(stepState)).toEqual(["ok", "error", "ok", "pending"]);
    expect(group.steps[1].result).toEqual({ content: "boom", is_error: true });
    expect(group.steps[3].images).toEqual([image]);
    expect(toolNames(group.steps)).toEqual(["read_file", "list", "shot"]);
  });

  it("closes a group at any other message, and adds nothing for a group without steps", () => {
    const messages: PageMessage[] = [
      { role: "assistant", content: "", tool_calls: [call("c1")] },
      { role: "user", content: "stop", id: "u1" },
      { role: "assistant", content: "", tool_calls: [] },
      { role: "assistant", content: "ok", id: "a1", tool_calls: [call("c2")] },
    ];
    const items = cutItems(messages, {});
    expect(items.map((i) => (i.kind === "message" ? i.message.id : i.steps.map((s) => [s.id, stepState(s)])))).toEqual([
      [["c1", "pending"]],
      "u1",
      "a1",
      [["c2", "pending"]],
    ]);
  });
});

describe("reading a tool's output", () => {
  it("tells JSON, Markdown and plain text apart after dropping image notes", () => {
    const cases: [string, string, unknown][] = [
      ["   ", "empty", undefined],
      ["[1 image attached]", "empty", undefined],
      ["Took a screenshot.\n[image: page.png] [2 images]  ", "plain", "Took a screenshot."],
      ["[Image of a cat]", "plain", "[Image of a cat]"],
      ['[{"a":1},{"b":"x"}]', "json", [{ a: 1 }, { b: "x" }]],
      ["[]", "json", []],
      ['{"ok": true}\n[image attached]', "json", { ok: true }],
      ["{not json", "plain", "{not json"],
      ["# Title\nbody", "markdown", "# Title\nbody"],
      ["see [docs](https://x.test/a)", "markdown", "see [docs](https://x.test/a)"],
      ["- button [ref=e12]\n- link [ref=e13]", "plain", "- button [ref=e12]\n- link [ref=e13]"],
      ["a | b", "plain", "a | b"],
    ];
    for (const [content, kind, value] of cases) {
      const output = readToolOutput(content);
      expect(output.kind, content).toBe(kind);
      if (output.kind === "json") expect(output.value, content).toEqual(value);
      if (output.kind === "markdown" || output.kind === "plain") expect(output.text, content).toBe(value);
    }
    const json = readToolOutput('{"a":[1]}');
    expect(json.kind === "json" && json.copy).toBe('{\n  "a": [\n    1\n  ]\n}');
  });

  it("counts a line as Markdown by its own start", () => {
    const cases: [string, boolean][] = [
      ["###### deep", true],
      ["####### too deep", false],
      ["```ts\ncode\n```", true],
      ["| a | b |", true],
      ["x\n  * item", true],
      ["12. step", true],
      ["**bold** word", true],
      ["2 * 3 = 6", false],
      ["plain\ntext", false],
      ["**x** [ref_1]", false],
    ];
    for (const [text, want] of cases) expect(looksLikeMarkdown(text), text).toBe(want);
  });
});

describe("saved image names", () => {
  it("keep letters, digits, _ and - of the tool, the local time, and the type's extension", () => {
    const at = new Date(2026, 2, 4, 5, 6, 7);
    const cases: [string, string, string][] = [
      ["browser.screenshot", "image/png", "browserscreenshot-20260304-050607.png"],
      ["take_shot-2", "image/jpeg", "take_shot-2-20260304-050607.jpg"],
      ["...", "image/webp", "image-20260304-050607.webp"],
      ["gif_maker", "image/gif", "gif_maker-20260304-050607.gif"],
      ["tiff", "image/tiff", "tiff-20260304-050607.png"],
    ];
    for (const [tool, type, want] of cases) expect(imageFileName(tool, type, at), tool).toBe(want);
  });
});
