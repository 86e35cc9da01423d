// The wait for a browser's extension to connect once its probe is installed and paired.
import { getProbeStatus, type BrowserKind, type ProbeStatus } from "../api/probe";

export const kProbePollMs = 2000;

// The extension can only connect once the probe is registered with the browser and paired with this app.
export function isReadyToConnect(status: ProbeStatus): boolean {
  return status.installed === true && status.paired === true;
}

// Reads the browser's probe status at once and then every 2 s, handing each answer to `onStatus`. The first
// answer that is connected and names a machine also goes to `onConnected` and ends the wait. A failed read
// is ignored, and a tick that finds the previous read still unanswered is skipped: a request through the shell
// has no time-out, so a stuck one must not pile up more. Answers the function that stops the wait; nothing
// is handed on after it.
export function waitForConnection(
  browser: BrowserKind,
  onStatus: (status: ProbeStatus) => void,
  onConnected: (machine: string) => void,
): () => void {
  let stopped = false;
  let asking = false;
  const stop = () => {
    stopped = true;
    window.clearInterval(timer);
  };
  const read = () => {
    if (asking || stopped) return;
    asking = true;
    getProbeStatus(browser)
      .then(
        (status) => {
          if (stopped) return;
          onStatus(status);
          if (status.connected === true && status.machine) {
            stop();
            onConnected(status.machine);
          }
        },
        () => undefined,
      )
      .finally(() => {
        asking = false;
      });
  };
  const timer = window.setInterval(read, kProbePollMs);
  read();
  return stop;
}
