// Alibaba Cloud Model Studio: a key works only in the region it was created in, and outside the US the
// service's address holds the person's workspace id. The card builds the address from the region and the
// workspace, or takes one as typed.
import { useState, type FormEvent } from "react";
import { deleteProvider, putProvider, testProvider, type ProviderBody, type ProviderRow, type ProviderTest } from "../api/providers";
import { ErrorBox } from "../ui/ErrorBox";
import { track } from "../usage/usage";
import { CardFrame, ChangeNote, kInput, kNote, kSelect, kPrimary, kSecondary, TestLine, useCardAction } from "./providerParts";
import {
  alibabaAddress,
  kAlibabaExample,
  kAlibabaRegions,
  keyPrefixHint,
  needsWorkspace,
  readAlibabaAddress,
  validWorkspace,
  type AlibabaFields,
  type AlibabaRegion,
} from "./providers";
import { useTranslation } from "../i18n";
import { useConfirm } from "../ui/useConfirm";

export function AlibabaCard({ row, onRow }: { row: ProviderRow; onRow: (row: ProviderRow) => void }) {
  const { t } = useTranslation();
  const [fields, setFields] = useState<AlibabaFields>(() => readAlibabaAddress(row.base_url));
  const [key, setKey] = useState("");
  const { busy, problem, saved, setSaved, act } = useCardAction();
  const [answer, setAnswer] = useState<ProviderTest>();
  const address = alibabaAddress(fields);
  const canAct = address !== undefined && (row.has_key || key.trim() !== "");
  const workspaceInvalid = fields.workspace.trim() !== "" && !validWorkspace(fields.workspace);
  const region = fields.region;
  const body = (): ProviderBody => (key.trim() === "" ? { base_url: address } : { base_url: address, api_key: key });

  const edit = (change: Partial<AlibabaFields>) => {
    setFields((now) => ({ ...now, ...change }));
    setSaved(false);
  };

  const test = () => {
    if (!canAct || busy) return;
    setAnswer(undefined);
    void act(async () => {
      const found = await testProvider(row.provider, body());
      setAnswer(found);
      track("Alibaba Provider Tested", { ok: found.ok, models: found.models.length, region });
    });
  };

  const save = (e: FormEvent) => {
    e.preventDefault();
    if (!canAct || busy) return;
    const replaced = row.configured;
    void act(
      async () => {
        onRow(await putProvider(row.provider, body()));
        setKey("");
        setSaved(true);
        track("AI Provider Key Saved", { provider: row.provider, replaced, region });
      },
      () => track("AI Provider Key Save Failed", { provider: row.provider, replaced, region }),
    );
  };

  const { ask, dialog: confirmDialog } = useConfirm();
  const disconnect = async () => {
    const yes = await ask({
      title: t("common.confirm.removeAlibaba"),
      text: t("settings.aiProviders.alibaba.confirmDisconnect"),
      confirm: t("common.confirm.remove"),
    });
    if (!yes) return;
    void act(
      async () => {
        onRow(await deleteProvider(row.provider));
        setAnswer(undefined);
        track("AI Provider Key Removed", { provider: row.provider });
      },
      () => track("AI Provider Key Remove Failed", { provider: row.provider }),
    );
  };

  return (
    <CardFrame title={t("settings.aiProviders.alibaba.title")} on={row.configured} onText={t("settings.aiProviders.keySaved")}>
      {confirmDialog}
      <p className={kNote}>{t("settings.aiProviders.alibaba.intro")}</p>
      {problem && <ErrorBox text={problem} />}
      <form onSubmit={save} className="flex flex-col gap-2">
        <div className="flex flex-wrap gap-2">
          <select
            aria-label={t("settings.aiProviders.alibaba.regionLabel")}
            data-track-label="Alibaba region"
            className={kSelect}
            disabled={busy}
            value={region}
            onChange={(e) => {
              edit({ region: e.target.value as AlibabaRegion });
              setAnswer(undefined);
            }}
          >
            {kAlibabaRegions.map((id) => (
              <option key={id} value={id}>
                {t(`settings.aiProviders.alibaba.regions.${id}`)}
              </option>
            ))}
          </select>
          {needsWorkspace(region) && (
            <input
              type="text"
              data-track-private=""
              aria-label={t("settings.aiProviders.alibaba.workspaceLabel")}
              aria-invalid={workspaceInvalid}
              className={`${kInput} min-w-0 flex-1`}
              spellCheck={false}
              autoComplete="off"
              disabled={busy}
              placeholder={t("settings.aiProviders.alibaba.workspaceHint")}
              value={fields.workspace}
              onChange={(e) => edit({ workspace: e.target.value })}
            />
          )}
          {region === "other" && (
            <input
              type="text"
              data-track-private=""
              aria-label={t("settings.aiProviders.alibaba.addressLabel")}
              className={`${kInput} min-w-0 flex-1`}
              spellCheck={false}
              autoComplete="off"
              disabled={busy}
              placeholder={kAlibabaExample}
              value={fields.other}
              onChange={(e) => edit({ other: e.target.value })}
            />
          )}
        </div>
        {needsWorkspace(region) && <p className={kNote}>{t("settings.aiProviders.alibaba.workspaceHelp")}</p>}
        {address && (
          <p data-track-private="" className="break-all font-mono text-xs text-stone-600 dark:text-stone-300">
            {address}
          </p>
        )}
        <input
          type="password"
          aria-label={t("settings.aiProviders.alibaba.keyLabel")}
          className={kInput}
          autoComplete="off"
          spellCheck={false}
          disabled={busy}
          placeholder={row.has_key ? t("settings.aiProviders.alibaba.keyHintSaved") : keyPrefixHint(row.key_prefix)}
          value={key}
          onChange={(e) => {
            setKey(e.target.value);
            setSaved(false);
          }}
        />
        <div className="flex flex-wrap gap-2">
          {row.model_listing === "server" && (
            <button type="button" className={kSecondary} disabled={busy || !canAct} onClick={test} data-track-label="Test Alibaba Cloud">
              {t("settings.aiProviders.local.test")}
            </button>
          )}
          <button type="submit" className={kPrimary} disabled={busy || !canAct} data-track-label="Save Alibaba Cloud">
            {t(row.configured ? "settings.aiProviders.local.update" : "settings.aiProviders.save")}
          </button>
          {row.configured && (
            <button
              type="button"
              className={kSecondary}
              disabled={busy}
              onClick={() => void disconnect()}
              data-track-label="Remove Alibaba Cloud"
            >
              {t("settings.aiProviders.local.disconnect")}
            </button>
          )}
        </div>
      </form>
      {answer && <TestLine answer={answer} noModels={t("settings.aiProviders.alibaba.noModels")} />}
      <ChangeNote
        row={row}
        saved={saved}
        savedText={t("settings.aiProviders.alibaba.savedNote")}
        noneText={t("settings.aiProviders.alibaba.notConnected")}
      />
    </CardFrame>
  );
}
