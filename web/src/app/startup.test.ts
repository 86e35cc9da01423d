import { afterEach, describe, expect, it, vi } from "vitest";

// Each case loads the page's modules afresh; the language tables stay out of them.
vi.mock("../i18n", () => ({ currentLanguage: () => "en" }));

// The routes of the first loads; the account answers only when the test says.
function backend() {
  const asked: string[] = [];
  let answerAccount: (signedIn: boolean) => void = () => undefined;
  const account = new Promise<boolean>((resolve) => (answerAccount = resolve));
  vi.stubGlobal("fetch", async (path: string) => {
    asked.push(path);
    if (path === "/api/v1/account") return new Response(JSON.stringify({ signed_in: await account }));
    if (path === "/agent/agents") return new Response(JSON.stringify({ rows: [{ agent_name: "quorvia", label: "Quorvia" }] }));
    if (path === "/api/v1/conversations/chat?tail=200") {
      return new Response(JSON.stringify({ messages: [{ role: "user", content: "hi" }], total: 1 }));
    }
    return new Response("{}");
  });
  return { asked, answerAccount };
}

// A fresh page: the stores are made anew, as each page load makes them.
async function page() {
  vi.resetModules();
  const { startFirstLoads } = await import("./startup");
  const { cachedConversation } = await import("../chat/conversation");
  const { agentsStore } = await import("../home/stores");
  return { startFirstLoads, cachedConversation, agentsStore };
}

const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

afterEach(() => vi.unstubAllGlobals());

// A bound for a busy machine: loading the modules afresh is most of each case.
describe("startFirstLoads", { timeout: 20000 }, () => {
  it("asks for the account, agents and open conversation at once, and keeps them once signed in", async () => {
    const { asked, answerAccount } = backend();
    const { startFirstLoads, cachedConversation, agentsStore } = await page();
    startFirstLoads("#/home");
    await settled();
    expect(asked).toEqual(["/api/v1/account", "/agent/agents", "/api/v1/conversations/chat?tail=200"]);
    answerAccount(true);
    await settled();
    expect(cachedConversation("chat")?.state?.messages).toEqual([{ role: "user", content: "hi" }]);
    expect(agentsStore.get().items?.map((a) => a.name)).toEqual(["quorvia"]);
  });

  it("drops what it read when the account is not signed in", async () => {
    const { answerAccount } = backend();
    const { startFirstLoads, cachedConversation, agentsStore } = await page();
    startFirstLoads("#/home");
    await settled();
    answerAccount(false);
    await settled();
    await settled();
    expect(cachedConversation("chat")).toBeUndefined();
    expect(agentsStore.get()).toEqual({});
  });

  it("asks only for the account off Home", async () => {
    const { asked } = backend();
    const { startFirstLoads } = await page();
    startFirstLoads("#/tasks");
    await settled();
    expect(asked).toEqual(["/api/v1/account"]);
  });
});
