// A row of buttons of which one is chosen, moved by the keyboard as tabs and radio groups are: the arrow keys
// move to the button after or before (round from the last to the first), Home and End to the first and the
// last, and the button the focus lands on is chosen. `upDown` lets the up and down arrows move too.
import { useRef, type KeyboardEvent } from "react";

export function useRovingChoice<K extends string>(keys: readonly K[], current: K, choose: (key: K) => void, upDown = false) {
  const buttons = useRef(new Map<K, HTMLButtonElement>());

  const onKeyDown = (e: KeyboardEvent) => {
    const at = keys.indexOf(current);
    let next: number;
    if (e.key === "ArrowRight" || (upDown && e.key === "ArrowDown")) next = (at + 1) % keys.length;
    else if (e.key === "ArrowLeft" || (upDown && e.key === "ArrowUp")) next = (at - 1 + keys.length) % keys.length;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = keys.length - 1;
    else return;
    e.preventDefault();
    const key = keys[next];
    buttons.current.get(key)?.focus();
    if (key !== current) choose(key);
  };

  // The ref of the button of `key`, so that the keys can move the focus to it.
  const refOf = (key: K) => (node: HTMLButtonElement | null) => {
    if (node) buttons.current.set(key, node);
    else buttons.current.delete(key);
  };

  return { onKeyDown, refOf };
}
