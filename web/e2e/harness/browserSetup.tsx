// The browser set-up dialog on the harness page, opened as the agent panel's browser choice opens it: with
// the browser's status as the backend answers it. The browser tests serve this page with /api/ passed on to
// a real backend. Drawn only when the page's `only` names "browser-setup"; each machine handed to `onDone`
// is recorded in `window.__setupDone`.
import { useState } from "react";
import { createRoot } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import { getProbeStatus, type ProbeStatus } from "../../src/api/probe";
import { BrowserSetupDialog } from "../../src/browserSetup/BrowserSetupDialog";
import { i18n } from "../../src/i18n";

type SetupWindow = Window & { __setupDone: string[] };

function BrowserSetupHarness() {
  const [status, setStatus] = useState<ProbeStatus>();
  const [machine, setMachine] = useState<string>();
  const done = (name: string) => {
    (window as unknown as SetupWindow).__setupDone.push(name);
    setStatus(undefined);
    setMachine(name);
  };
  return (
    <div className="flex items-center gap-3 p-6">
      <button onClick={() => void getProbeStatus("chrome").then(setStatus)}>Chrome on this computer…</button>
      {machine && <span data-testid="chosen">{machine}</span>}
      {status && <BrowserSetupDialog status={status} onDone={done} onCancel={() => setStatus(undefined)} />}
    </div>
  );
}

const only = new URLSearchParams(window.location.search).get("only") ?? "";
if (only.split(",").includes("browser-setup")) {
  (window as unknown as SetupWindow).__setupDone = [];
  // After the harness's own script has set the language up.
  document.addEventListener("DOMContentLoaded", () => {
    const box = document.createElement("div");
    document.body.append(box);
    createRoot(box).render(
      <I18nextProvider i18n={i18n}>
        <BrowserSetupHarness />
      </I18nextProvider>,
    );
  });
}
