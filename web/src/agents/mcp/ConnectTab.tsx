// The "Connect AI app" tab of an agent's settings: lets AI apps use the agent's browser tools through the
// cloud relay or the local MCP server, and shows the agent's addresses. The settings are shared by every
// agent and each change is saved at once.
import { useEffect, useId, useState, type KeyboardEvent } from "react";
import { accountStore } from "../../account/accountStore";
import { getMcpLocal, getMcpSettings, putMcpSetting } from "../../api/mcp";
import { ErrorBox } from "../../ui/ErrorBox";
import { createStore, useStore } from "../../platform/store";
import { claudeCommand, cloudAddress, digitsOnly, localAddress, localTexts } from "./connect";
import { ConnectModel, type ConnectDeps, type ConnectState } from "./connectModel";
import { CopyField } from "./CopyField";
import { SwitchRow } from "../../ui/SwitchRow";
import { useTranslation } from "../../i18n";

const kDeps: ConnectDeps = {
  getSettings: getMcpSettings,
  putSetting: putMcpSetting,
  getLocal: getMcpLocal,
  refreshAccount: () => void accountStore.refresh(),
  setTimeout: (run, ms) => window.setTimeout(run, ms),
  clearTimeout: (handle) => window.clearTimeout(handle as number),
  setInterval: (run, ms) => window.setInterval(run, ms),
  clearInterval: (handle) => window.clearInterval(handle as number),
};

const kNotStarted = createStore<ConnectState>({ busy: false });

const kAmber = "text-amber-700 dark:text-amber-400";
const kBox = "flex flex-col gap-3 rounded-lg border border-stone-200 p-3 dark:border-stone-700";
const kField = "rounded-md border border-stone-300 bg-white px-2 py-1 text-sm disabled:opacity-50 dark:border-stone-600 dark:bg-stone-900";

function SignInLink({ trackLabel }: { trackLabel: string }) {
  const { t } = useTranslation();
  return (
    <a href="#/profile" data-track-label={trackLabel} className="mt-1 block text-xs text-primary-600 underline dark:text-primary-400">
      {t("agents.mcp.signIn")}
    </a>
  );
}

const onEnter = (commit: () => void) => (e: KeyboardEvent<HTMLInputElement>) => {
  if (e.key === "Enter") {
    e.preventDefault();
    commit();
  }
};

