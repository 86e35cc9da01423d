import { afterEach, describe, expect, it } from "vitest";
import { profileStore } from "../account/accountStore";
import { mount, setUpMounting } from "../testing/mount";
import { Rail } from "./Rail";

setUpMounting();
afterEach(() => profileStore.set(undefined));

describe("the rail's profile button", () => {
  const fox = "🦊";
  const image = "data:image/png;base64,iVBORw0KGgo=";
  const cases = [
    { avatar: fox, name: "Ann Lee", label: "Profile: Ann Lee", text: fox, img: undefined },
    { avatar: image, name: "Ann Lee", label: "Profile: Ann Lee", text: "", img: image },
    { avatar: null, name: "Ann Lee", label: "AL (Profile: Ann Lee)", text: "AL", img: undefined },
    { avatar: "  ", name: "Ann Lee", label: "AL (Profile: Ann Lee)", text: "AL", img: undefined },
    { avatar: fox, name: "", label: "Profile", text: fox, img: undefined },
  ];

  it("draws the person's avatar, else the initials, tips the name, and keeps the drawing out of its accessible name", async () => {
    for (const c of cases) {
      profileStore.set({ display_name: c.name, avatar: c.avatar });
      const { host } = await mount(<Rail section="home" isAdmin={false} onChoose={() => undefined} />);
      const button = host.querySelector<HTMLButtonElement>('[data-track-label="Rail profile"]')!;
      const drawn = {
        label: button.getAttribute("aria-label"),
        text: button.textContent,
        img: button.querySelector("img")?.getAttribute("src"),
        tip: button.getAttribute("data-tooltip"),
      };
      // Its tip is the name, as the page's own tooltip; none without a name.
      expect(drawn, JSON.stringify(c)).toEqual({ label: c.label, text: c.text, img: c.img, tip: c.name || null });
      // Only the button's own name is read: everything drawn inside it is hidden from assistive technology.
      expect([...button.children].map((child) => child.getAttribute("aria-hidden"))).toEqual(["true"]);
    }
  });
});
