import { afterEach, describe, expect, it, vi } from "vitest";
import type { AccountStatus } from "../api/routes";
import { fakeShell, mount, settle, setUpMounting } from "../testing/mount";
import { accountStore } from "./accountStore";
import { SignInGate } from "./SignInGate";

setUpMounting();
afterEach(() => accountStore.store.set({ busy: false, openFailed: false }));

const twoFrames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));

describe("the sign-in gate", () => {
  it("draws no sign-in card and keeps the window covered until the account's state is known", async () => {
    const cases: [AccountStatus, string][] = [
      [{ signed_in: true } as AccountStatus, "the app"],
      [{ signed_in: false } as AccountStatus, "Sign in to Quorvia"],
    ];
    for (const [account, shown] of cases) {
      accountStore.store.set({ busy: false, openFailed: false });
      const drawn = vi.fn(async () => undefined);
      const shell = fakeShell({ "GET /api/v1/account": () => undefined }, { pageDrawn: drawn });
      const { host, unmount } = await mount(
        <SignInGate>
          <p>the app</p>
        </SignInGate>,
      );
      // The store may have loaded once already in this module graph: ask again, as a restart does.
      void accountStore.refresh();
      await settle();
      await twoFrames();
      expect(host.textContent, shown).not.toContain("Sign in to Quorvia");
      expect(host.textContent).not.toContain("the app");
      expect(drawn).not.toHaveBeenCalled();

      for (const request of shell.requests.filter((r) => !r.answered)) {
        await shell.reply(shell.requests.indexOf(request), 200, account);
      }
      await twoFrames();
      expect(host.textContent).toContain(shown);
      expect(drawn).toHaveBeenCalledTimes(1);
      unmount();
    }
  });
});
