// The page-wide count of save bars that show unsaved edits.
import { useEffect } from "react";

let unsavedCount = 0;

export function hasUnsavedEdits(): boolean {
  return unsavedCount > 0;
}

export function useCountUnsaved(dirty: boolean): void {
  useEffect(() => {
    if (!dirty) return;
    unsavedCount += 1;
    return () => {
      unsavedCount -= 1;
    };
  }, [dirty]);
}
