import { describe, expect, it } from "vitest";
import type { AccountStatus, Profile } from "../api/routes";
import { canSaveName, shownName, signInErrorKey } from "./profile";

describe("profile screen rules", () => {
  it("shows the display name, else the account's name, else its user name, only when signed in", () => {
    const signedIn: AccountStatus = { signed_in: true, name: "Ann Lee", username: "ann" };
    const cases: [Profile | undefined, AccountStatus | undefined, string][] = [
      [{ display_name: "Annie" }, signedIn, "Annie"],
      [{ display_name: "" }, signedIn, "Ann Lee"],
      [undefined, signedIn, "Ann Lee"],
      [{ display_name: "" }, { signed_in: true, name: "", username: "ann" }, "ann"],
      [{ display_name: "" }, { signed_in: false, name: "Ann Lee" }, ""],
    ];
    for (const [profile, status, want] of cases) expect(shownName(profile, status)).toBe(want);
  });

  it("allows saving only a trimmed change of a loaded profile while nothing is being saved", () => {
    const stored: Profile = { display_name: "Ann" };
    const cases: [Profile | undefined, string, boolean, boolean][] = [
      [stored, "  Ann  ", false, false],
      [stored, "Annie", false, true],
      [stored, "Annie", true, false],
      [stored, "   ", false, true],
      [{ display_name: "" }, "  ", false, false],
      [undefined, "Annie", false, false],
    ];
    for (const [profile, text, saving, want] of cases) expect(canSaveName(profile, text, saving), text).toBe(want);
  });

  it("names a failed sign-in by its code, with unknown codes as a plain failure", () => {
    expect(signInErrorKey("denied")).toBe("account.errors.denied");
    expect(signInErrorKey("unavailable")).toBe("account.errors.unavailable");
    expect(signInErrorKey("mystery")).toBe("account.errors.failed");
    expect(signInErrorKey(undefined)).toBeUndefined();
  });
});
