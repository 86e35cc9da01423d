// The first screen's data, asked for as soon as the script runs rather than one answer after another as the
// screen's parts mount: the account at once and, on Home, as soon as the account is known to be signed in,
// the agents and the open conversation, whose answers then arrive while the frame is being drawn.
import { accountStore } from "../account/accountStore";
import { conversationFor } from "../chat/conversation";
import { refreshAgents } from "../home/stores";
import { kHubKey } from "../platform/constants";
import { parseHash } from "./route";

export function startFirstLoads(hash: string): void {
  accountStore.firstLoad();
  const route = parseHash(hash);
  if (route.section !== "home") return;
  const key = route.conversation ?? kHubKey;
  const stop = accountStore.store.subscribe(() => {
    const { status, requestError } = accountStore.store.get();
    if (!status && requestError === undefined) return;
    stop();
    if (!status?.signed_in) return;
    void refreshAgents();
    conversationFor(key).preload();
  });
}
