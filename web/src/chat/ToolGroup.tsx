import type { ToolStep } from "./toolSteps";

// The tool calls between two texts of a run.
export function ToolGroup(props: { steps: ToolStep[] }): React.JSX.Element {
  return (
    <ul className="font-mono text-xs text-stone-500">
      {props.steps.map((step) => (
        <li key={step.id}>{step.name}</li>
      ))}
    </ul>
  );
}
