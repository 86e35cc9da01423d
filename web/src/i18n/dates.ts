// Dates and times as the page shows them, in the page's language and one way throughout: the time of day
// ("9:05 AM" in English, "9:05" in French), the day ("Monday, November 2"), and a moment with its day and
// time ("Mon, Nov 2, 9:05 AM", the year added when it is not the current one). Every screen formats through
// here, so that no screen falls back on the browser's own language or its own hour cycle.

// A formatter takes a millisecond or more to make, and a drawing of a long transcript formats many times:
// one formatter per language and shape, made on first use.
const formatters = new Map<string, Intl.DateTimeFormat>();

function formatter(language: string, shape: string, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = `${language}\u0000${shape}`;
  let format = formatters.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(language, options);
    formatters.set(key, format);
  }
  return format;
}

const kTimeShape: Intl.DateTimeFormatOptions = { hour: "numeric", minute: "2-digit" };
const kDayShape: Intl.DateTimeFormatOptions = { weekday: "long", month: "long", day: "numeric" };

// The page's first date formatter wakes the engine's locale data, some 25 ms on the way to a conversation's
// first drawing. The times and English days a transcript shows are put together here instead, as the
// formatters write them: "9:05 AM" in English, "9:05" in French, Japanese and simplified Chinese, "上午9:05"
// in traditional Chinese; "Monday, November 2" and "Monday, November 2, 2025". Other shapes take a formatter.
const kWeekdays = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];
const kMonths = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];

function writtenTime(date: Date, language: string): string | undefined {
  const hours = date.getHours();
  const minutes = String(date.getMinutes()).padStart(2, "0");
  const twelve = hours % 12 === 0 ? 12 : hours % 12;
  switch (language) {
    case "en":
      return `${twelve}:${minutes} ${hours < 12 ? "AM" : "PM"}`;
    case "fr":
    case "ja":
    case "zh-CN":
      return `${hours}:${minutes}`;
    case "zh-TW":
      return `${hours < 12 ? "上午" : "下午"}${twelve}:${minutes}`;
    default:
      return undefined;
  }
}

function writtenDay(date: Date, language: string, withYear: boolean): string | undefined {
  if (language !== "en" || date.getFullYear() < 1) return undefined;
  const day = `${kWeekdays[date.getDay()]}, ${kMonths[date.getMonth()]} ${date.getDate()}`;
  return withYear ? `${day}, ${date.getFullYear()}` : day;
}

// A run's time of day as its header shows it.
export function timeOfDay(date: Date, language: string): string {
  return writtenTime(date, language) ?? formatter(language, "time", kTimeShape).format(date);
}

// A day label: the weekday, month and day, with the year when `withYear`.
export function dayLabel(date: Date, language: string, withYear: boolean): string {
  return (
    writtenDay(date, language, withYear) ??
    formatter(language, withYear ? "day-year" : "day", withYear ? { ...kDayShape, year: "numeric" } : kDayShape).format(date)
  );
}

const kMomentShape: Intl.DateTimeFormatOptions = { weekday: "short", month: "short", day: "numeric" };

// A moment with its day and time; the year shows when it is not `now`'s.
export function momentText(date: Date, language: string, now: Date = new Date()): string {
  const withYear = date.getFullYear() !== now.getFullYear();
  const day = formatter(language, withYear ? "moment-year" : "moment", withYear ? { ...kMomentShape, year: "numeric" } : kMomentShape);
  return `${day.format(date)} ${timeOfDay(date, language)}`;
}

const kStored = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2})(\.\d+)?$/;

// The instant of a stored time. The backend keeps its times in UTC and writes them "YYYY-MM-DD HH:MM:SS", or
// with a "T" for the blank, without a zone: either is UTC, wherever the page runs. A text with a zone
// ("…Z", "…+02:00") is read as it says; any other text is no instant.
export function storedInstant(value: string | null | undefined): Date | undefined {
  if (!value) return undefined;
  const stored = kStored.exec(value.trim());
  const ms = stored
    ? Date.UTC(+stored[1], +stored[2] - 1, +stored[3], +stored[4], +stored[5], +stored[6], Math.round(Number(stored[7] ?? 0) * 1000))
    : value.includes("T")
      ? Date.parse(value)
      : NaN;
  return Number.isNaN(ms) ? undefined : new Date(ms);
}

// A stored moment as `momentText` shows it; undefined when the text is not a moment.
export function storedMomentText(stamp: string | null | undefined, language: string, now: Date = new Date()): string | undefined {
  const date = storedInstant(stamp);
  return date ? momentText(date, language, now) : undefined;
}

// A wall-clock time written "HH:MM" (a schedule's) as the time of day shows it; any other text as it is.
export function clockText(clock: string, language: string): string {
  const parts = /^(\d{1,2}):(\d{2})$/.exec(clock.trim());
  if (!parts || +parts[1] > 23 || +parts[2] > 59) return clock;
  return timeOfDay(new Date(2000, 0, 1, +parts[1], +parts[2]), language);
}
