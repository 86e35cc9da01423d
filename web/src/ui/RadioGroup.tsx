// A row of choices of which one is chosen: one radio group and one stop in the tab order (the chosen choice,
// or the first when none is). The arrow keys move to the choice after or before (round from the last to the
// first), Home and End to the first and the last, and the choice the focus lands on is chosen.
import type { ReactNode } from "react";

import { useRovingChoice } from "./roving";

export interface RadioChoice<K extends string> {
  key: K;
  content: ReactNode; // what the choice shows; its text is its name
}

export interface RadioGroupProps<K extends string> {
  label: string;
  choices: readonly RadioChoice<K>[];
  chosen: K | undefined;
  onChoose: (key: K) => void;
  disabled?: boolean;
  className?: string;
  choiceClassName: (chosen: boolean) => string;
}

export function RadioGroup<K extends string>(props: RadioGroupProps<K>) {
  const keys = props.choices.map((c) => c.key);
  const stop = props.chosen !== undefined && keys.includes(props.chosen) ? props.chosen : keys[0];
  const { onKeyDown, refOf } = useRovingChoice(keys, stop, props.onChoose, true);

  return (
    <div role="radiogroup" aria-label={props.label} onKeyDown={props.disabled ? undefined : onKeyDown} className={props.className}>
      {props.choices.map((choice) => {
        const chosen = choice.key === props.chosen;
        return (
          <button
            key={choice.key}
            ref={refOf(choice.key)}
            type="button"
            role="radio"
            aria-checked={chosen}
            tabIndex={choice.key === stop ? 0 : -1}
            disabled={props.disabled}
            onClick={() => props.onChoose(choice.key)}
            className={props.choiceClassName(chosen)}
          >
            {choice.content}
          </button>
        );
      })}
    </div>
  );
}
