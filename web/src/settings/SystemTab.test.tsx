import { act } from "react";
import { describe, expect, it } from "vitest";
import { fakeShell, mount, settle, setUpMounting } from "../testing/mount";
import { SystemTab } from "./SystemTab";

setUpMounting();

const kDocument = { language: "en", telemetry_enabled: false, update_check_enabled: true, recording_enabled: false };

async function show() {
  // The saves stay open until the test answers them.
  const shell = fakeShell({
    "GET /api/v1/config/system": [200, { version: "1.2.3" }],
    "GET /api/v1/config/system-settings": [200, kDocument],
  });
  const { host } = await mount(<SystemTab />);
  await settle();
  return { shell, host };
}

describe("the system tab while a setting saves", () => {
  it.each(["Send usage analytics", "Check for new versions", "Record agent browser sessions (for development)"])(
    "the %s switch keeps the focus, reads as unavailable and ignores presses until the save answers",
    async (name) => {
      const { shell, host } = await show();
      const toggle = host.querySelector<HTMLButtonElement>(`[role=switch][aria-label="${name}"]`);
      expect(toggle, name).not.toBeNull();
      act(() => toggle!.focus());
      act(() => toggle!.click());
      expect(toggle!.disabled).toBe(false);
      expect(toggle!.getAttribute("aria-disabled")).toBe("true");
      expect(document.activeElement).toBe(toggle);
      act(() => toggle!.click());
      await settle();
      expect(shell.calls().filter((c) => c === "PUT /api/v1/config/system-settings")).toHaveLength(1);
      const sent = shell.requests.find((r) => r.method === "PUT")!.body as Record<string, boolean>;
      await shell.reply("PUT /api/v1/config/system-settings", 200, { ...kDocument, ...sent });
      expect(toggle!.hasAttribute("aria-disabled")).toBe(false);
      expect(toggle!.getAttribute("aria-checked")).toBe(String(Object.values(sent)[0]));
    },
  );

  it("the language select keeps the focus and the choice being saved", async () => {
    const { shell, host } = await show();
    const select = host.querySelector("select")!;
    act(() => select.focus());
    act(() => {
      select.value = "fr";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(select.disabled).toBe(false);
    expect(select.getAttribute("aria-disabled")).toBe("true");
    expect(document.activeElement).toBe(select);
    act(() => {
      select.value = "ja";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await settle();
    expect(shell.calls().filter((c) => c.startsWith("PUT"))).toHaveLength(1);
    expect(select.value).toBe("fr");
    await shell.reply("PUT /api/v1/config/system-settings", 200, { ...kDocument, language: "fr" });
    expect(select.hasAttribute("aria-disabled")).toBe(false);
  });
});
