// Where an item is kept, as a small icon with its name as accessible name and tip.
import { LabelledIcon } from "../ui/icons";
import { useTranslation } from "../i18n";

export function CloudBadge({ size = 14, className = "" }: { size?: number; className?: string }) {
  const { t } = useTranslation();
  return <LabelledIcon name="cloud" label={t("cloud.inCloud")} size={size} className={className} />;
}

export function LocalBadge({ size = 14, className = "" }: { size?: number; className?: string }) {
  const { t } = useTranslation();
  return <LabelledIcon name="laptop" label={t("cloud.localOnly")} size={size} className={className} />;
}
