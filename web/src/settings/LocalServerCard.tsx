// The local model server: any OpenAI-compatible server on this machine or network, reached at an address
// and, rarely, with a key. The address can be tested before it is saved.
import { useState, type FormEvent } from "react";
import { Trans } from "react-i18next";
import { deleteProvider, putProvider, testProvider, type ProviderBody, type ProviderRow, type ProviderTest } from "../api/providers";
import { ErrorBox } from "../ui/ErrorBox";
import { track } from "../usage/usage";
import { CardFrame, ChangeNote, kInput, kNote, kPrimary, kSecondary, kSmallSecondary, TestLine, useCardAction } from "./providerParts";
import { keyPrefixHint, kLocalPresets } from "./providers";
import { useTranslation } from "../i18n";
import { useConfirm } from "../ui/useConfirm";

export function LocalServerCard({ row, onRow }: { row: ProviderRow; onRow: (row: ProviderRow) => void }) {
  const { t } = useTranslation();
  const [address, setAddress] = useState(row.base_url ?? "");
  const [key, setKey] = useState("");
  const { busy, problem, saved, setSaved, act } = useCardAction();
  const [answer, setAnswer] = useState<ProviderTest>();
  const blank = address.trim() === "";
  // The key goes along only when one is typed (blanks are none): the backend keeps the stored key otherwise.
  const body = (): ProviderBody => (key.trim() === "" ? { base_url: address } : { base_url: address, api_key: key });

  const test = () => {
    setAnswer(undefined);
    void act(async () => {
      const found = await testProvider(row.provider, body());
      setAnswer(found);
      track("Local Provider Tested", { ok: found.ok, models: found.models.length });
    });
  };

  const save = (e: FormEvent) => {
    e.preventDefault();
    if (blank || busy) return;
    const replaced = row.configured;
    void act(
      async () => {
        onRow(await putProvider(row.provider, body()));
        setKey("");
        setSaved(true);
        track("AI Provider Key Saved", { provider: row.provider, replaced });
      },
      () => track("AI Provider Key Save Failed", { provider: row.provider, replaced }),
    );
  };

  const clearKey = () => void act(async () => onRow(await putProvider(row.provider, { base_url: address, api_key: "" })));

  const { ask, dialog: confirmDialog } = useConfirm();
  const disconnect = async () => {
    const yes = await ask({
      title: t("common.confirm.disconnectLocal"),
      text: t("settings.aiProviders.local.confirmDisconnect"),
      confirm: t("common.confirm.disconnect"),
    });
    if (!yes) return;
    void act(
      async () => {
        onRow(await deleteProvider(row.provider));
        setAddress("");
        setAnswer(undefined);
        track("AI Provider Key Removed", { provider: row.provider });
      },
      () => track("AI Provider Key Remove Failed", { provider: row.provider }),
    );
  };

  return (
    <CardFrame title={t("settings.aiProviders.local.title")} on={row.configured} onText={t("settings.aiProviders.local.connected")}>
      {confirmDialog}
      <p className={kNote}>
        <Trans
          i18nKey="settings.aiProviders.local.intro"
          values={{ modelA: "qwen3", modelB: "llama3.1" }}
          components={{ mono: <span className="font-mono" /> }}
        />
      </p>
      {problem && <ErrorBox text={problem} />}
      <form onSubmit={save} className="flex flex-col gap-2">
        <div className="flex flex-wrap items-center gap-2">
          <span className={kNote}>{t("settings.aiProviders.local.server")}</span>
          {kLocalPresets.map((preset) => (
            <button
              key={preset.name}
              type="button"
              className={kSmallSecondary}
              disabled={busy}
              onClick={() => {
                setAddress(preset.url);
                setAnswer(undefined);
              }}
            >
              {preset.name}
            </button>
          ))}
        </div>
        <input
          type="text"
          aria-label={t("settings.aiProviders.local.addressLabel")}
          className={kInput}
          spellCheck={false}
          autoComplete="off"
          disabled={busy}
          placeholder={kLocalPresets[0].url}
          value={address}
          onChange={(e) => {
            setAddress(e.target.value);
            setAnswer(undefined);
            setSaved(false);
          }}
        />
        <input
          type="password"
          aria-label={t("settings.aiProviders.local.keyLabel")}
          className={kInput}
          autoComplete="off"
          spellCheck={false}
          disabled={busy}
          placeholder={
            row.has_key
              ? t("settings.aiProviders.local.keyHintSaved")
              : row.key_kind === "optional"
                ? t("settings.aiProviders.local.keyHintOptional")
                : keyPrefixHint(row.key_prefix)
          }
          value={key}
          onChange={(e) => {
            setKey(e.target.value);
            setSaved(false);
          }}
        />
        <div className="flex flex-wrap gap-2">
          {row.model_listing === "server" && (
            <button type="button" className={kSecondary} disabled={busy || blank} onClick={test} data-track-label="Test local model server">
              {t("settings.aiProviders.local.test")}
            </button>
          )}
          <button type="submit" className={kPrimary} disabled={busy || blank} data-track-label="Save local model server">
            {t(row.configured ? "settings.aiProviders.local.update" : "settings.aiProviders.save")}
          </button>
          {row.has_key && row.key_kind === "optional" && (
            <button
              type="button"
              className={kSecondary}
              disabled={busy || blank}
              onClick={clearKey}
              data-track-label="Clear local model server key"
            >
              {t("settings.aiProviders.local.clearKey")}
            </button>
          )}
          {row.configured && (
            <button
              type="button"
              className={kSecondary}
              disabled={busy}
              onClick={() => void disconnect()}
              data-track-label="Remove local model server"
            >
              {t("settings.aiProviders.local.disconnect")}
            </button>
          )}
        </div>
      </form>
      {answer && <TestLine answer={answer} noModels={t("settings.aiProviders.local.noModels", { command: "ollama pull qwen3" })} />}
      <ChangeNote
        row={row}
        saved={saved}
        savedText={t("settings.aiProviders.local.saved")}
        noneText={t("settings.aiProviders.local.notConnected")}
      />
    </CardFrame>
  );
}
