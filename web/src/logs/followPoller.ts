// The poll behind a log window: one request at a time, the next one a second after the previous answer,
// until the follow is no longer live. Each request asks for the lines after the last `next`, so no line
// comes twice and none is skipped.
import { errorText, NotFoundError } from "../api/client";
import type { FollowAnswer } from "../api/follows";
import { stillPolling, type LogEvent } from "./logView";

export const kPollGapMs = 1000;

export interface PollerDeps {
  get: (after: number) => Promise<FollowAnswer>;
  emit: (event: LogEvent) => void;
  setTimeout: (run: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
}

export class FollowPoller {
  private after = 0;
  private timer: unknown;
  private inFlight = false;
  private again = false;
  private finished = false;

  constructor(private readonly deps: PollerDeps) {}

  // Polls at once; a request already on its way is followed at once by another.
  now(): void {
    if (this.finished) return;
    if (this.inFlight) {
      this.again = true;
      return;
    }
    this.deps.clearTimeout(this.timer);
    this.timer = undefined;
    void this.poll();
  }

  // Ends polling for good; an answer still on its way is dropped.
  close(): void {
    this.finished = true;
    this.deps.clearTimeout(this.timer);
    this.timer = undefined;
  }

  private async poll(): Promise<void> {
    this.inFlight = true;
    let goOn = true;
    try {
      const answer = await this.deps.get(this.after);
      if (this.finished) return;
      if (typeof answer.next === "number") this.after = answer.next;
      this.deps.emit({ type: "answer", answer });
      goOn = stillPolling(answer.state);
    } catch (error) {
      if (this.finished) return;
      if (error instanceof NotFoundError) {
        this.deps.emit({ type: "gone" });
        goOn = false;
      } else {
        this.deps.emit({ type: "failed", message: errorText(error) });
      }
    } finally {
      this.inFlight = false;
    }
    if (!goOn) {
      this.close();
      return;
    }
    if (this.again) {
      this.again = false;
      void this.poll();
    } else {
      this.timer = this.deps.setTimeout(() => this.now(), kPollGapMs);
    }
  }
}
