import { describe, expect, it } from "vitest";
import { parseCalendar, readDate, type Calendar } from "./calendar";

function calendar(body: Record<string, unknown>): Calendar {
  const parsed = parseCalendar(JSON.stringify({ start: "2026-03-02", ...body }));
  if (!parsed.ok) throw new Error(JSON.stringify(parsed.problem));
  return parsed.value;
}

const spans = (c: Calendar) => c.pieces.map((p) => [p.event.title, p.day, p.start, p.end, p.lane, p.of]);

describe("calendar layout", () => {
  it("puts chained overlaps in one cluster and reuses a freed lane", () => {
    const c = calendar({
      events: [
        { title: "c", start: "2026-03-02T11:00", end: "2026-03-02T11:30" },
        { title: "a", start: "2026-03-02T10:00", end: "2026-03-02T11:00" },
        { title: "b", start: "2026-03-02 10:30", end: "2026-03-02T12:00:59.5" },
        { title: "d", start: "2026-03-02T13:00", end: "2026-03-02T14:00" },
        { title: "e", start: "2026-03-02T13:00", end: "2026-03-02T15:00" },
      ],
    });
    expect(spans(c)).toEqual([
      ["c", 0, 660, 690, 0, 2],
      ["a", 0, 600, 660, 0, 2],
      ["b", 0, 630, 720, 1, 2],
      ["d", 0, 780, 840, 1, 2],
      ["e", 0, 780, 900, 0, 2],
    ]);
  });

  it("cuts, drops and lengthens events at the edges of the shown days", () => {
    const c = calendar({
      days: 2,
      events: [
        { title: "night", start: "2026-03-02T23:00", end: "2026-03-03T01:00" },
        { title: "backwards", start: "2026-03-03T09:00", end: "2026-03-03T08:00" },
        { title: "default hour", start: "2026-03-03T20:00" },
        { title: "before", start: "2026-03-01T10:00", end: "2026-03-01T11:00" },
        { title: "after", start: "2026-03-04T10:00" },
        { title: "spill", start: "2026-03-01T22:00", end: "2026-03-02T02:00" },
        { start: "not a date" },
        "not an object",
      ],
    });
    expect(spans(c)).toEqual([
      ["night", 0, 1380, 1440, 0, 1],
      ["night", 1, 0, 60, 0, 1],
      ["backwards", 1, 540, 570, 0, 1],
      ["default hour", 1, 1200, 1260, 0, 1],
      ["spill", 0, 0, 120, 0, 1],
    ]);
    expect([c.firstHour, c.lastHour]).toEqual([0, 24]);
    expect(c.eventCount).toBe(4);
  });

  it("keeps 8 to 18 and widens only the side that needs it", () => {
    const c = calendar({ events: [{ start: "2026-03-02T20:00", end: "2026-03-02T21:30" }] });
    expect([c.firstHour, c.lastHour]).toEqual([8, 22]);
    expect([calendar({}).firstHour, calendar({}).lastHour]).toEqual([8, 18]);
  });

  it("rounds all-day events to whole days", () => {
    const c = calendar({
      events: [
        { title: "trip", start: "2026-03-03", end: "2026-03-05" },
        { title: "flagged", start: "2026-03-02T10:00", allDay: true },
        { title: "long", start: "2026-02-27", end: "2026-03-20" },
      ],
    });
    expect(c.allDay.map((e) => [e.title, e.from, e.to])).toEqual([
      ["trip", 1440, 4320],
      ["flagged", 0, 1440],
      ["long", -4320, 25920],
    ]);
    expect(c.pieces).toEqual([]);
  });

  it("clamps the number of days and keeps only web addresses", () => {
    const cases: [unknown, number][] = [
      [30, 7],
      [0, 1],
      [2.6, 3],
      ["3", 7],
      [undefined, 7],
      [-4, 1],
    ];
    for (const [days, want] of cases) expect(calendar({ days }).days, String(days)).toBe(want);
    expect(calendar({ url: " HTTPS://cal.test/x " }).url).toBe("HTTPS://cal.test/x");
    expect(calendar({ url: "javascript:alert(1)" }).url).toBeUndefined();
    expect(calendar({ title: "   " }).title).toBeUndefined();
  });

  it("names what does not fit", () => {
    const cases: [string, unknown][] = [
      ["[]", { key: "agentText.calendar.expectedObject" }],
      ["null", { key: "agentText.calendar.expectedObject" }],
      ["{}", { key: "agentText.calendar.expectedStart" }],
      ['{"start": "soon"}', { key: "agentText.calendar.expectedStart" }],
    ];
    for (const [text, problem] of cases) expect(parseCalendar(text), text).toEqual({ ok: false, problem });
    const broken = parseCalendar("{oops");
    expect(!broken.ok && "message" in broken.problem && broken.problem.message.length > 0).toBe(true);
  });
});

describe("dates", () => {
  it("reads the plain forms as local time and others through the browser", () => {
    const cases: [string, Date | undefined][] = [
      ["2026-03-02", new Date(2026, 2, 2)],
      ["2026-03-02T09:05", new Date(2026, 2, 2, 9, 5)],
      ["2026-03-02 09:05:59.999", new Date(2026, 2, 2, 9, 5)],
      ["2026-03-02T09:05:00Z", new Date(Date.UTC(2026, 2, 2, 9, 5))],
      ["tomorrow", undefined],
    ];
    for (const [text, want] of cases) expect(readDate(text), text).toEqual(want);
  });
});