export function ConnectTab({ agent }: { agent: string }) {
  const { t } = useTranslation();
  // Made in the effect, so that a mount that is undone and redone starts a fresh model.
  const [model, setModel] = useState<ConnectModel>();
  useEffect(() => {
    const made = new ConnectModel(kDeps);
    setModel(made);
    void made.start();
    return () => made.stop();
  }, []);
  const { settings, busy, error, local } = useStore(model?.store ?? kNotStarted);
  const account = useStore(accountStore.store).status;
  const signedIn = account?.signed_in === true;

  const [portText, setPortText] = useState("");
  const [portWrong, setPortWrong] = useState(false);
  const [forwardText, setForwardText] = useState("");
  useEffect(() => {
    if (!settings) return;
    setPortText(String(settings.port));
    setPortWrong(false);
    setForwardText(settings.forward);
  }, [settings]);
  const portId = useId();
  const portProblemId = useId();
  const forwardId = useId();

  const loaded = settings !== undefined;
  const forward = settings?.forward ?? "";
  const texts = localTexts(forward, settings?.auth ?? true, signedIn);
  const address = localAddress(local?.base, agent);
  const save = model ? model.save.bind(model) : () => undefined;
  const commitPort = () => {
    if (model && !busy) setPortWrong(!model.savePort(portText));
  };
  const commitForward = () => {
    if (!busy) model?.saveForward(forwardText);
  };

  return (
    <div className="flex flex-col gap-3">
      <p className="text-sm text-stone-600 dark:text-stone-300">{t("agents.mcp.intro")}</p>
      {error && <ErrorBox text={error} />}

      <SwitchRow
        title={t("agents.mcp.relay.title")}
        trackLabel="MCP through Quorvia Cloud"
        checked={settings?.relay === true}
        disabled={!loaded || busy || (!signedIn && !settings.relay)}
        onChange={(on) => void save({ mcp_relay_enabled: on })}
        help={
          <>
            <p>{t("agents.mcp.relay.help")}</p>
            <p>{t("agents.mcp.relay.howTo")}</p>
            <p className={kAmber}>{t("agents.mcp.relay.warning")}</p>
          </>
        }
      >
        {account !== undefined && !signedIn && <SignInLink trackLabel="MCP sign in" />}
      </SwitchRow>

      {settings?.relay && account !== undefined && (
        <div className={kBox}>
          <CopyField
            label={t("agents.mcp.relay.address")}
            value={cloudAddress(account.mcp_url, agent)}
            trackLabel="Copy MCP cloud address"
          />
          <p className="text-xs text-ink-muted">
            {account.mcp_connected === true ? t("agents.mcp.relay.ready") : t("agents.mcp.relay.connecting")}
          </p>
        </div>
      )}

      <SwitchRow
        title={t("agents.mcp.local.title")}
        trackLabel="MCP on this computer"
        checked={settings?.local === true}
        disabled={!loaded || busy}
        onChange={(on) => void save({ mcp_local_enabled: on })}
        help={
          <>
            <p>{t("agents.mcp.local.help")}</p>
            <p>{t(`agents.mcp.local.${texts.add}`)}</p>
            <p>{t("agents.mcp.local.forwardHint", { local: local?.local || `http://127.0.0.1:${portText}` })}</p>
            <p>{t("agents.mcp.local.sameForAll")}</p>
            <p className={kAmber}>{t(`agents.mcp.local.${texts.reach}`, { domain: forward })}</p>
          </>
        }
      >
        {account !== undefined && texts.signInLink && <SignInLink trackLabel="MCP local sign in" />}
      </SwitchRow>

      {settings?.local && (
        <div className={kBox}>
          <SwitchRow
            title={t("agents.mcp.auth.title")}
            trackLabel="MCP local sign-in"
            checked={settings.auth}
            disabled={busy}
            onChange={(on) => void save({ mcp_local_auth: on })}
            help={
              <>
                <p>{t("agents.mcp.auth.help")}</p>
                <p className={kAmber}>{t("agents.mcp.auth.warning")}</p>
              </>
            }
          >
            {!settings.auth && <p className={`mt-1 text-xs ${kAmber}`}>{t(`agents.mcp.auth.${texts.authOff}`, { domain: forward })}</p>}
          </SwitchRow>

          <div className="flex flex-wrap items-start gap-3">
            <div className="flex flex-col gap-1">
              <label htmlFor={portId} className="text-xs text-ink-muted">
                {t("agents.mcp.port.label")}
              </label>
              <input
                id={portId}
                value={portText}
                inputMode="numeric"
                autoComplete="off"
                disabled={busy}
                aria-invalid={portWrong}
                aria-describedby={portWrong ? portProblemId : undefined}
                onChange={(e) => {
                  setPortText(digitsOnly(e.target.value));
                  setPortWrong(false);
                }}
                onBlur={commitPort}
                onKeyDown={onEnter(commitPort)}
                className={`w-[8rem] font-mono ${kField}`}
              />
            </div>
            <div className="flex min-w-[12rem] flex-1 flex-col gap-1" data-track-private="">
              <label htmlFor={forwardId} className="text-xs text-ink-muted">
                {t("agents.mcp.forward.label")}
              </label>
              <input
                id={forwardId}
                value={forwardText}
                placeholder={t("agents.mcp.forward.placeholder")}
                spellCheck={false}
                autoComplete="off"
                autoCapitalize="off"
                disabled={busy}
                onChange={(e) => setForwardText(e.target.value)}
                onBlur={commitForward}
                onKeyDown={onEnter(commitForward)}
                className={kField}
              />
            </div>
          </div>
          {portWrong && (
            <p id={portProblemId} role="alert" className="text-xs text-red-700 dark:text-red-400">
              {t("agents.mcp.port.invalid")}
            </p>
          )}

          {local?.error ? (
            <ErrorBox text={local.error} />
          ) : address !== undefined ? (
            <>
              <CopyField label={t("agents.mcp.local.address")} value={address} trackLabel="Copy MCP address" />
              <CopyField label={t("agents.mcp.local.command")} value={claudeCommand(agent, address)} trackLabel="Copy MCP command" />
              <p className="text-xs text-ink-muted">{t(`agents.mcp.local.${texts.ready}`)}</p>
            </>
          ) : (
            <p className="text-xs text-ink-muted">{t("agents.mcp.local.starting")}</p>
          )}
        </div>
      )}
    </div>
  );
}
