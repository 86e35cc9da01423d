// A hosted provider's card: whether a key is stored, and a form to save, replace or remove it. The key is
// never shown again: the field only ever holds a new one.
import { useState, type FormEvent } from "react";
import { deleteProvider, putProvider, type ProviderRow } from "../api/providers";
import { ErrorBox } from "../ui/ErrorBox";
import { track } from "../usage/usage";
import { CardFrame, ChangeNote, kInput, kPrimary, kSecondary, useCardAction } from "./providerParts";
import { keyPrefixHint } from "./providers";
import { useTranslation } from "../i18n";
import { useConfirm } from "../ui/useConfirm";

export function ProviderCard({ row, onRow }: { row: ProviderRow; onRow: (row: ProviderRow) => void }) {
  const { t } = useTranslation();
  const [key, setKey] = useState("");
  const { busy, problem, saved, setSaved, act } = useCardAction();
  const hint = row.configured
    ? t("settings.aiProviders.replacePlaceholder")
    : row.key_kind === "id_secret"
      ? t("settings.aiProviders.idSecretHint")
      : keyPrefixHint(row.key_prefix);
  const blank = key.trim() === "";

  const save = async (e: FormEvent) => {
    e.preventDefault();
    if (blank || busy) return;
    const replaced = row.configured;
    await act(
      async () => {
        onRow(await putProvider(row.provider, { api_key: key }));
        setKey("");
        setSaved(true);
        track("AI Provider Key Saved", { provider: row.provider, replaced });
      },
      () => track("AI Provider Key Save Failed", { provider: row.provider, replaced }),
    );
  };

  const { ask, dialog: confirmDialog } = useConfirm();
  const remove = async () => {
    const yes = await ask({
      title: t("common.confirm.removeKey"),
      text: t("settings.aiProviders.confirmRemoveKey", { provider: row.label }),
      confirm: t("common.confirm.remove"),
    });
    if (!yes) return;
    await act(
      async () => {
        onRow(await deleteProvider(row.provider));
        track("AI Provider Key Removed", { provider: row.provider });
      },
      () => track("AI Provider Key Remove Failed", { provider: row.provider }),
    );
  };

  return (
    <CardFrame title={row.label} on={row.configured} onText={t("settings.aiProviders.keySaved")}>
      {confirmDialog}
      {problem && <ErrorBox text={problem} />}
      <form onSubmit={save} className="flex flex-wrap items-center gap-2">
        <input
          type="password"
          aria-label={t("settings.aiProviders.keyAriaLabel", { provider: row.label })}
          className={`${kInput} min-w-0 flex-1 basis-[24rem]`}
          autoComplete="off"
          spellCheck={false}
          disabled={busy}
          placeholder={hint}
          value={key}
          onChange={(e) => {
            setKey(e.target.value);
            setSaved(false);
          }}
        />
        <button type="submit" className={kPrimary} disabled={busy || blank} data-track-label={`Save ${row.label} key`}>
          {t(row.configured ? "settings.aiProviders.replace" : "settings.aiProviders.save")}
        </button>
        {row.configured && (
          <button type="button" className={kSecondary} disabled={busy} onClick={remove} data-track-label={`Remove ${row.label} key`}>
            {t("settings.aiProviders.remove")}
          </button>
        )}
      </form>
      <ChangeNote row={row} saved={saved} savedText={t("settings.aiProviders.savedEncrypted")} noneText={t("settings.aiProviders.noKey")} />
    </CardFrame>
  );
}
