// A "calendar" block: up to seven days as a week grid, with an all-day row above the hour grid.
import { useMemo, useRef } from "react";
import { BlockProblem } from "./BlockProblem";
import {
  dayDate,
  dayIndex,
  kDayMinutes,
  kHourRowPx,
  minuteTop,
  parseCalendar,
  timeOfDay,
  type Calendar,
  type CalendarEvent,
  type Piece,
} from "./calendar";
import { agentLink } from "./Markdown";
import { useTranslation } from "../../i18n";
import { Tooltip } from "../../ui/Tooltip";
import { useOverflows } from "../../ui/overflows";

type T = ReturnType<typeof useTranslation>["t"];

function useFormats(language: string) {
  return useMemo(
    () => ({
      weekday: new Intl.DateTimeFormat(language, { weekday: "short" }),
      monthDay: new Intl.DateTimeFormat(language, { month: "numeric", day: "numeric" }),
      hour: new Intl.DateTimeFormat(language, { hour: "numeric" }),
      time: new Intl.DateTimeFormat(language, { hour: "numeric", minute: "2-digit" }),
    }),
    [language],
  );
}

type Formats = ReturnType<typeof useFormats>;

function clock(formats: Formats, minutes: number): string {
  const { hours, minutes: mins } = timeOfDay(minutes);
  return formats.time.format(new Date(2000, 0, 1, hours, mins));
}

function summary(t: T, formats: Formats, event: CalendarEvent): string {
  const when = event.allDay ? t("agentText.calendar.allDay") : `${clock(formats, event.from)}–${clock(formats, event.to)}`;
  return [event.title ?? t("agentText.calendar.noTitle"), when, event.location].filter(Boolean).join(" · ");
}

function EventTitle({ t, event }: { t: T; event: CalendarEvent }) {
  const title = event.title ?? t("agentText.calendar.noTitle");
  return <>{event.url ? agentLink(event.url, title) : title}</>;
}

function PieceBox({ t, formats, piece, firstHour }: { t: T; formats: Formats; piece: Piece; firstHour: number }) {
  const top = minuteTop(piece.start, firstHour);
  const height = Math.max(14, minuteTop(piece.end, firstHour) - top - 2);
  const { event } = piece;
  return (
    <Tooltip text={summary(t, formats, event)}>
      <div
        className="absolute overflow-hidden rounded border-l-2 border-primary-500 bg-primary-100 px-1 text-[11px] leading-tight text-primary-950 dark:bg-primary-900/70 dark:text-primary-50"
        style={{
          top: top + 1,
          height,
          left: `calc(${(piece.lane / piece.of) * 100}% + 1px)`,
          width: `calc(${100 / piece.of}% - 2px)`,
        }}
      >
        <div className={height < 20 ? "truncate" : "line-clamp-2"}>
          <EventTitle t={t} event={event} />
        </div>
        {height >= 28 && (
          <div className="truncate text-[10px] opacity-75">
            {clock(formats, event.from)}
            {event.location && ` · ${event.location}`}
          </div>
        )}
      </div>
    </Tooltip>
  );
}

