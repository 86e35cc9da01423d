import { useRef, useState, type KeyboardEvent } from "react";
import { PackToolsButton, ToolIcon, ToolRow, useToolTexts, type PackId, type ToolId } from "../agents/tools/toolRow";
import { ErrorBox } from "../frame/ErrorBox";
import type { AgentEntry } from "../home/stores";
import { AddMenu } from "./AddMenu";
import { RunsOnChips } from "./RunsOnChips";
import { useAgentConfigs } from "./useAgentConfigs";
import { UsedByBadge } from "./UsedByBadge";
import { kLibraryTabs, offersOfTool, toolsOfTab, usersOfTool, type Configs, type LibraryTab } from "./uses";
import { useTranslation } from "../i18n";

const kPacks: readonly ToolId[] = ["browser", "devtools", "sqlite", "docker"];

function ToolCard({ tool, agents, configs }: { tool: ToolId; agents: AgentEntry[]; configs: Configs }) {
  const texts = useToolTexts()(tool);
  const users = usersOfTool(tool, agents, configs);
  return (
    // The tool row is the card's bordered box; the badge sits on its corner.
    <div className="relative">
      <div className="absolute -top-2.5 right-3 z-10">
        <UsedByBadge agents={users} />
      </div>
      <ToolRow
        icon={<ToolIcon id={tool} />}
        title={texts.title}
        line={texts.line}
        help={texts.help}
        library
        actions={
          <>
            {kPacks.includes(tool) && <PackToolsButton pack={tool as PackId} />}
            <AddMenu name={texts.title} tab="tools" agents={offersOfTool(tool, agents, configs)} />
          </>
        }
      >
        <RunsOnChips tool={tool} />
      </ToolRow>
    </div>
  );
}

// Every tool the agents can have, in tabs, with which agents have each. Adding one opens an agent's
// settings on Tools.
export function ToolsLibrary() {
  const { t } = useTranslation();
  const { agents, configs, error } = useAgentConfigs();
  const [tab, setTab] = useState<LibraryTab>("local");
  const tabRow = useRef<HTMLDivElement>(null);
  const tools = toolsOfTab(tab, agents, configs);

  // Arrow keys move between the tabs; only the chosen tab is in the tab order.
  const move = (e: KeyboardEvent) => {
    const step = e.key === "ArrowRight" ? 1 : e.key === "ArrowLeft" ? -1 : 0;
    if (step === 0) return;
    e.preventDefault();
    const next = kLibraryTabs[(kLibraryTabs.indexOf(tab) + step + kLibraryTabs.length) % kLibraryTabs.length];
    setTab(next);
    tabRow.current?.querySelector<HTMLElement>(`#library-tab-${next}`)?.focus();
  };

  return (
    <div className="flex flex-col gap-4">
      <p className="text-sm text-stone-500 dark:text-stone-400">{t("library.tools.intro")}</p>
      {error && <ErrorBox text={error} />}
      <div
        ref={tabRow}
        role="tablist"
        aria-label={t("shell.headers.tools")}
        onKeyDown={move}
        className="flex gap-1 overflow-x-auto border-b border-stone-200 dark:border-stone-700"
      >
        {kLibraryTabs.map((key) => (
          <button
            key={key}
            id={`library-tab-${key}`}
            type="button"
            role="tab"
            aria-selected={key === tab}
            aria-controls="library-tab-panel"
            tabIndex={key === tab ? 0 : -1}
            data-track-label={"Tools page " + key}
            onClick={() => setTab(key)}
            className={`-mb-px whitespace-nowrap border-b-2 px-3 py-2 text-sm font-medium ${
              key === tab
                ? "border-primary-600 text-primary-700 dark:border-primary-400 dark:text-primary-300"
                : "border-transparent text-stone-500 hover:text-stone-800 dark:text-stone-400 dark:hover:text-stone-100"
            }`}
          >
            {t(`agents.tools.tabs.${key}`)}
          </button>
        ))}
      </div>
      <div id="library-tab-panel" role="tabpanel" aria-labelledby={`library-tab-${tab}`}>
        {tools.length === 0 ? (
          <p className="text-sm text-stone-500 dark:text-stone-400">{t("agents.tools.moreSoon")}</p>
        ) : (
          <div className="grid grid-cols-1 gap-4 pt-2 md:grid-cols-2">
            {tools.map((tool) => (
              <ToolCard key={tool} tool={tool} agents={agents} configs={configs} />
            ))}
          </div>
        )}
      </div>
    </div>
  );
}
