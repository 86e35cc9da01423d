#pragma once
// The tools of a chat turn: which tools an agent is offered, the names under which model providers see
// them, the result of a call of a tool that was not offered, and whether a turn takes a browser for an
// agent that has none chosen. Pure functions of their arguments (the catalogs they read are loaded once
// and read-only); any thread may call them.
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json_fwd.hpp"
#include "backend/tools/tools.hpp"

namespace quorvia::chat {

// The tools an agent's settings offer, family by family in a fixed order (browser first), catalog
// tools in catalog order. Empty settings offer nothing.
[[nodiscard]] std::vector<tools::ToolDef> turn_tools(const Json& settings);

// A turn's tools in order, without copies of the ones that live in a catalog: `all` points into the
// catalogs (loaded once, never freed) and into `owned`, which holds every other tool. Moving the list keeps
// the pointers good; copying it is not allowed.
struct ToolList {
  std::list<tools::ToolDef> owned;
  std::vector<const tools::ToolDef*> all;

  ToolList() = default;
  ToolList(ToolList&&) = default;
  ToolList& operator=(ToolList&&) = default;
  ToolList(const ToolList&) = delete;
  ToolList& operator=(const ToolList&) = delete;

  void add(tools::ToolDef def) { all.push_back(&owned.emplace_back(std::move(def))); }
};

// `turn_tools` as a `ToolList`.
[[nodiscard]] ToolList turn_tool_list(const Json& settings);

inline constexpr std::size_t kMaxAliasLength = 64;

// A tool name in the form every provider accepts: each character outside A-Z, a-z, 0-9, "_" and "-"
// becomes one "_", an empty result becomes "tool", and only the first 64 characters are kept.
[[nodiscard]] std::string sanitize(std::string_view name);

struct ToolAlias {
  std::string name;   // the tool's own name
  std::string alias;  // what the provider sees
  bool operator==(const ToolAlias&) const = default;
};

// One unique provider-safe alias per name, in the same order: the first holder of a form keeps it, later
// ones get "_2", "_3" ... within the 64 characters.
[[nodiscard]] std::vector<ToolAlias> tool_aliases(const std::vector<std::string>& names);

// The tool result of a call whose tool the agent was not offered: "'{name}' is not one of your tools.",
// with is_error true and the call's id copied (null when it has none).
[[nodiscard]] Json not_offered(const Json& call);

// The most tool calls of one model answer that are run. Each call runs in turn and its result goes back
// to the model, so an answer of many thousands of calls would hold the turn for minutes and fill the
// next request; a model that needs more asks again in its next round.
inline constexpr std::size_t kMaxCallsPerRound = 32;

// The tool result of a call past `kMaxCallsPerRound`, which is not run: "Not run: ..." with is_error true,
// shaped as `not_offered`'s.
[[nodiscard]] Json not_run(const Json& call);

// Whether the tool works in the agent's browser: any browser catalog tool, and a site tool of a kind the
// agent holds links of.
[[nodiscard]] bool uses_browser(const Json& settings, std::string_view name);

// Whether the agent's settings leave room for a browser the turn adopts: its "browser_access" is not false
// and it has no browser chosen.
[[nodiscard]] bool lacks_browser(const Json& settings);

// The browser a turn takes, at its start, for an agent that has none chosen: `browser` when the settings
// lack a browser; nothing when none is given.
[[nodiscard]] std::optional<std::string> adopt_browser(const Json& settings, const std::optional<std::string>& browser);

}  // namespace quorvia::chat
