// A test-only page that mounts the chat text, tool group and avatar components on fixed inputs, so that
// the browser tests can check what only a browser shows (frames, scripts, layout). Not part of the product.
import "./harness.css";
import { useState } from "react";
import { createRoot } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import { Avatar, AvatarWithPresence, PersonAvatar } from "../../src/avatars/Avatar";
import { AvatarPicker } from "../../src/avatars/AvatarPicker";
import { AgentText } from "../../src/chat/AgentText";
import { ToolGroup } from "../../src/chat/ToolGroup";
import type { ToolStep } from "../../src/chat/toolSteps";
import { i18n, initLanguage } from "../../src/i18n";
import { applyTheme } from "../../src/platform/theme";
import { fixtures } from "./fixtures";

initLanguage();
applyTheme(new URLSearchParams(window.location.search).has("dark") ? "dark" : "light");

function Section({ id, children }: { id: string; children: React.ReactNode }) {
  return (
    <section data-testid={id} className="mb-6 rounded-xl bg-white p-4 shadow-sm dark:bg-stone-950">
      <h2 className="mb-2 text-xs font-semibold text-ink-muted">{id}</h2>
      {children}
    </section>
  );
}

function Picker() {
  const [value, setValue] = useState("🤖");
  const [open, setOpen] = useState(false);
  // The tests record each applied value, and make applying fail by setting `__failApply`.
  const apply = async (next: string) => {
    const hooks = window as unknown as { __applied: string[]; __failApply?: boolean };
    hooks.__applied.push(next);
    if (hooks.__failApply) throw new Error("The agent could not be saved.");
    setValue(next);
  };
  return (
    <div className="flex items-center gap-3">
      <Avatar value={value} label="Ann" />
      <button onClick={() => setOpen(true)}>Change</button>
      {open && <AvatarPicker value={value} label="Ann" apply={apply} close={() => setOpen(false)} />}
    </div>
  );
}

function Harness() {
  const only = new URLSearchParams(window.location.search).get("only");
  const shown = (id: string) => only === null || only.split(",").includes(id);
  return (
    <div className="mx-auto max-w-3xl p-6">
      {Object.entries(fixtures.texts).map(([id, text]) =>
        shown(id) ? (
          <Section key={id} id={id}>
            <AgentText text={text} />
          </Section>
        ) : null,
      )}
      {Object.entries(fixtures.groups).map(([id, steps]) =>
        shown(id) ? (
          <Section key={id} id={id}>
            <ToolGroup steps={steps as ToolStep[]} />
          </Section>
        ) : null,
      )}
      {shown("avatars") && (
        <Section id="avatars">
          <div className="flex items-center gap-3">
            <Avatar value="🦾" label="Robo" size={28} />
            <Avatar value={fixtures.pixel} label="Pic" />
            <Avatar label="Plain" />
            <AvatarWithPresence value="🐝" label="Bee" size={28} presence="online" />
            <AvatarWithPresence value="🐝" label="Bee" size={18} presence="offline" />
            <PersonAvatar name="émile" />
            <PersonAvatar />
          </div>
        </Section>
      )}
      {shown("picker") && (
        <Section id="picker">
          <Picker />
        </Section>
      )}
    </div>
  );
}

(window as unknown as { __applied: string[] }).__applied = [];
createRoot(document.getElementById("root") as HTMLElement).render(
  <I18nextProvider i18n={i18n}>
    <Harness />
  </I18nextProvider>,
);