function Grid({ calendar }: { calendar: Calendar }) {
  const { t, i18n } = useTranslation();
  const formats = useFormats(i18n.language || "en");
  const { days, firstHour, lastHour } = calendar;
  const today = dayIndex(calendar.start, new Date());
  const columns = `3rem repeat(${days}, minmax(0, 1fr))`;
  const dayList = Array.from({ length: days }, (_, day) => day);
  const hours = Array.from({ length: lastHour - firstHour }, (_, i) => firstHour + i);
  const gridHeight = hours.length * kHourRowPx;
  const shade = (day: number) => (day === today ? "bg-primary-50 dark:bg-primary-950/40" : "");
  // A week wider than the space it has (a thread's side panel) scrolls sideways, by the keyboard too.
  const area = useRef<HTMLDivElement>(null);
  const scrolls = useOverflows(area, "x");
  return (
    <div
      ref={area}
      tabIndex={scrolls ? 0 : undefined}
      className="overflow-x-auto outline-none focus-key:ring-2 focus-key:ring-primary-500 focus-key:ring-inset"
    >
      <div style={{ minWidth: days > 3 ? 520 : undefined }}>
        <div className="grid border-b border-stone-200 dark:border-stone-700" style={{ gridTemplateColumns: columns }}>
          <div />
          {dayList.map((day) => {
            const date = dayDate(calendar.start, day);
            return (
              <div key={day} className={`py-1 text-center ${shade(day)}`}>
                <div className={`text-xs font-medium ${day === today ? "text-primary-700 dark:text-primary-300" : ""}`}>
                  {formats.weekday.format(date)}
                </div>
                <div className="text-[10px] text-ink-muted">{formats.monthDay.format(date)}</div>
              </div>
            );
          })}
        </div>
        {calendar.allDay.length > 0 && (
          <div className="grid border-b border-stone-200 dark:border-stone-700" style={{ gridTemplateColumns: columns }}>
            <div className="px-1 py-1 text-[10px] text-ink-muted">{t("agentText.calendar.allDay")}</div>
            <div className="relative flex flex-col gap-0.5 py-1" style={{ gridColumn: `2 / span ${days}` }}>
              {calendar.allDay.map((event, index) => {
                const from = Math.max(0, event.from) / kDayMinutes;
                const to = Math.min(days * kDayMinutes, event.to) / kDayMinutes;
                return (
                  <Tooltip key={index} text={summary(t, formats, event)}>
                    <div
                      className="truncate rounded bg-amber-100 px-1 text-[11px] text-amber-900 dark:bg-amber-900/60 dark:text-amber-100"
                      style={{ marginLeft: `${(from / days) * 100}%`, width: `${((to - from) / days) * 100}%` }}
                    >
                      <EventTitle t={t} event={event} />
                    </div>
                  </Tooltip>
                );
              })}
            </div>
          </div>
        )}
        <div className="grid" style={{ gridTemplateColumns: columns }}>
          <div className="relative" style={{ height: gridHeight }}>
            {hours.map((hour, i) => (
              <div key={hour} className="absolute right-1 text-[10px] leading-none text-ink-muted" style={{ top: i * kHourRowPx + 2 }}>
                {formats.hour.format(new Date(2000, 0, 1, hour))}
              </div>
            ))}
          </div>
          {dayList.map((day) => (
            <div
              key={day}
              className={`relative border-l border-stone-200 dark:border-stone-700 ${shade(day)}`}
              style={{ height: gridHeight }}
            >
              {hours.map((hour, i) => (
                <div
                  key={hour}
                  className="absolute inset-x-0 border-t border-stone-100 dark:border-stone-800"
                  style={{ top: i * kHourRowPx }}
                />
              ))}
              {calendar.pieces
                .filter((p) => p.day === day)
                .map((piece, index) => (
                  <PieceBox key={index} t={t} formats={formats} piece={piece} firstHour={firstHour} />
                ))}
            </div>
          ))}
        </div>
      </div>
    </div>
  );
}

export function CalendarBlock({ text }: { text: string }) {
  const { t } = useTranslation();
  const parsed = useMemo(() => parseCalendar(text), [text]);
  if (!parsed.ok) {
    return (
      <div data-track-private="">
        <BlockProblem titleKey="agentText.calendar.problem" problem={parsed.problem} text={text} />
      </div>
    );
  }
  const calendar = parsed.value;
  return (
    <div data-track-private="" className="overflow-hidden rounded-lg border border-stone-200 dark:border-stone-700">
      {calendar.title && (
        <div className="border-b border-stone-200 px-3 py-1.5 text-sm font-semibold dark:border-stone-700">{calendar.title}</div>
      )}
      <Grid calendar={calendar} />
      {(calendar.eventCount === 0 || calendar.url) && (
        <div className="flex items-center border-t border-stone-200 px-3 py-1.5 text-xs dark:border-stone-700">
          {calendar.eventCount === 0 && <span className="text-ink-muted">{t("agentText.calendar.nothing")}</span>}
          {calendar.url && <span className="ml-auto">{agentLink(calendar.url, t("agentText.calendar.open"))}</span>}
        </div>
      )}
    </div>
  );
}
