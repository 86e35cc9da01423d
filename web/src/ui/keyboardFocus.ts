// Whether the person's last input was a key or a pointer, noted on the root element as
// data-input="key" or "pointer". Chromium marks an element that a script focuses in answer to a key as
// :focus-visible; WebKitGTK, the window's engine, does not, so the focus that a popup moves by script (to
// its first item, along the arrows, back to its toggle on Escape) would show no ring there. The style sheet
// draws the ring for a focus under a key input (the `focus-key` variant and the base rule of style.css), and
// the tooltip shows its tip for such a focus.

const kModifiers = new Set(["Alt", "Control", "Meta", "Shift", "AltGraph", "CapsLock"]);

let started = false;

// Notes every key and pointer press from now on; a second call does nothing.
export function startInputMarks(): void {
  if (started) return;
  started = true;
  const root = document.documentElement;
  const mark = (input: "key" | "pointer") => {
    if (root.dataset.input !== input) root.dataset.input = input;
  };
  // A shortcut with a modifier (a copy, a paste) is no move through the page.
  const onKey = (e: KeyboardEvent) => {
    if (!kModifiers.has(e.key) && !e.ctrlKey && !e.metaKey && !e.altKey) mark("key");
  };
  window.addEventListener("keydown", onKey, true);
  window.addEventListener("pointerdown", () => mark("pointer"), true);
  window.addEventListener("mousedown", () => mark("pointer"), true);
}

// Whether `element`'s focus came from the keyboard: the engine says so, or the last input was a key.
export function keyboardFocused(element: Element): boolean {
  try {
    if (element.matches(":focus-visible")) return true;
  } catch {
    return true;
  }
  return document.documentElement.dataset.input === "key";
}
