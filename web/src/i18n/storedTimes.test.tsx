// The change times the backend stores (UTC, written without a zone) as the screens show them, on a computer
// whose clock is not in UTC: a save made at 9:31 in Paris shows 9:31.
import { describe, expect, it } from "vitest";
import type { AgentDetail } from "../api/agents";
import type { ProviderRow } from "../api/providers";
import { GeneralTab } from "../agents/GeneralTab";
import { ChangeNote } from "../settings/providerParts";
import { fakeShell, inTimeZone, mount, setUpMounting } from "../testing/mount";
import { i18n, loadLanguages } from "./index";
import { momentText, storedInstant, storedMomentText } from "./dates";

setUpMounting();
inTimeZone("Europe/Paris");

// 08:31 UTC, 9:31 in Paris in December.
const kStamp = "2026-12-17 08:31:00";
const kShown = () => momentText(new Date(Date.UTC(2026, 11, 17, 8, 31)), "fr");

describe("stored times on a computer in Paris", () => {
  it("are read as UTC without a zone and as they say with one", () => {
    const cases: [string, number][] = [
      [kStamp, Date.UTC(2026, 11, 17, 8, 31)],
      ["2026-12-17T08:31:00", Date.UTC(2026, 11, 17, 8, 31)],
      ["2026-12-17T09:31:00+01:00", Date.UTC(2026, 11, 17, 8, 31)],
      ["2026-12-17T08:31:00Z", Date.UTC(2026, 11, 17, 8, 31)],
    ];
    for (const [text, ms] of cases) expect(storedInstant(text)?.getTime(), text).toBe(ms);
    expect(storedMomentText(kStamp, "fr")).toBe(kShown());
    expect(storedMomentText(kStamp, "fr")).toMatch(/ 9:31$/);
    expect(storedMomentText("tomorrow", "fr")).toBeUndefined();
  });

  it("show a made agent's last change at the hour it was made", async () => {
    fakeShell({ "*": [200, {}] });
    await loadLanguages(["fr"]);
    await i18n.changeLanguage("fr");
    const detail: AgentDetail = { id: "a1", agent_name: "planner", config: {}, creator: "", creator_name: "", updated_at: kStamp };
    const none = () => undefined;
    const page = await mount(
      <GeneralTab
        kind="agent"
        detail={detail}
        saved={{}}
        values={{ label: "Planner", chat_model: "" } as never}
        set={none}
        canEdit={false}
        busy={false}
        deleting={false}
        chooseModel={none}
        applyAvatar={async () => undefined}
        chooseHome={none}
        submit={none}
      />,
    );
    const changed = [...page.host.querySelectorAll("dt")].find((dt) => dt.textContent === "updated_at");
    expect(changed?.nextElementSibling?.textContent).toBe(kShown());
  });

  it("show a provider key's last change at the hour it was saved", async () => {
    await loadLanguages(["fr"]);
    await i18n.changeLanguage("fr");
    const row = { provider: "local", label: "Local model", configured: true, has_key: false, updated_at: kStamp } as ProviderRow;
    const page = await mount(<ChangeNote row={row} saved={false} savedText="" noneText="" />);
    expect(page.host.textContent).toBe(`Dernière modification : ${kShown()}.`);
  });
});
