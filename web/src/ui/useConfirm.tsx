// Asks a question in the page's confirm dialog: `ask` opens it and answers whether the person said yes, once
// the dialog has closed and given the focus back (so that what the caller does next, such as removing the
// row that asked, starts from there). The caller draws `dialog` anywhere in its output. A component taken
// away while its question is open answers no.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { ConfirmDialog, type ConfirmQuestion } from "./ConfirmDialog";

type Resolve = (yes: boolean) => void;

export function useConfirm(): { ask: (question: ConfirmQuestion) => Promise<boolean>; dialog: ReactNode } {
  const [open, setOpen] = useState<{ question: ConfirmQuestion; resolve: Resolve }>();
  const [answered, setAnswered] = useState<{ resolve: Resolve; yes: boolean }>();
  const waiting = useRef<Resolve[]>([]);

  const ask = useCallback(
    (question: ConfirmQuestion) =>
      new Promise<boolean>((resolve) => {
        waiting.current.push(resolve);
        // A second question while one is open answers the first no.
        setOpen((before) => {
          before?.resolve(false);
          return { question, resolve };
        });
      }),
    [],
  );

  // Runs after the commit that took the dialog away, whose clean-up gave the focus back.
  useEffect(() => {
    if (!answered) return;
    waiting.current = waiting.current.filter((r) => r !== answered.resolve);
    answered.resolve(answered.yes);
  }, [answered]);

  useEffect(
    () => () => {
      for (const resolve of waiting.current) resolve(false);
    },
    [],
  );

  const dialog = open ? (
    <ConfirmDialog
      question={open.question}
      answer={(yes) => {
        setOpen(undefined);
        setAnswered({ resolve: open.resolve, yes });
      }}
    />
  ) : null;
  return { ask, dialog };
}
