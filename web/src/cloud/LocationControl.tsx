// Where an item is kept and, for an administrator, the button that moves a local item into the cloud.
import { useState } from "react";
import { Icon } from "../ui/icons";
import { CloudBadge, LocalBadge } from "./Badges";
import { MoveDialog, type MoveKind } from "./MoveDialog";
import { useTranslation } from "../i18n";

const kOutline =
  "border border-stone-300 text-stone-700 hover:bg-stone-100 dark:border-stone-600 dark:text-stone-200 dark:hover:bg-stone-800";
// The button, the size of the small text beside it.
const kSmall = `ml-2 inline-flex items-center gap-1.5 rounded-md px-2 py-1 text-xs font-medium ${kOutline}`;

export interface LocationControlProps {
  kind: MoveKind;
  itemKey: string;
  name: string;
  location?: string | null;
  role?: string;
  onMoved?: () => void;
}

// Where the item is kept and, for an administrator, "Sync to cloud" with its dialog.
export function LocationControl({ kind, itemKey, name, location, role, onMoved }: LocationControlProps) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  if (location === "cloud") {
    return (
      <div className="inline-flex items-center gap-1.5 text-xs text-ink-muted">
        <CloudBadge className="text-primary-600 dark:text-primary-400" />
        {t("cloud.inCloud")}
      </div>
    );
  }
  return (
    <div className="inline-flex flex-wrap items-center gap-1.5 text-xs text-ink-muted">
      <LocalBadge className="text-amber-500" />
      {t("cloud.localOnly")}
      {role === "AGENT_ADMIN" && (
        <button type="button" className={kSmall} data-track-label="Move to cloud" onClick={() => setOpen(true)}>
          <Icon name="cloudUpload" size={14} />
          {t("cloud.move.button")}
        </button>
      )}
      {open && (
        <MoveDialog
          kind={kind}
          itemKey={itemKey}
          name={name}
          onClose={() => setOpen(false)}
          onMoved={() => {
            setOpen(false);
            onMoved?.();
          }}
        />
      )}
    </div>
  );
}
