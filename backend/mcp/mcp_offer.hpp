#pragma once
// What one agent offers to an outside AI application over MCP, shared by the local MCP server and the
// cloud relay: the instructions text and the tool definitions (`Served`), the catalogs built from them, the
// MCP content blocks of a tool's output, and the running of one offered tool (`call_as`).
//
// Only the agent's browser and devtools tools and the read-only skill tools are ever offered:
// "skill_run_script" never is, so scripts never run for an outside client.
//
//   const auto served = mcp_local::served_by(agent, skills_dir);
//   answer["tools"] = mcp_local::catalog_of(served)["tools"];
//   auto [content, is_error] = co_await mcp_local::call_as(state, "sales", "browser_snapshot", Json::object());
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/agents/agents.hpp"
#include "backend/common/async.hpp"
#include "backend/common/json.hpp"
#include "backend/skills/skills.hpp"
#include "backend/tools/tools.hpp"

namespace quorvia {
struct State;
}
namespace quorvia::db {
class Db;
}
namespace quorvia::cloud_store {
class CloudStore;
}
namespace quorvia::probe {
class Probes;
}

namespace quorvia::mcp_local {

// What one agent offers. Owns copies of everything.
struct Served {
  std::string instructions;
  std::vector<tools::ToolDef> tools;  // browser tools first, then skill tools
  std::string browser;                // the agent's chosen browser, "" when none
  Json settings;                      // a copy of the agent's settings, for the skill tool runner
  skills::Manifests manifests;        // the manifests the skill tools were made from
};

// The offer of `agent`; `skills_dir` is the skills library folder, nothing when there is none. Reads the
// skills folder; never waits on the network and never fails.
[[nodiscard]] Served served_by(const agents::Agent& agent, const std::optional<std::filesystem::path>& skills_dir);

// The same, shared: the offer built last for an agent of that name is answered again while the agent's
// settings, the skills folder and the manifests its skills read now are the ones it was built from, so a
// changed setting or SKILL.md shows at once. Any thread may call it.
[[nodiscard]] std::shared_ptr<const Served> offer_of(const agents::Agent& agent,
                                                     const std::optional<std::filesystem::path>& skills_dir);

// The instructions of an agent without a browser (with "so there are no tools").
[[nodiscard]] std::string no_browser(const agents::Agent& agent);

// The instructions of an agent with a browser: a fixed introduction, two line feeds and the prompts
// document's "browser_show_work" text. Built once, on first use; any thread may call.
[[nodiscard]] const std::string& instructions();

// {"name", "description", "inputSchema"}; the pack is not shown.
[[nodiscard]] Json tool_definition(const tools::ToolDef& def);

// {"instructions", "tools": [tool_definition ...]}.
[[nodiscard]] Json catalog_of(const Served& served);

// One member per agent, named by the agent's name and holding its catalog, in the order given.
[[nodiscard]] Json catalogs(const std::vector<agents::Agent>& agents,
                            const std::optional<std::filesystem::path>& skills_dir);

// The MCP content blocks of a tool's output: a text block ({"type": "text", "text"}), always when there
// are no images and only when the text is not empty otherwise (a trailing "[image attached]" removed), then
// one image block ({"type": "image", "data", "mimeType"}) per image.
[[nodiscard]] Json content_of(const tools::ToolOutput& output);

// The text quoted for messages: between single quotes, or double quotes when it holds a single quote and
// no double quote; backslash, line feed, carriage return, tab and the chosen quote escaped.
[[nodiscard]] std::string py_repr(std::string_view text);

// The pack a tool name is counted under: "skill" for the skill tools, else the browser catalog's pack of
// that name, else "".
[[nodiscard]] std::string pack_of(std::string_view name);

// What running a tool for an outside client needs. The pointers outlive the call.
struct ToolDeps {
  db::Db* db = nullptr;
  cloud_store::CloudStore* cloud_store = nullptr;
  const probe::Probes* probes = nullptr;
  std::optional<std::filesystem::path> skills_dir;
};

// The outcome of one offered tool call: MCP content blocks and the error flag.
struct Called {
  Json content = Json::array();
  bool is_error = false;
};

// Runs one offered tool of `served` (it must be among served's tools): the skill tools through the skill
// runner with scripts off, every other one in the agent's browser. Never fails; every outcome is content.
asio::awaitable<tools::ToolOutput> run_offered(const ToolDeps& deps, const Served& served, std::string tool,
                                               Json arguments);

// Runs `tool` as the agent `agent` ("quorvia" when none): answers "Quorvia Desktop has no agent @<name>."
// for an unknown agent and "Unknown tool: <py_repr(tool)>" for a tool the agent does not offer, both
// as errors; otherwise the content of the tool's output and its error flag.
asio::awaitable<Called> call_as(ToolDeps deps, std::optional<std::string> agent, std::string tool, Json arguments);
// The same with what the shared state holds (defined beside the routes, which alone reach the state).
asio::awaitable<Called> call_as(std::shared_ptr<State> state, std::optional<std::string> agent, std::string tool,
                                Json arguments);

// One text block, {"type": "text", "text": text}.
[[nodiscard]] Json text_block(std::string_view text);

}  // namespace quorvia::mcp_local
