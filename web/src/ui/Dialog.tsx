// The page's modal dialog. It is drawn at the end of the body, over everything the screens draw, and owns
// the keyboard while it is open: focus moves in when it opens (the first field, or the element the caller
// names), Tab and Shift+Tab go round its own controls, Escape closes it, and focus goes back to the control
// that opened it (or to the caller's fallback when that control has gone). Dialogs open over one another;
// only the one opened last answers the keyboard.
import { useEffect, useId, useLayoutEffect, useRef, useState, type FormEvent, type ReactNode, type RefObject } from "react";
import { createPortal } from "react-dom";
import { kFocusable } from "./focus";
import { useOverflows } from "./overflows";

const kField = "input:not([type=hidden]), select, textarea";

// The dialogs open now, oldest first.
const open: HTMLElement[] = [];

function usable(el: HTMLElement): boolean {
  return !el.matches(":disabled") && !el.closest("[hidden], [inert]");
}

function stops(box: HTMLElement): { first: HTMLElement; last: HTMLElement } {
  const all = [...box.querySelectorAll<HTMLElement>(kFocusable)].filter(usable);
  return { first: all[0] ?? box, last: all.at(-1) ?? box };
}

export interface DialogProps {
  title: ReactNode;
  onClose: () => void;
  children?: ReactNode;
  // The buttons: they stay in view under the body, which scrolls.
  footer?: ReactNode;
  // Under the title; the dialog is described by it.
  description?: ReactNode;
  // Before the title (an icon, an avatar) and after it (a close button).
  icon?: ReactNode;
  headerEnd?: ReactNode;
  role?: "dialog" | "alertdialog";
  // The name, when it must say more than the title shows.
  label?: string;
  // While busy, neither Escape nor the dimmed ground closes the dialog.
  busy?: boolean;
  closeOnEscape?: boolean;
  closeOnBackdrop?: boolean;
  initialFocus?: RefObject<HTMLElement | null>;
  // Where focus goes on close when the control that opened the dialog is no longer on the page.
  fallbackFocus?: () => HTMLElement | null | undefined;
  // With it, the body and the footer are one form, and Enter in a field submits it.
  onSubmit?: () => void;
  // Width and height of the panel (Tailwind classes); by default up to 32rem wide.
  size?: string;
  // A line under the header, for dialogs whose body is a page of its own.
  divided?: boolean;
  // The body's own spacing.
  bodyClassName?: string;
}

