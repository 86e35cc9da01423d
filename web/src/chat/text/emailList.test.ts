import { describe, expect, it } from "vitest";
import { parseEmailList } from "./emailList";

describe("e-mail list blocks", () => {
  it("read a list or {title, emails}, keeping fields as written", () => {
    const list = parseEmailList(
      JSON.stringify({
        title: "Inbox",
        emails: [
          { subject: " Hi ", from: "ann@x.test", date: 20260302, unread: true, body: "**b**", url: "https://m.test/1" },
          { subject: "   ", snippet: "s", unread: "yes" },
          "skipped",
          null,
        ],
      }),
    );
    expect(list).toEqual({
      ok: true,
      value: {
        title: "Inbox",
        emails: [
          {
            subject: " Hi ",
            from: "ann@x.test",
            date: "20260302",
            snippet: undefined,
            body: "**b**",
            url: "https://m.test/1",
            unread: true,
          },
          { subject: "", from: undefined, date: undefined, snippet: "s", body: undefined, url: undefined, unread: false },
        ],
      },
    });
    expect(parseEmailList("[]")).toEqual({ ok: true, value: { title: undefined, emails: [] } });
  });

  it("names what does not fit", () => {
    for (const text of ["{}", '{"emails": {}}', "3", "null"]) {
      expect(parseEmailList(text), text).toEqual({ ok: false, problem: { key: "agentText.email.expectedList" } });
    }
    const broken = parseEmailList("[oops");
    expect(!broken.ok && "message" in broken.problem).toBe(true);
  });
});
