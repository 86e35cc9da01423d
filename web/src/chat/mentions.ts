// @mentions in a message: who answers, a text that is only a mention, and the completion's partial name.

export interface NamedAgent {
  name: string;
}

const sameName = (a: string, b: string) => a.toLowerCase() === b.toLowerCase();

// The first @mention that names a known agent (any case), as that agent's name.
export function mentionedAgent(text: string, agents: NamedAgent[]): string | undefined {
  for (const match of text.matchAll(/(?:^|\s)@([a-zA-Z0-9_-]+)/g)) {
    const agent = agents.find((a) => sameName(a.name, match[1]));
    if (agent) return agent.name;
  }
  return undefined;
}

// The agent's name when the text is only "@" + a known agent with nothing after it.
export function mentionWithoutRequest(text: string, agents: NamedAgent[]): string | undefined {
  const match = /^@(\S+)(?:\s+([\s\S]*))?$/.exec(text.trim());
  if (!match) return undefined;
  const agent = agents.find((a) => sameName(a.name, match[1]));
  if (!agent || (match[2] ?? "").trim() !== "") return undefined;
  return agent.name;
}

// The partial name after a trailing "@" that starts the text or follows white space; undefined when the
// text does not end in a mention being typed.
export function partialMention(text: string): string | undefined {
  return /(?:^|\s)@(\S*)$/.exec(text)?.[1];
}

// The agents whose name starts with the partial name, ignoring case, in the list's order.
export function mentionCandidates<T extends NamedAgent>(partial: string, agents: T[]): T[] {
  const lower = partial.toLowerCase();
  return agents.filter((a) => a.name.toLowerCase().startsWith(lower));
}

// The text with its trailing partial mention replaced by the picked name and one space.
export function pickMention(text: string, name: string): string {
  return text.replace(/@\S*$/, `@${name} `);
}