export function Dialog(props: DialogProps) {
  const { onClose, busy = false, closeOnEscape = true, closeOnBackdrop = false } = props;
  const id = useId();
  const titleId = `${id}-title`;
  const describedId = `${id}-description`;
  const panel = useRef<HTMLDivElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const latest = useRef({ onClose, busy, closeOnEscape, fallbackFocus: props.fallbackFocus });
  latest.current = { onClose, busy, closeOnEscape, fallbackFocus: props.fallbackFocus };
  const initialFocus = props.initialFocus;
  // Read while rendering the first time: a field's autoFocus takes the focus before any effect runs.
  const [opener] = useState(() => (document.activeElement instanceof HTMLElement ? document.activeElement : null));

  // Open: join the stack, take the focus; closed: leave it, and give the focus back.
  useLayoutEffect(() => {
    const box = panel.current;
    if (!box) return;
    open.push(box);
    const named = initialFocus?.current;
    const field = [...box.querySelectorAll<HTMLElement>(kField)].find(usable);
    (named ?? field ?? box).focus();
    return () => {
      open.splice(open.indexOf(box), 1);
      // Runs after the closing render: a control the caller focused meanwhile keeps the focus.
      const inside = document.activeElement;
      if (inside && inside !== document.body && !box.contains(inside)) return;
      const giveBack = () => {
        const back = opener && opener !== document.body && opener.isConnected && usable(opener) ? opener : latest.current.fallbackFocus?.();
        back?.focus();
      };
      giveBack();
      // The same commit may take the opener away after this runs (a row that the dialog's save removes):
      // once it is done, a focus that fell to the body goes to the fallback.
      queueMicrotask(() => {
        if (document.activeElement === document.body || document.activeElement === null) giveBack();
      });
    };
  }, [initialFocus, opener]);

  useEffect(() => {
    const box = panel.current;
    if (!box) return;
    const top = () => open.at(-1) === box;
    let backwards = false;
    let byTab = false;
    const onKey = (e: KeyboardEvent) => {
      if (!top()) return;
      if (e.key === "Escape") {
        // A control inside that answers Escape itself (a list, a menu) marks the event.
        if (e.defaultPrevented) return;
        e.preventDefault();
        const { busy, closeOnEscape, onClose } = latest.current;
        if (closeOnEscape && !busy) onClose();
        return;
      }
      // WebKitGTK names Shift+Tab's key "Unidentified" (the keyboard's left tab); its code is still Tab.
      if (e.key !== "Tab" && e.code !== "Tab") return;
      backwards = e.shiftKey;
      byTab = true;
      window.setTimeout(() => (byTab = false));
      const { first, last } = stops(box);
      const active = document.activeElement;
      if (!box.contains(active) || active === box || active === (backwards ? first : last)) {
        e.preventDefault();
        (backwards ? last : first).focus();
      }
    };
    // Focus that lands outside (a click on the dimmed page, a control that went away) comes back: by Tab
    // to the end it came round to, otherwise to the panel, so that the next Tab starts at its first control.
    const onFocus = (e: FocusEvent) => {
      if (!top() || !(e.target instanceof Node) || box.contains(e.target)) return;
      const { first, last } = stops(box);
      if (byTab) (backwards ? last : first).focus();
      else box.focus();
    };
    document.addEventListener("keydown", onKey);
    document.addEventListener("focusin", onFocus, true);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("focusin", onFocus, true);
    };
  }, []);

  // A body that scrolls takes the focus, so that the keyboard can scroll it.
  const scrolls = useOverflows(body, "y");

  const header = (
    <div
      className={`flex shrink-0 items-start gap-3 px-5 ${props.divided ? "border-b border-stone-200 py-3 dark:border-stone-700" : "pt-5 pb-3"}`}
    >
      {props.icon}
      <div className="flex min-w-0 flex-1 flex-col gap-1">
        <h2 id={titleId} className="text-lg font-semibold">
          {props.title}
        </h2>
        {props.description !== undefined && (
          <div id={describedId} className="text-sm text-stone-600 dark:text-stone-300">
            {props.description}
          </div>
        )}
      </div>
      {props.headerEnd}
    </div>
  );
  const content = (
    <>
      <div
        ref={body}
        tabIndex={scrolls ? 0 : undefined}
        className={`flex min-h-0 flex-1 flex-col overflow-y-auto outline-none focus-key:ring-2 focus-key:ring-primary-500 focus-key:ring-inset ${
          props.bodyClassName ?? `gap-3 px-5 ${props.footer ? "pb-2" : "pb-5"}`
        }`}
      >
        {props.children}
      </div>
      {props.footer && <div className="flex shrink-0 flex-wrap items-center justify-end gap-2 px-5 pt-3 pb-5">{props.footer}</div>}
    </>
  );
  const { onSubmit } = props;
  return createPortal(
    <div
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/40 p-4"
      data-dialog-ground=""
      onMouseDown={(e) => {
        if (e.target !== e.currentTarget) return;
        // A press on the dimmed ground moves no focus: the focus stays inside the dialog, or goes where
        // closing it (or a question it asks first) puts it.
        e.preventDefault();
        if (closeOnBackdrop && !busy) onClose();
      }}
      // The dialog's clicks stay its own, whatever row or card it was opened from.
      onClick={(e) => e.stopPropagation()}
    >
      <div
        ref={panel}
        role={props.role ?? "dialog"}
        aria-modal="true"
        aria-label={props.label}
        aria-labelledby={props.label === undefined ? titleId : undefined}
        aria-describedby={props.description !== undefined ? describedId : undefined}
        tabIndex={-1}
        className={`flex max-h-full w-full flex-col overflow-hidden rounded-xl border border-stone-200 bg-white text-left text-stone-800 shadow-xl outline-none dark:border-stone-700 dark:bg-stone-900 dark:text-stone-100 ${
          props.size ?? "max-w-[32rem]"
        }`}
      >
        {header}
        {onSubmit ? (
          <form
            className="flex min-h-0 flex-1 flex-col"
            onSubmit={(e: FormEvent) => {
              e.preventDefault();
              onSubmit();
            }}
          >
            {content}
          </form>
        ) : (
          content
        )}
      </div>
    </div>,
    document.body,
  );
}
