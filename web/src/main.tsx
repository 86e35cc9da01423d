import "./style.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import { SignInGate } from "./account/SignInGate";
import { AppFrame } from "./app/AppFrame";
import { logFollowId } from "./platform/route";
import { startFirstLoads } from "./app/startup";
import { ToastArea } from "./ui/toasts";
import { i18n, initLanguage } from "./i18n";
import { LogWindow } from "./logs/LogWindow";
import { FirstDrawn } from "./ui/FirstDrawn";
import { startTheme } from "./platform/theme";
import { startInputMarks } from "./ui/keyboardFocus";

initLanguage();
startTheme();
startInputMarks();

const followId = logFollowId(window.location.hash);
if (followId === undefined) startFirstLoads(window.location.hash);
const root = createRoot(document.getElementById("root") as HTMLElement);
root.render(
  <StrictMode>
    <I18nextProvider i18n={i18n}>
      {followId !== undefined ? (
        // The container log window shows no gate, rail or toasts.
        <>
          <FirstDrawn />
          <LogWindow followId={followId} />
        </>
      ) : (
        <>
          <SignInGate>
            <AppFrame />
          </SignInGate>
          <ToastArea />
        </>
      )}
    </I18nextProvider>
  </StrictMode>,
);
