// Placeholder until the Connect AI app tab lands.
export function ConnectTab(_props: { agent: string }) {
  return null;
}
