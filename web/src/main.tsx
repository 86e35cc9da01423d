import { firstLoads } from "./frame/firstLoads";
import "./style.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import { SignInGate } from "./account/SignInGate";
import { AppFrame } from "./frame/AppFrame";
import { logFollowId } from "./frame/route";
import { ToastArea } from "./frame/toasts";
import { i18n, initLanguage } from "./i18n";
import { LogWindow } from "./logs/LogWindow";
import { startTheme } from "./platform/theme";

initLanguage();
startTheme();

const followId = logFollowId(window.location.hash);
// The first drawing waits for the first screen's answers, so that it draws the screen they make at once
// instead of the account check, then the frame, then the conversation, each laid out in turn; answers
// slower than `kFirstDrawWaitMs` find the account check drawn, as before.
const kFirstDrawWaitMs = 250;
const root = createRoot(document.getElementById("root") as HTMLElement);
const draw = () =>
  root.render(
    <StrictMode>
      <I18nextProvider i18n={i18n}>
        {followId !== undefined ? (
          // The container log window shows no gate, rail or toasts.
          <LogWindow followId={followId} />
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
void Promise.race([firstLoads, new Promise((resolve) => setTimeout(resolve, kFirstDrawWaitMs))]).then(draw);
