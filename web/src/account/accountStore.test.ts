import { describe, expect, it } from "vitest";
import type { AccountStatus } from "../api/routes";
import { kAppChanged } from "../platform/constants";
import { AccountStore, initials, personName, reminderName } from "./accountStore";

// `browser` answers each try at opening an address in turn (the last one repeats); a browser opens by default.
function harness(answers: (AccountStatus | Error)[], browser: boolean[] = [true]) {
  const calls: string[] = [];
  const opened: string[] = [];
  let polls = 0;
  let pollRun: (() => void) | undefined;
  const next = (name: string) => async () => {
    calls.push(name);
    const a = answers.shift();
    if (!a || a instanceof Error) throw a ?? new Error("no answer");
    return a;
  };
  const store = new AccountStore({
    getAccount: next("get"),
    signIn: next("sign-in"),
    cancelSignIn: next("cancel"),
    open: async (url) => {
      opened.push(url);
      return browser.length > 1 ? (browser.shift() as boolean) : browser[0];
    },
    setInterval: (run) => {
      polls += 1;
      pollRun = run;
      return polls;
    },
    clearInterval: () => (pollRun = undefined),
  });
  return { store, calls, opened, polling: () => pollRun !== undefined, tick: () => pollRun?.() };
}

describe("account store", () => {
  it("raises app-changed only when a later answer flips signed_in", async () => {
    let events = 0;
    const count = () => (events += 1);
    window.addEventListener(kAppChanged, count);
    const h = harness([{ signed_in: true }, { signed_in: true }, new Error("HTTP 500: down"), { signed_in: false }]);
    await h.store.refresh();
    await h.store.refresh();
    expect(events).toBe(0);
    await h.store.refresh();
    expect(h.store.store.get()).toMatchObject({ status: { signed_in: true }, requestError: "HTTP 500: down" });
    await h.store.refresh();
    window.removeEventListener(kAppChanged, count);
    expect(events).toBe(1);
    expect(h.store.store.get().requestError).toBeUndefined();
  });

  it("signs in once while busy, opens the address and polls exactly while pending", async () => {
    const h = harness([
      { signed_in: false, pending: true, auth_url: "https://id.example/login" },
      { signed_in: false, pending: true },
      { signed_in: true, pending: false },
    ]);
    const first = h.store.signIn();
    const second = h.store.signIn();
    expect(h.store.store.get().busy).toBe(true);
    await Promise.all([first, second]);
    expect(h.calls).toEqual(["sign-in"]);
    expect(h.opened).toEqual(["https://id.example/login"]);
    expect(h.store.store.get().busy).toBe(false);
    expect(h.polling()).toBe(true);
    h.tick();
    await new Promise((r) => setTimeout(r, 0));
    expect(h.polling()).toBe(true);
    h.tick();
    await new Promise((r) => setTimeout(r, 0));
    expect(h.polling()).toBe(false);
    expect(h.store.store.get().status?.signed_in).toBe(true);
  });

  it("remembers that no browser opened the address until a try succeeds or the flow ends", async () => {
    const url = "https://id.example/login";
    const h = harness(
      [
        { signed_in: false, pending: true, auth_url: url },
        { signed_in: false, pending: true, auth_url: url },
        { signed_in: false, pending: false },
      ],
      [false, false, true, false],
    );
    await h.store.signIn();
    expect(h.store.store.get().openFailed).toBe(true);
    h.tick();
    await new Promise((r) => setTimeout(r, 0));
    expect(h.store.store.get().openFailed, "a poll keeps it while pending").toBe(true);
    expect(await h.store.reopen()).toBe(false);
    expect(h.store.store.get().openFailed).toBe(true);
    expect(await h.store.reopen()).toBe(true);
    expect(h.store.store.get().openFailed).toBe(false);
    expect(await h.store.reopen()).toBe(false);
    expect(h.opened).toEqual([url, url, url, url]);
    h.tick();
    await new Promise((r) => setTimeout(r, 0));
    expect(h.store.store.get()).toMatchObject({ status: { pending: false }, openFailed: false });
  });

  it("clears busy when signing in fails", async () => {
    const h = harness([new Error("HTTP 502: cloud down")]);
    await h.store.signIn();
    expect(h.store.store.get()).toMatchObject({ busy: false, requestError: "HTTP 502: cloud down" });
  });
});

describe("person name and initials", () => {
  it("prefers the display name, then name, then user name", () => {
    expect(personName({ display_name: "Ann" }, { signed_in: true, name: "A B" })).toBe("Ann");
    expect(personName({ display_name: "" }, { signed_in: true, name: "A B", username: "ab" })).toBe("A B");
    expect(personName(undefined, { signed_in: true, username: "ab" })).toBe("ab");
    expect(personName(undefined, { signed_in: false, name: "A B" })).toBe("");
  });

  it("addresses a reminder by the user name before the name, written in the transcript's letter case", () => {
    const cases: [Parameters<typeof reminderName>, string][] = [
      [[{ display_name: "Ann" }, { signed_in: true, username: "camille", name: "Camille" }], "Ann"],
      [[undefined, { signed_in: true, username: "camille", name: "Camille" }], "Camille"],
      [[undefined, { signed_in: true, username: "cam", name: "Camille" }], "cam"],
      [[undefined, { signed_in: true, name: "Camille" }], "Camille"],
      [[undefined, { signed_in: false, username: "camille" }], ""],
    ];
    for (const [args, want] of cases) expect(reminderName(...args), JSON.stringify(args)).toBe(want);
  });

  it("takes whole characters", () => {
    const cases: [string, string][] = [
      ["ann lee", "AL"],
      ["ann.b-c_d", "AD"],
      ["ann", "AN"],
      ["  ", ""],
      ["😀x", "😀X"],
      ["é", "É"],
    ];
    for (const [name, want] of cases) expect(initials(name), name).toBe(want);
  });
});
