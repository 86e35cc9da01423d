// Tells the shell, once, that the page's first real screen is up, so that it takes its cover away. Drawn by
// that screen as soon as it shows: the commit holds it in the next frame, the one after that is drawn.
import { useEffect } from "react";
import { tellPageDrawn } from "../platform/bridge";

export function FirstDrawn() {
  useEffect(() => {
    requestAnimationFrame(() => requestAnimationFrame(tellPageDrawn));
  }, []);
  return null;
}
