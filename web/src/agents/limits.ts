// The limits that the agent, tool and skill forms check before they send: the same rules the backend
// applies to a saved agent and to the skills library, so a form refuses exactly what the backend would.

export const kLimits = {
  agentName: /^[a-z][a-z0-9_-]{0,29}$/,
  label: 60, // characters, one line
  toolName: /^[a-z][a-z0-9_]{0,39}$/, // local and container programs, and their blanks
  args: 30,
  description: 1000, // characters: programs, blanks, folders, PostgreSQL connections, site links
  instructions: 50000,
  homeName: 100,
  sqliteName: /^[A-Za-z0-9][A-Za-z0-9 _-]{0,62}$/,
  postgresName: /^[a-z][a-z0-9_]{0,29}$/,
  postgresHost: 255,
  postgresWord: 63, // database and user names
  skillName: /^[a-z][a-z0-9_-]{0,39}$/,
  scriptName: /^[a-z][a-z0-9_]{0,39}$/,
  folders: 20,
  localPrograms: 20,
  containerPrograms: 20,
  postgres: 10,
  siteEntries: 20,
} as const;

// Characters as the backend counts them: code points, not UTF-16 units.
export function charCount(text: string): number {
  let n = 0;
  for (const _ of text) n += 1;
  return n;
}

// The checks of the agent's own fields, each as the backend makes it on the value the page sends.
export function agentNameValid(name: string): boolean {
  return kLimits.agentName.test(name.trim());
}

// A new agent's label: one line, not blank, counted after trimming.
export function labelValid(label: string): boolean {
  const trimmed = label.trim();
  return trimmed !== "" && !trimmed.includes("\n") && charCount(trimmed) <= kLimits.label;
}

export function instructionsTooLong(text: string): boolean {
  return charCount(text) > kLimits.instructions;
}

// The shown name of an agent's home: one line, counted after trimming.
export function homeNameValid(name: string): boolean {
  return !/[\r\n]/.test(name) && charCount(name.trim()) <= kLimits.homeName;
}
