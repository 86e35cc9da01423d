import { act, useRef, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Dialog, type DialogProps } from "./Dialog";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;

beforeEach(() => {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

type Extra = Partial<DialogProps> & { withField?: boolean; nested?: boolean; namedStart?: boolean };

// A page with an opener; the dialog holds a field (or not), two buttons, and may open another over itself.
function Page({ extra, onClose }: { extra: Extra; onClose: () => void }) {
  const [shown, setShown] = useState(false);
  const [inner, setInner] = useState(false);
  const start = useRef<HTMLButtonElement>(null);
  const { withField = true, nested, namedStart, ...props } = extra;
  return (
    <>
      <button type="button" id="opener" onClick={() => setShown(true)}>
        Open
      </button>
      <button type="button" id="fallback">
        Fallback
      </button>
      {shown && (
        <Dialog
          title="Rename"
          onClose={() => {
            onClose();
            setShown(false);
          }}
          initialFocus={namedStart ? start : undefined}
          footer={
            <>
              <button type="button" id="cancel">
                Cancel
              </button>
              <button type="button" id="save" ref={start}>
                Save
              </button>
            </>
          }
          {...props}
        >
          {withField && <input id="name" aria-label="Name" autoFocus />}
          {nested && (
            <button type="button" id="more" onClick={() => setInner(true)}>
              More
            </button>
          )}
          {inner && (
            <Dialog title="Inner" onClose={() => setInner(false)}>
              <button type="button" id="inner-ok">
                OK
              </button>
            </Dialog>
          )}
        </Dialog>
      )}
    </>
  );
}

function mount(extra: Extra = {}) {
  const onClose = vi.fn();
  act(() => root.render(<Page extra={extra} onClose={onClose} />));
  const opener = document.getElementById("opener") as HTMLButtonElement;
  opener.focus();
  act(() => opener.click());
  return onClose;
}

const byId = (id: string) => document.getElementById(id) as HTMLElement;
const dialogs = () => [...document.querySelectorAll<HTMLElement>("[role=dialog], [role=alertdialog]")];
const press = (key: string, shiftKey = false) =>
  act(() => {
    (document.activeElement ?? document.body).dispatchEvent(
      new KeyboardEvent("keydown", { key, code: key, shiftKey, bubbles: true, cancelable: true }),
    );
  });

describe("Dialog", () => {
  it("is drawn at the body's end, named by its title and modal", () => {
    mount({ description: "Pick a new name." });
    const [dialog] = dialogs();
    expect(host.contains(dialog)).toBe(false);
    expect(document.body.lastElementChild?.contains(dialog)).toBe(true);
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(byId(dialog.getAttribute("aria-labelledby")!).textContent).toBe("Rename");
    expect(byId(dialog.getAttribute("aria-describedby")!).textContent).toBe("Pick a new name.");
  });

  it("can be an alert dialog named apart from its title", () => {
    mount({ role: "alertdialog", label: "Ada's settings" });
    const [dialog] = dialogs();
    expect(dialog.getAttribute("role")).toBe("alertdialog");
    expect(dialog.getAttribute("aria-label")).toBe("Ada's settings");
    expect(dialog.hasAttribute("aria-labelledby")).toBe(false);
  });

  it.each([
    ["the first field", {}, "name"],
    ["the named element", { namedStart: true }, "save"],
  ])("moves focus in on open to %s", (_, extra, id) => {
    mount(extra);
    expect(document.activeElement).toBe(byId(id));
  });

  it("moves focus to the panel when it holds no field", () => {
    mount({ withField: false });
    expect(document.activeElement).toBe(dialogs()[0]);
  });

  it("keeps Tab and Shift+Tab inside", async () => {
    mount();
    byId("save").focus();
    press("Tab");
    expect(document.activeElement).toBe(byId("name"));
    press("Tab", true);
    expect(document.activeElement).toBe(byId("save"));
    // Focus that reaches the page behind (not by Tab) comes back to the panel.
    await new Promise((resolve) => setTimeout(resolve));
    act(() => byId("fallback").focus());
    expect(document.activeElement).toBe(dialogs()[0]);
  });

  it("closes on Escape and gives the focus back to its opener", () => {
    const onClose = mount();
    press("Escape");
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(dialogs()).toHaveLength(0);
    expect(document.activeElement).toBe(byId("opener"));
  });

  it.each([
    ["busy", { busy: true }],
    ["asked to stay", { closeOnEscape: false }],
  ])("stays open on Escape while %s", (_, extra) => {
    const onClose = mount(extra);
    press("Escape");
    expect(onClose).not.toHaveBeenCalled();
  });

  it("leaves Escape to a control inside that answers it", () => {
    const onClose = mount();
    byId("name").addEventListener("keydown", (e) => e.preventDefault());
    press("Escape");
    expect(onClose).not.toHaveBeenCalled();
  });

  it("closes only the top dialog on Escape, and focus returns inside the one beneath", () => {
    const onClose = mount({ nested: true, withField: false });
    byId("more").focus();
    act(() => byId("more").click());
    expect(dialogs()).toHaveLength(2);
    expect(document.activeElement).toBe(dialogs()[1]);
    press("Tab");
    expect(document.activeElement).toBe(byId("inner-ok"));
    press("Escape");
    expect(dialogs()).toHaveLength(1);
    expect(onClose).not.toHaveBeenCalled();
    expect(document.activeElement).toBe(byId("more"));
  });

  it.each([
    ["allowed", { closeOnBackdrop: true }, 1],
    ["not allowed", {}, 0],
    ["allowed but busy", { closeOnBackdrop: true, busy: true }, 0],
  ])("closes on a press on the dimmed ground when %s", (_, extra, calls) => {
    const onClose = mount(extra);
    const ground = document.querySelector("[data-dialog-ground]") as HTMLElement;
    const press = new MouseEvent("mousedown", { bubbles: true, cancelable: true });
    act(() => {
      ground.dispatchEvent(press);
    });
    // The press moves no focus out of the dialog (or away from where a question it asks put it).
    expect(press.defaultPrevented).toBe(true);
    // A press inside the panel never closes it.
    act(() => {
      dialogs()[0]?.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    });
    expect(onClose).toHaveBeenCalledTimes(calls);
  });

  it("gives the focus to the fallback when the opener has gone", () => {
    mount({ fallbackFocus: () => byId("fallback") });
    // Gone for the keyboard: a disabled control cannot hold the focus.
    byId("opener").setAttribute("disabled", "");
    press("Escape");
    expect(document.activeElement).toBe(byId("fallback"));
  });

  it("gives the focus to the fallback when the commit that closes it also takes the opener away", async () => {
    // The opener sits deeper in the tree than the dialog, so it is removed after the dialog's clean-up ran.
    function Row() {
      const [open, setOpen] = useState(false);
      const [done, setDone] = useState(false);
      return (
        <>
          <button type="button" id="tab">
            Tab
          </button>
          <div>
            {!done && (
              <button type="button" id="add" onClick={() => setOpen(true)}>
                Add
              </button>
            )}
          </div>
          {open && !done && (
            <Dialog title="Add" onClose={() => setDone(true)} fallbackFocus={() => byId("tab")}>
              <input aria-label="Name" />
            </Dialog>
          )}
        </>
      );
    }
    act(() => root.render(<Row />));
    act(() => byId("add").focus());
    act(() => byId("add").click());
    press("Escape");
    await act(async () => undefined);
    expect(document.activeElement).toBe(byId("tab"));
  });

  it("holds the body and the footer in one form", () => {
    const onSubmit = vi.fn();
    mount({
      onSubmit,
      footer: (
        <button type="submit" id="go">
          Go
        </button>
      ),
    });
    const form = byId("name").closest("form") as HTMLFormElement;
    expect(form.contains(byId("go"))).toBe(true);
    act(() => byId("go").click());
    expect(onSubmit).toHaveBeenCalledTimes(1);
  });
});
