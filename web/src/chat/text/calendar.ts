// The "calendar" block: up to seven days of events laid out as a week grid. Times are minutes counted
// from local midnight of the first day, so that an event may run across days.
import { isObject, isWebAddress, parseJson, textField, type Parsed } from "./blockJson";

export const kDayMinutes = 1440;
export const kHourRowPx = 36;
export const kMaxDays = 7;

export interface CalendarEvent {
  title?: string;
  location?: string;
  url?: string;
  allDay: boolean;
  from: number;
  to: number;
}

// One day's part of a timed event, in minutes of that day, with its lane among the events it overlaps.
export interface Piece {
  event: CalendarEvent;
  day: number;
  start: number;
  end: number;
  lane: number;
  of: number;
}

export interface Calendar {
  title?: string;
  url?: string;
  start: Date;
  days: number;
  allDay: CalendarEvent[];
  pieces: Piece[];
  firstHour: number;
  lastHour: number;
  eventCount: number;
}

const kLocalDate = /^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::\d{2}(?:\.\d+)?)?)?$/;
const kDateOnly = /^\d{4}-\d{2}-\d{2}$/;

// "YYYY-MM-DD[THH:MM[:SS[.fff]]]" is local time; anything else goes to the browser's parser, so a zone
// suffix is honoured. Undefined when unreadable.
export function readDate(text: string | undefined): Date | undefined {
  if (text === undefined) return undefined;
  const m = kLocalDate.exec(text);
  const date = m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4] ?? 0), Number(m[5] ?? 0)) : new Date(text);
  return Number.isNaN(date.getTime()) ? undefined : date;
}

function midnight(date: Date): Date {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate());
}

// Whole days from `day0` to the day of `date`; rounding absorbs a daylight-saving hour.
export function dayIndex(day0: Date, date: Date): number {
  return Math.round((midnight(date).getTime() - day0.getTime()) / 86_400_000);
}

function minuteOf(day0: Date, date: Date): number {
  return dayIndex(day0, date) * kDayMinutes + date.getHours() * 60 + date.getMinutes();
}

export function dayDate(day0: Date, day: number): Date {
  return new Date(day0.getFullYear(), day0.getMonth(), day0.getDate() + day);
}

// Minutes of a day (any minute count) as a time of that day.
export function timeOfDay(minutes: number): { hours: number; minutes: number } {
  const m = ((minutes % kDayMinutes) + kDayMinutes) % kDayMinutes;
  return { hours: Math.floor(m / 60), minutes: m % 60 };
}

function clampDays(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return kMaxDays;
  return Math.min(kMaxDays, Math.max(1, Math.round(value)));
}

function readEvent(entry: Record<string, unknown>, day0: Date): CalendarEvent | undefined {
  const startText = textField(entry.start, { trim: true });
  const start = readDate(startText);
  if (!start || startText === undefined) return undefined;
  const allDay = entry.allDay === true || kDateOnly.test(startText);
  const end = readDate(textField(entry.end, { trim: true }));
  let from = minuteOf(day0, start);
  // An all-day event starts at its day's midnight before its default length is added, so that one flagged
  // all-day at 10:00 covers that one day and not the next as well.
  if (allDay) from = Math.floor(from / kDayMinutes) * kDayMinutes;
  let to = end ? minuteOf(day0, end) : from + (allDay ? kDayMinutes : 60);
  if (allDay) to = Math.max(Math.ceil(to / kDayMinutes) * kDayMinutes, from + kDayMinutes);
  if (to <= from) to = from + 30;
  return {
    title: textField(entry.title, { trim: true }),
    location: textField(entry.location, { trim: true }),
    url: textField(entry.url, { trim: true }),
    allDay,
    from,
    to,
  };
}

// Cuts timed events into per-day pieces within the shown days.
export function cutPieces(events: CalendarEvent[], days: number): Piece[] {
  const pieces: Piece[] = [];
  for (const event of events) {
    const last = Math.min(days, Math.ceil(event.to / kDayMinutes));
    for (let day = Math.max(0, Math.floor(event.from / kDayMinutes)); day < last; day += 1) {
      const base = day * kDayMinutes;
      const start = Math.max(event.from, base) - base;
      const end = Math.min(event.to, base + kDayMinutes) - base;
      pieces.push({ event, day, start, end, lane: 0, of: 1 });
    }
  }
  return pieces;
}

// Places one day's pieces into lanes: pieces that overlap in a chain form a cluster, and every piece of a
// cluster is as wide as one of the cluster's lanes.
export function assignLanes(pieces: Piece[]): void {
  const sorted = [...pieces].sort((a, b) => a.start - b.start || b.end - b.start - (a.end - a.start));
  let cluster: Piece[] = [];
  let laneEnds: number[] = [];
  let clusterEnd = -Infinity;
  const closeCluster = () => {
    for (const p of cluster) p.of = laneEnds.length;
    cluster = [];
    laneEnds = [];
    clusterEnd = -Infinity;
  };
  for (const piece of sorted) {
    if (cluster.length > 0 && piece.start >= clusterEnd) closeCluster();
    let lane = laneEnds.findIndex((end) => end <= piece.start);
    if (lane < 0) {
      lane = laneEnds.length;
      laneEnds.push(piece.end);
    } else {
      laneEnds[lane] = piece.end;
    }
    piece.lane = lane;
    cluster.push(piece);
    clusterEnd = Math.max(clusterEnd, piece.end);
  }
  closeCluster();
}

export function parseCalendar(text: string): Parsed<Calendar> {
  const parsed = parseJson(text);
  if (!parsed.ok) return parsed;
  const root = parsed.value;
  if (!isObject(root)) return { ok: false, problem: { key: "agentText.calendar.expectedObject" } };
  const startDate = readDate(textField(root.start, { trim: true }));
  if (!startDate) return { ok: false, problem: { key: "agentText.calendar.expectedStart" } };
  const day0 = midnight(startDate);
  const days = clampDays(root.days);
  const url = textField(root.url, { trim: true });
  const events = (Array.isArray(root.events) ? root.events : [])
    .filter(isObject)
    .map((entry) => readEvent(entry, day0))
    .filter((e): e is CalendarEvent => e !== undefined && e.to > 0 && e.from < days * kDayMinutes);
  const allDay = events.filter((e) => e.allDay);
  const pieces = cutPieces(
    events.filter((e) => !e.allDay),
    days,
  );
  for (let day = 0; day < days; day += 1) assignLanes(pieces.filter((p) => p.day === day));
  const firstHour = Math.min(8, ...pieces.map((p) => Math.floor(p.start / 60)));
  const lastHour = Math.max(18, ...pieces.map((p) => Math.ceil(p.end / 60)));
  return {
    ok: true,
    value: {
      title: textField(root.title, { trim: true }),
      url: isWebAddress(url) ? url : undefined,
      start: day0,
      days,
      allDay,
      pieces,
      firstHour,
      lastHour,
      eventCount: events.length,
    },
  };
}

// The pixel offset of a minute of a day in the hour grid.
export function minuteTop(minute: number, firstHour: number): number {
  return ((minute - firstHour * 60) / 60) * kHourRowPx;
}
