// An agent's text.
export function AgentText(props: { text: string }): React.JSX.Element {
  return <div className="whitespace-pre-wrap break-words">{props.text}</div>;
}
