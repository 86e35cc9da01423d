import { useVirtualizer } from "@tanstack/react-virtual";
import { memo, useEffect, useImperativeHandle, useLayoutEffect, useMemo, useRef, type ReactNode, type Ref, type RefObject } from "react";
import { RunEntry, type RunEntryShared } from "./RunEntry";
import { keptItems, runItems, type RunItem } from "./runs";
import type { PageMessage } from "./transcript";
import { useTranslation } from "../i18n";
import { aroundFocus, drawnIndices, useFocusedKey, useOverscanAfterPaint } from "../ui/windowing";

// A run's height in pixels until it is drawn and measured. A guess above the truth leaves out of the first
// drawing runs that the view turns out to need, and each is then drawn in a drawing of its own before the
// first paint; so the guesses lean low: the person's run, mostly one line, at its one-line height, and the
// tail, mostly empty, at nothing.
const kAgentEstimate = 120;
const kPersonEstimate = 60;
const kOverscan = 6; // runs drawn beyond each edge of the view, so that a short scroll or Tab finds them drawn
const kPadding = 8; // space above the first run and below the tail
const kTailKey = "\u0000tail"; // no run's key: those are message ids or start with "run-"

export interface TranscriptHandle {
  toNewest(): void; // scrolls to the end, and keeps it there while the runs near it are measured
}

export interface TranscriptProps extends RunEntryShared {
  messages: PageMessage[]; // the displayed messages
  all: PageMessage[]; // the whole transcript, for reply counts
  tail: ReactNode; // drawn after the last run: notices, the thinking indicator, the end mark
  ref?: Ref<TranscriptHandle>;
}

const kEndSlack = 2; // px from the end that still count as at the end

// A view at its end stays there when it grows or shrinks: a banner that comes or goes over the transcript
// (the update notice, which arrives after the conversation was opened at its end) would otherwise leave the
// newest message under the message box. A view scrolled away from the end is left where it is.
function useEndKeptOnResize(scroller: RefObject<HTMLDivElement | null>) {
  useEffect(() => {
    const view = scroller.current;
    if (!view || typeof ResizeObserver === "undefined") return;
    const atEnd = () => view.scrollHeight - view.scrollTop - view.clientHeight <= kEndSlack;
    let wasAtEnd = atEnd();
    let height = view.clientHeight;
    const onScroll = () => void (wasAtEnd = atEnd());
    const observer = new ResizeObserver(() => {
      if (view.clientHeight !== height && wasAtEnd) view.scrollTop = view.scrollHeight;
      height = view.clientHeight;
      wasAtEnd = atEnd();
    });
    view.addEventListener("scroll", onScroll, { passive: true });
    observer.observe(view);
    return () => {
      view.removeEventListener("scroll", onScroll);
      observer.disconnect();
    };
  }, [scroller]);
}

// The main transcript as a windowed list: only the runs in and near the view are drawn, so a long
// conversation opens as fast as a short one, and more runs are drawn as the person scrolls. Runs take
// their measured height once drawn; one that grows or shrinks above the view moves the view with it, so
// what the person reads stays in place; so do runs added above the view. The tail is always drawn, and so
// is the run holding the keyboard focus. It draws again only when its props change: not on each key pressed
// in the composer.
export const Transcript = memo(function Transcript({ messages, all, tail, ref, ...shared }: TranscriptProps) {
  const { i18n } = useTranslation();
  const scroller = useRef<HTMLDivElement>(null);
  const { own } = shared;
  // The items of runs that did not change stay the objects drawn before, so that those runs are not drawn again.
  const drawnItems = useRef<readonly RunItem[]>([]);
  const items = useMemo(
    () => keptItems(drawnItems.current, runItems(messages, all, own, new Date(), i18n.language)),
    [messages, all, own, i18n.language],
  );
  useLayoutEffect(() => {
    drawnItems.current = items;
  }, [items]);
  const count = items.length + 1;
  const overscan = useOverscanAfterPaint(kOverscan);
  const focused = useFocusedKey(scroller);
  const focusedIndex = useMemo(
    () => (focused === undefined ? undefined : items.findIndex((item) => item.key === focused)),
    [items, focused],
  );
  const virtualizer = useVirtualizer({
    count,
    getScrollElement: () => scroller.current,
    estimateSize: (index) => {
      const item = items[index];
      if (!item) return 0;
      return item.run.author === "you" ? kPersonEstimate : kAgentEstimate;
    },
    overscan,
    paddingStart: kPadding,
    paddingEnd: kPadding,
    getItemKey: (index) => items[index]?.key ?? kTailKey,
    rangeExtractor: (range) => drawnIndices(range, [...aroundFocus(focusedIndex), range.count - 1]),
    // A conversation opens at its newest message: the first drawing is already of the runs there. An
    // offset at or past the end is taken as the end.
    initialOffset: () => count * kAgentEstimate,
    // Runs that come in above the view (the older part of a long conversation, loaded after its newest)
    // leave the run at the top of the view where it is, in the drawing that adds them.
    anchorTo: "end",
  });
  useImperativeHandle(ref, () => ({ toNewest: () => virtualizer.scrollToEnd() }), [virtualizer]);
  // Until the first frame is painted, each drawing leaves the view at the end: the runs' measured heights
  // grow the list after it was scrolled there, and the scroll command that follows it lands only in the
  // next frame, after the range for the old place was drawn; the first frame would show a gap where the
  // newest runs belong.
  useLayoutEffect(() => {
    if (overscan !== 0) return;
    const view = scroller.current;
    if (view) view.scrollTop = view.scrollHeight;
  });

  useEndKeptOnResize(scroller);

  return (
    <div ref={scroller} data-track-private className="min-h-0 flex-1 overflow-y-auto">
      <div className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((row) => {
          const item = items[row.index];
          return (
            <div
              key={row.key}
              ref={virtualizer.measureElement}
              data-index={row.index}
              data-key={row.key}
              className="absolute left-0 flow-root w-full"
              style={{ top: row.start }}
            >
              {item ? <RunEntry item={item} {...shared} /> : tail}
            </div>
          );
        })}
      </div>
    </div>
  );
});
