import { useState } from "react";
import { PackToolsButton, ToolIcon, ToolRow, useToolTexts, type PackId, type ToolId } from "../agents/tools/toolRow";
import { ErrorBox } from "../ui/ErrorBox";
import type { AgentEntry } from "../home/stores";
import { AddMenu } from "./AddMenu";
import { RunsOnChips } from "./RunsOnChips";
import { useAgentConfigs } from "./useAgentConfigs";
import { UsedByBadge } from "./UsedByBadge";
import { kLibraryTabs, offersOfTool, toolsOfTab, usersOfTool, type Configs, type LibraryTab } from "./uses";
import { useTranslation } from "../i18n";
import { kSectionList, sectionTab, Tabs } from "../ui/Tabs";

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
  const tools = toolsOfTab(tab, agents, configs);

  return (
    <div className="flex flex-col gap-4">
      <p className="text-sm text-ink-muted">{t("library.tools.intro")}</p>
      {error && <ErrorBox text={error} />}
      <Tabs
        className="flex flex-col gap-4"
        tabs={kLibraryTabs.map((key) => ({ key, label: t(`agents.tools.tabs.${key}`), trackLabel: "Tools page " + key }))}
        selected={tab}
        onSelect={setTab}
        label={t("shell.headers.tools")}
        idBase="library-tab"
        listClassName={kSectionList}
        tabClassName={sectionTab}
      >
        {tools.length === 0 ? (
          <p className="text-sm text-ink-muted">{t("agents.tools.moreSoon")}</p>
        ) : (
          <div className="grid grid-cols-1 gap-4 pt-2 md:grid-cols-2">
            {tools.map((tool) => (
              <ToolCard key={tool} tool={tool} agents={agents} configs={configs} />
            ))}
          </div>
        )}
      </Tabs>
    </div>
  );
}
