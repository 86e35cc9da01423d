import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { profileStore } from "../account/accountStore";
import { initLanguage } from "../i18n";
import { Rail } from "./Rail";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
initLanguage();

afterEach(() => {
  profileStore.set(undefined);
  document.body.replaceChildren();
});

describe("the rail's profile button", () => {
  const fox = "🦊";
  const image = "data:image/png;base64,iVBORw0KGgo=";
  const cases = [
    { avatar: fox, name: "Ann Lee", label: "Profile: Ann Lee", text: fox, img: undefined },
    { avatar: image, name: "Ann Lee", label: "Profile: Ann Lee", text: "", img: image },
    { avatar: null, name: "Ann Lee", label: "Profile: Ann Lee", text: "AL", img: undefined },
    { avatar: "  ", name: "Ann Lee", label: "Profile: Ann Lee", text: "AL", img: undefined },
    { avatar: fox, name: "", label: "Profile", text: fox, img: undefined },
  ];

  it("draws the person's avatar, else the initials, and keeps the drawing out of its accessible name", () => {
    for (const c of cases) {
      profileStore.set({ display_name: c.name, avatar: c.avatar });
      const host = document.createElement("div");
      document.body.append(host);
      const root = createRoot(host);
      act(() => root.render(<Rail section="home" isAdmin={false} onChoose={() => undefined} />));
      const button = host.querySelector<HTMLButtonElement>('[data-track-label="Rail profile"]')!;
      const drawn = {
        label: button.getAttribute("aria-label"),
        text: button.textContent,
        img: button.querySelector("img")?.getAttribute("src"),
      };
      expect(drawn, JSON.stringify(c)).toEqual({ label: c.label, text: c.text, img: c.img });
      // Only the button's own name is read: everything drawn inside it is hidden from assistive technology.
      expect([...button.children].map((child) => child.getAttribute("aria-hidden"))).toEqual(["true"]);
      act(() => root.unmount());
    }
  });
});
