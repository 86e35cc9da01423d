import { describe, expect, it } from "vitest";
import type { ProviderModels } from "../api/agents";
import { i18n, loadLanguages } from "../i18n";
import { mount, setUpMounting } from "../testing/mount";
import { ModelSelect } from "./ModelSelect";

setUpMounting();

describe("the model select", () => {
  it("names each provider's group in the page's language, as the provider cards do", async () => {
    await loadLanguages(["fr"]);
    await i18n.changeLanguage("fr");
    const groups: ProviderModels[] = [
      { provider: "local", label: "Local model", configured: true, models: [{ id: "qwen3", label: "qwen3" }] },
      {
        provider: "alibaba",
        label: "Alibaba Cloud (Qwen)",
        configured: true,
        models: [{ id: "qwen-max", label: "Qwen Max" }],
        via: "Bureau",
      },
      { provider: "openai", label: "OpenAI", configured: true, models: [{ id: "gpt", label: "GPT" }] },
    ];
    const { host } = await mount(
      <ModelSelect id="m" value="local:qwen3" groups={groups} listed disabled={false} choose={() => undefined} />,
    );
    expect([...host.querySelectorAll("optgroup")].map((g) => g.label)).toEqual([
      "Modèle local",
      i18n.t("agents.model.through", { label: "Alibaba Cloud (Qwen)", desktop: "Bureau" }),
      "OpenAI",
    ]);
  });
});
