import { act } from "react";
import { describe, expect, it } from "vitest";
import { mount, openQuestion, setUpMounting } from "../testing/mount";
import { useConfirm } from "./useConfirm";

setUpMounting();

// A control that asks, and the answers it heard with where the focus was when it heard each.
function Asker({ heard }: { heard: [boolean, string | null][] }) {
  const { ask, dialog } = useConfirm();
  return (
    <>
      <button
        type="button"
        id="asker"
        onClick={() =>
          void ask({ title: "Delete topic", text: "Delete the topic Trips?", confirm: "Delete" }).then((yes) =>
            heard.push([yes, document.activeElement?.id ?? null]),
          )
        }
      >
        Delete
      </button>
      {dialog}
    </>
  );
}

async function asked() {
  const heard: [boolean, string | null][] = [];
  await mount(<Asker heard={heard} />);
  const asker = document.getElementById("asker") as HTMLButtonElement;
  act(() => asker.focus());
  await act(async () => asker.click());
  return heard;
}

describe("the confirm question", () => {
  it("is the page's alert dialog, named by its title, starting on the safe answer", async () => {
    await asked();
    const question = openQuestion()!;
    expect([question.title, question.text]).toEqual(["Delete topic", "Delete the topic Trips?"]);
    expect(document.activeElement?.textContent).toBe("Cancel");
    expect([...question.dialog.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["Cancel", "Delete"]);
  });

  it.each([
    ["yes", (q: NonNullable<ReturnType<typeof openQuestion>>) => q.answer(true), true],
    ["no", (q: NonNullable<ReturnType<typeof openQuestion>>) => q.answer(false), false],
    [
      "Escape",
      async () => {
        await act(async () => {
          document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
        });
      },
      false,
    ],
  ])("answers %s once closed, with the focus back on the control that asked", async (_, answer, yes) => {
    const heard = await asked();
    await answer(openQuestion()!);
    await act(async () => undefined);
    expect(openQuestion()).toBeUndefined();
    expect(heard).toEqual([[yes, "asker"]]);
  });

  it("answers no when the component that asked goes away", async () => {
    const heard: [boolean, string | null][] = [];
    const page = await mount(<Asker heard={heard} />);
    await act(async () => (document.getElementById("asker") as HTMLButtonElement).click());
    page.unmount();
    await act(async () => undefined);
    expect(heard.map(([yes]) => yes)).toEqual([false]);
  });
});
