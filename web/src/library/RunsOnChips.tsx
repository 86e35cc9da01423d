import type { ToolId } from "../agents/tools/toolRow";
import { Icon } from "../ui/icons";
import { runsOn } from "./uses";
import { useTranslation } from "../i18n";
import { Tooltip } from "../ui/Tooltip";

const kIcons = { desktop: "monitor", cloud: "cloud" } as const;

// Where a tool runs: on the person's computer, in the cloud, or both.
export function RunsOnChips({ tool }: { tool: ToolId }) {
  const { t } = useTranslation();
  return (
    <ul aria-label={t("library.runsOn.label")} className="mt-2 flex flex-wrap gap-1.5">
      {runsOn(tool).map((place) => (
        <Tooltip key={place} text={t(`library.runsOn.${place}Help`)}>
          <li className="flex items-center gap-1 rounded-full bg-stone-100 px-2 py-0.5 text-xs text-stone-600 dark:bg-stone-800 dark:text-stone-300">
            <Icon name={kIcons[place]} size={12} />
            {t(`library.runsOn.${place}`)}
          </li>
        </Tooltip>
      ))}
    </ul>
  );
}
