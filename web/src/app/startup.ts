// The first screen's data, asked for as soon as the script runs rather than one answer after another as the
// screen's parts mount: the account and, on Home, the agents and the open conversation, all at once, so
// that their answers arrive while the frame is being drawn. Should the account turn out not to be signed
// in, what was read is dropped, and the screens read it again once the person has signed in.
import { accountStore } from "../account/accountStore";
import { conversationFor, forgetConversation } from "../chat/conversation";
import { agentsStore, refreshAgents } from "../home/stores";
import { kHubKey } from "../platform/constants";
import { parseHash } from "../platform/route";

export function startFirstLoads(hash: string): void {
  accountStore.firstLoad();
  const route = parseHash(hash);
  if (route.section !== "home") return;
  const key = route.conversation ?? kHubKey;
  const agents = refreshAgents();
  conversationFor(key).preload();
  const stop = accountStore.store.subscribe(() => {
    const { status, requestError } = accountStore.store.get();
    if (!status && requestError === undefined) return;
    stop();
    if (status?.signed_in) return;
    forgetConversation(key);
    void agents.then(() => agentsStore.set({}));
  });
}
