// The AI Providers tab: one card per model provider this computer can use, in two columns: the widely used
// providers, then the others with the person's regional ones first.
import { useCallback, useEffect, useMemo, useState } from "react";
import { errorText } from "../api/client";
import { getProviders, type ProviderRow } from "../api/providers";
import { ErrorBox } from "../ui/ErrorBox";
import { Icon } from "../ui/icons";
import { kAiProvidersChanged } from "../platform/constants";
import { AlibabaCard } from "./AlibabaCard";
import { LocalServerCard } from "./LocalServerCard";
import { ProviderCard } from "./ProviderCard";
import { kNote } from "./providerParts";
import { browserRegion, cardColumns } from "./providers";
import { useTranslation } from "../i18n";

// A provider's card follows where its server address comes from: the vendor's own, one the person types, or
// one built from a region.
const kCards = { fixed: ProviderCard, typed: LocalServerCard, region: AlibabaCard } as const;

export function ProvidersTab() {
  const { t } = useTranslation();
  const [rows, setRows] = useState<ProviderRow[]>();
  const [error, setError] = useState<string>();
  const region = useMemo(browserRegion, []);

  useEffect(() => {
    let live = true;
    getProviders().then(
      (answer) => live && setRows(answer.rows ?? []),
      (failure) => live && setError(errorText(failure)),
    );
    return () => {
      live = false;
    };
  }, []);

  // A card's new row replaces only that provider's; the model choosers reload.
  const onRow = useCallback((row: ProviderRow) => {
    setRows((now) => now?.map((r) => (r.provider === row.provider ? row : r)));
    window.dispatchEvent(new Event(kAiProvidersChanged));
  }, []);

  const card = (row: ProviderRow) => {
    const Card = kCards[row.address_kind] ?? ProviderCard;
    return <Card key={row.provider} row={row} onRow={onRow} />;
  };
  const [first, second] = rows ? cardColumns(rows, region) : [[], []];

  return (
    <div className="flex flex-col gap-4">
      <p className="text-sm text-ink-muted">{t("settings.aiProviders.intro")}</p>
      <div className="flex items-start gap-2 rounded-lg bg-stone-50 px-3 py-2 text-sm text-stone-700 dark:bg-stone-800/60 dark:text-stone-300">
        <Icon name="lock" size={18} className="mt-0.5 shrink-0" />
        <p>
          {t("settings.aiProviders.staysLocal")} {t("settings.aiProviders.shared")}
        </p>
      </div>
      {error ? (
        <ErrorBox text={error} />
      ) : !rows ? (
        <p className={kNote}>{t("settings.loading")}</p>
      ) : (
        <div className="grid grid-cols-1 gap-4 xl:grid-cols-2">
          <div data-column="1" className="flex flex-col gap-4">
            {first.map(card)}
          </div>
          <div data-column="2" className="flex flex-col gap-4">
            {second.map(card)}
          </div>
        </div>
      )}
    </div>
  );
}
