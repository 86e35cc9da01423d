import { describe, expect, it } from "vitest";
import { cleanLabel, pageName } from "./labels";
import { addPrivateNames, clickProperties } from "./usage";

describe("usage labels", () => {
  it("names pages with ids hidden outside Home and Settings", () => {
    const cases: [string, string][] = [
      ["#/tasks/4711/run", "/tasks/:name/run"],
      ["#/settings/system", "/settings/system"],
      ["#/home/dm/ann", "/home/dm/ann"],
      ["", "/"],
      ["#/", "/"],
      ["#/tools", "/tools"],
      ["#/home?settings=tools", "/home?settings=tools"],
    ];
    for (const [hash, want] of cases) expect(pageName(hash), hash).toBe(want);
  });

  it("cleans names, addresses and paths out of labels", () => {
    const long = "x".repeat(100);
    const cases: [string, string][] = [
      ["Open /Users/ann/notes.txt", "Open <path>"],
      ["Open ~/notes and C:\\Docs\\a.txt", "Open <path> and <path>"],
      ["Mail ann.b+x@mail.example.com now", "Mail <email> now"],
      ["Visit HTTPS://example.com/a?b=1 please", "Visit <url> please"],
      ["  Run \n\t  Weekly   report ", "Run <name>"],
      ["Run Weekly", "Run Weekly"],
      ["/usr/bin stays", "/usr/bin stays"],
      [long, "x".repeat(79) + "…"],
      ["x".repeat(80), "x".repeat(80)],
    ];
    const names = ["Weekly report", "Weekly re"];
    for (const [text, want] of cases) expect(cleanLabel(text, names), text).toBe(want);
  });

  it("reports the control around the clicked element, and nothing for disabled ones", () => {
    addPrivateNames(["Quarterly close", " x "]);
    document.body.innerHTML = `
      <button id="b"><svg><path id="icon"/></svg>Run Quarterly close</button>
      <button id="d" disabled>Off</button>
      <div data-track-private><button id="p">Ann</button><button id="pl" data-track-label="Rail profile">Ann</button></div>
      <button id="s" role="switch" aria-checked="true" data-track-label="Rail dark mode"></button>
      <label for="c">Remember me</label><input id="c" type="checkbox" checked>
      <span id="plain">text</span><button id="e"> </button>`;
    const at = (id: string) => document.getElementById(id);
    expect(clickProperties(at("icon"))).toMatchObject({ label: "Run <name>", element: "button" });
    expect(clickProperties(at("d"))).toBeUndefined();
    expect(clickProperties(at("plain"))).toBeUndefined();
    expect(clickProperties(at("p"))).toMatchObject({ label: "(private)" });
    expect(clickProperties(at("pl"))).toMatchObject({ label: "Rail profile" });
    expect(clickProperties(at("s"))).toMatchObject({ label: "Rail dark mode", element: "switch", checked: false });
    expect(clickProperties(at("c"))).toMatchObject({ label: "Remember me", element: "input", checked: true });
    expect(clickProperties(at("e"))).toMatchObject({ label: "(unlabelled)" });
  });

  it("sends a control's own label only when it is a known one, else its text", () => {
    const cases: [string, string][] = [
      ["Browser access", "Browser access"],
      ["Show tools browser", "Show tools browser"],
      ["Instructions about", "Instructions about"],
      ["Settings tab property", "General"],
      ["Task browser access", "General"],
      ["Delete task", "General"],
      ["Show tools ", "General"],
    ];
    for (const [own, want] of cases) {
      document.body.innerHTML = `<button id="b" data-track-label="${own}">General</button>`;
      expect(clickProperties(document.getElementById("b")), own).toMatchObject({ label: want });
    }
  });
});
