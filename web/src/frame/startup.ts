// The first screen's data, asked for as soon as the script runs rather than one answer after another as the
// screen's parts mount: the account and, on Home, the agents and the open conversation, all at once, so
// that their answers arrive while the rest of the script is evaluated. Should the account turn out not to
// be signed in, what was read is dropped, and the screens read it again once the person has signed in.
// Resolves once every answer is in (or failed).
import { accountStore } from "../account/accountStore";
import { conversationFor, forgetConversation } from "../chat/conversation";
import { prepareFormatters } from "../chat/runs";
import { agentsStore, refreshAgents } from "../home/stores";
import { currentLanguage } from "../i18n";
import { kHubKey } from "../platform/constants";
import { parseHash } from "./route";

export function startFirstLoads(hash: string): Promise<void> {
  const account = accountStore.firstLoad();
  const route = parseHash(hash);
  if (route.section !== "home") return account;
  const key = route.conversation ?? kHubKey;
  const agents = refreshAgents();
  const conversation = conversationFor(key).preload();
  // Once the script has run, the page waits for these answers with nothing else to do: the transcript's
  // date formatters are made meanwhile rather than in its first drawing.
  setTimeout(() => prepareFormatters(currentLanguage()), 0);
  const stop = accountStore.store.subscribe(() => {
    const { status, requestError } = accountStore.store.get();
    if (!status && requestError === undefined) return;
    stop();
    if (status?.signed_in) return;
    forgetConversation(key);
    void agents.then(() => agentsStore.set({}));
  });
  return Promise.all([account, agents, conversation]).then(() => undefined);
}
