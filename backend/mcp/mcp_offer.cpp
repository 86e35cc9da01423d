/*
 * Works out what an agent offers over MCP, its instructions and its tools, and runs a tool from
 * that offer. `build_offer` joins the browser tools of the agent's settings with the read-only
 * tools of its skills. `offer_of` keeps the last offer per agent in a map shared under a mutex and
 * builds anew when the settings, skills directory or manifests differ, while `served_by` builds
 * one each time. `call_as` follows the full path: find the agent, take its offer, check the tool,
 * run it and turn the output into content blocks.
 */
#include "backend/mcp/mcp_offer.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>

#include "backend/browser/browser_tools.hpp"
#include "backend/chat/prompts.hpp"
#include "backend/common/text.hpp"
#include "backend/skills/skills.hpp"

namespace quorvia::mcp_local {

namespace {

constexpr std::string_view kBrowserIntro =
    "These tools drive the person's own web browser through Quorvia Desktop on their computer, signed in to "
    "their sites. The browser extension may ask the person to approve an action on a site they have not "
    "trusted yet.";
// This text and `kOtherNoBrowser` must both keep the words "so there are no tools": `build_offer`
// replaces them when the agent has skill tools.
constexpr std::string_view kBuiltinNoBrowser =
    "Quorvia has no browser chosen yet, so there are no tools. The person can choose one in Quorvia Desktop: "
    "Tools → Browser access.";
// Begins with a space because the agent's label is put in front of it.
constexpr std::string_view kOtherNoBrowser =
    " has no browser chosen yet, so there are no tools. The person can choose one in Quorvia Desktop: its "
    "settings, Tools → Browser access.";

bool is_skill_tool(std::string_view name) {
  return name == "load_skill" || name == "skill_read_file" || name == "skill_run_script";
}

}  // namespace

const std::string& instructions() {
  // Built once, on the first call, and kept until the program ends, so the reference may be held
  // freely.
  static const std::string text = std::string(kBrowserIntro) + "\n\n" + chat::prompts().browser_show_work;
  return text;
}

std::string no_browser(const agents::Agent& agent) {
  if (agent.name == agents::kBuiltinName) return std::string(kBuiltinNoBrowser);
  // An agent without a label is called by its name; one labelled "Research" gives "Research has no
  // browser chosen yet, ...".
  std::string label = agent.label();
  if (label.empty()) label = agent.name;
  return label + std::string(kOtherNoBrowser);
}

namespace {

// The offer of `agent` given the manifests of its skills as read now.
Served build_offer(const agents::Agent& agent, const skills::Manifests& manifests) {
  Served served;
  // An empty browser means none is chosen. It leaves out the browser tools and turns the
  // instructions into the text that says so.
  served.browser = agents::browser_of(agent.config);
  auto skill_tools = skills::read_only_tools_of(manifests);
  const std::optional<std::string> section = skills::prompt_of(manifests, false);
  if (!served.browser.empty()) {
    served.instructions = instructions();
    // Definitions are copied, so the offer does not depend on the pointers `tools_for` gave.
    for (const tools::ToolDef* def : tools::tools_for(agent.config)) served.tools.push_back(*def);
  } else {
    served.instructions = no_browser(agent);
    // Skill tools need no browser, so with any of them present the text must not claim that there
    // are no tools at all.
    if (!skill_tools.empty()) {
      served.instructions =
          text::replace_all(served.instructions, "so there are no tools", "so there are no browser tools");
    }
  }
  if (section) served.instructions += "\n\n" + *section;
  for (auto& def : skill_tools) served.tools.push_back(std::move(def));
  // Kept with the offer so that `run_offered` runs a skill tool against the same settings and
  // manifests the offer was built from.
  served.settings = agent.config;
  served.manifests = manifests;
  return served;
}

skills::Manifests manifests_of(const agents::Agent& agent, const std::optional<std::filesystem::path>& skills_dir) {
  // With no skills directory, or an empty path, no manifests are read.
  if (!skills_dir || skills_dir->empty()) return {};
  return skills::available_manifests(*skills_dir, agent.config);
}

// The last offer built for each agent, with what it was built from. An offer depends on nothing else: the
// manifests are shared and never change once read (a changed SKILL.md is read into a new one), so equal
// pointers mean equal manifests.
struct KeptOffer {
  Json config;
  std::optional<std::filesystem::path> skills_dir;
  skills::Manifests manifests;
  std::shared_ptr<const Served> served;
};
// Bounds the map's size; `offer_of` empties it when this many agents are held.
constexpr std::size_t kKeptOffersMax = 256;
// Guards `kept_offers`. It is held for lookups and stores, not while an offer is built.
std::mutex kept_offers_mutex;
std::unordered_map<std::string, KeptOffer> kept_offers;

}  // namespace

Served served_by(const agents::Agent& agent, const std::optional<std::filesystem::path>& skills_dir) {
  return build_offer(agent, manifests_of(agent, skills_dir));
}

std::shared_ptr<const Served> offer_of(const agents::Agent& agent,
                                       const std::optional<std::filesystem::path>& skills_dir) {
  // Read on each call, even when a kept offer will do, because comparing the manifests is how a
  // changed skill is noticed.
  skills::Manifests manifests = manifests_of(agent, skills_dir);
  {
    std::lock_guard lock(kept_offers_mutex);
    if (auto it = kept_offers.find(agent.name); it != kept_offers.end()) {
      const KeptOffer& kept = it->second;
      // All three must match. The settings come last, since comparing two JSON documents is the
      // costliest of the tests.
      if (kept.manifests == manifests && kept.skills_dir == skills_dir && kept.config == agent.config) {
        return kept.served;
      }
    }
  }
  // Built outside the lock, so two callers may build the same agent's offer at once. Each gets a
  // complete one, and the later store replaces the earlier.
  auto served = std::make_shared<const Served>(build_offer(agent, manifests));
  std::lock_guard lock(kept_offers_mutex);
  // The whole map goes, not just the oldest entry: with 256 agents held, the next miss leaves one.
  // Offers still in use survive through their shared pointers.
  if (kept_offers.size() >= kKeptOffersMax) kept_offers.clear();
  kept_offers[agent.name] = KeptOffer{agent.config, skills_dir, std::move(manifests), served};
  return served;
}

Json tool_definition(const tools::ToolDef& def) {
  Json out = Json::object();
  out["name"] = def.name;
  out["description"] = def.description;
  out["inputSchema"] = def.input_schema;
  return out;
}

Json catalog_of(const Served& served) {
  Json out = Json::object();
  out["instructions"] = served.instructions;
  Json listed = Json::array();
  for (const auto& def : served.tools) listed.push_back(tool_definition(def));
  out["tools"] = std::move(listed);
  return out;
}

Json catalogs(const std::vector<agents::Agent>& agents, const std::optional<std::filesystem::path>& skills_dir) {
  Json out = Json::object();
  // Keyed by agent name, so if two agents in the list shared a name the later one's catalog would
  // stand.
  for (const auto& agent : agents) out[agent.name] = catalog_of(served_by(agent, skills_dir));
  return out;
}

Json text_block(std::string_view text) {
  Json block = Json::object();
  block["type"] = "text";
  block["text"] = std::string(text);
  return block;
}

Json content_of(const tools::ToolOutput& output) {
  std::string_view text = output.text;
  const bool images = !output.images.empty();
  // The closing note about an attached image is dropped when the images themselves are sent. Only
  // the view shrinks; `output` is unchanged.
  if (images && text.ends_with(tools::kImageAttached)) text.remove_suffix(tools::kImageAttached.size());
  Json blocks = Json::array();
  // Empty text is left out only beside images. An output with neither still gives one block with
  // "", so the list is never empty.
  if (!images || !text.empty()) blocks.push_back(text_block(text));
  for (const Json& image : output.images) {
    Json block = Json::object();
    block["type"] = "image";
    block["data"] = json::member_or_null(image, "data");
    block["mimeType"] = json::member_or_null(image, "media_type");
    blocks.push_back(std::move(block));
  }
  return blocks;
}

std::string py_repr(std::string_view text) { return chat::quoted(text); }

std::string pack_of(std::string_view name) {
  // Skill tools are named before the lookup in `tools::find`; a name found in neither place gives
  // "".
  if (is_skill_tool(name)) return "skill";
  if (const tools::ToolDef* def = tools::find(name)) return def->pack;
  return "";
}

// Callers check first that `tool` is in `served.tools`. `deps` and `served` are references and
// must live until the run ends.
asio::awaitable<tools::ToolOutput> run_offered(const ToolDeps& deps, const Served& served, std::string tool,
                                               Json arguments) {
  if (tool == "load_skill" || tool == "skill_read_file") {
    co_return co_await skills::call_with(deps.skills_dir, std::move(tool), std::move(arguments), served.settings,
                                         /*scripts_here=*/false, served.manifests);
  }
  // Every other tool goes to the offer's browser. `deps.probes` is dereferenced without a test, so
  // it must be set.
  co_return co_await tools::call(*deps.probes, served.browser, std::move(tool), std::move(arguments), nullptr);
}

asio::awaitable<Called> call_as(ToolDeps deps, std::optional<std::string> agent, std::string tool, Json arguments) {
  // No agent given means the built-in one.
  const std::string name = agent ? *agent : std::string(agents::kBuiltinName);
  auto found = co_await agents::get_any(*deps.db, *deps.cloud_store, name);
  if (!found) {
    co_return Called{Json::array({text_block("Quorvia Desktop has no agent @" + agent.value_or("") + ".")}), true};
  }
  // The shared pointer is held until the tool has finished, so the offer stays alive even if
  // another call replaces it or empties the map meanwhile.
  const auto served = offer_of(*found, deps.skills_dir);
  // Same refusal text as "tools/call" gives, again as an error output and not a failure of the
  // call.
  if (tools::find_in(served->tools, tool) == nullptr) {
    co_return Called{Json::array({text_block("Unknown tool: " + py_repr(tool))}), true};
  }
  const auto output = co_await run_offered(deps, *served, std::move(tool), std::move(arguments));
  co_return Called{content_of(output), output.is_error};
}

}  // namespace quorvia::mcp_local
