import { useState } from "react";
import { EditorDialog } from "../../home/EditorDialog";
import { BrowserChooser } from "./BrowserChooser";
import { useTranslation } from "../../i18n";

// Chooses the browser of the browser pack; the choice is kept only when saved.
export function BrowserDialog(props: { value: string; onSave: (machine: string) => void; onClose: () => void }) {
  const { t } = useTranslation();
  const [value, setValue] = useState(props.value);
  return (
    <EditorDialog
      title={t("agents.tools.browserDialog.title")}
      intro={t("agents.tools.browserDialog.intro")}
      saveLabel={t("agents.tools.browserDialog.save")}
      saveTrackLabel="Browser access save"
      onSave={() => {
        props.onSave(value);
        props.onClose();
      }}
      onClose={props.onClose}
    >
      {/* Focus starts inside the dialog, so that Escape closes the dialog and not the panel behind it. */}
      <BrowserChooser value={value} onChange={setValue} emptyLabel={t("agents.tools.noBrowser")} autoFocus />
    </EditorDialog>
  );
}
