/*
 * Puts together the tools a chat turn offers from the agent's settings, gives them names a
 * provider accepts, and makes the error results for calls that are not run. `turn_tool_list` walks
 * the family table and is where the order is decided; `turn_tools` only copies its result. Names
 * pass through `sanitize` first and `tool_aliases` then settles clashes between the results.
 * Nothing is kept between calls, so each answer follows from the arguments and the catalogs.
 */
#include "backend/chat/turn_tools.hpp"

#include <fmt/format.h>

#include <unordered_set>
#include <utility>
#include <variant>

#include "backend/browser/sites.hpp"
#include "backend/common/json.hpp"
#include "backend/common/text.hpp"
#include "backend/databases/postgres_tools.hpp"
#include "backend/databases/sqlite_tools.hpp"
#include "backend/docker/container_programs.hpp"
#include "backend/docker/docker_tools.hpp"
#include "backend/folders/folders.hpp"
#include "backend/programs/local_programs.hpp"

namespace quorvia::chat {
namespace {

// A family either points into a catalog or makes its tools.
using CatalogLister = std::vector<const tools::ToolDef*> (*)(const Json& settings);
using FamilyLister = std::vector<tools::ToolDef> (*)(const Json& settings);
using Lister = std::variant<CatalogLister, FamilyLister>;

// Each family decides from the settings alone and adds nothing when it has nothing to offer.
const Lister kFamilies[] = {CatalogLister{&tools::tools_for},
                            FamilyLister{&sqlite_tools::tools_for},
                            CatalogLister{&docker_tools::tools_for},
                            FamilyLister{&local_programs::tools_for},
                            FamilyLister{&container_programs::tools_for},
                            FamilyLister{&sites::tools_for},
                            FamilyLister{&folders::tools_for},
                            FamilyLister{&postgres_tools::tools_for}};

// Expects the bytes of one character: a length other than 1 means it is empty or not ASCII, and
// the test also keeps `c[0]` from reading an empty view.
bool is_ascii_safe(std::string_view c) {
  if (c.size() != 1) return false;
  const char ch = c[0];
  return text::is_ascii_alnum(ch) || ch == '_' || ch == '-';
}

}  // namespace

ToolList turn_tool_list(const Json& settings) {
  ToolList list;
  for (const Lister& family : kFamilies) {
    if (const auto* catalog = std::get_if<CatalogLister>(&family)) {
      for (const tools::ToolDef* def : (*catalog)(settings)) list.all.push_back(def);
    } else {
      // These definitions live in a temporary vector, so they are moved into the list's own
      // storage; pointers to them would dangle after the loop. Catalog entries outlive the list
      // and need only the pointer.
      for (auto& def : std::get<FamilyLister>(family)(settings)) list.add(std::move(def));
    }
  }
  return list;
}

std::vector<tools::ToolDef> turn_tools(const Json& settings) {
  const ToolList list = turn_tool_list(settings);
  std::vector<tools::ToolDef> offered;
  offered.reserve(list.all.size());
  // Copies are needed because `list` ends with this function, and the tools it owns go with it.
  for (const tools::ToolDef* def : list.all) offered.push_back(*def);
  return offered;
}

std::string sanitize(std::string_view name) {
  std::string safe;
  safe.reserve(name.size());
  while (!name.empty() && safe.size() < kMaxAliasLength) {
    // Steps by whole characters, not bytes, so a two-byte "é" gives one "_" and "é b" becomes
    // "__b".
    const auto c = text::first_chars(name, 1);
    safe += is_ascii_safe(c) ? c[0] : '_';
    name.remove_prefix(c.size());
  }
  // Only an empty name gets here, since each character leaves at least a "_".
  if (safe.empty()) return "tool";
  return safe;
}

std::vector<ToolAlias> tool_aliases(const std::vector<std::string>& names) {
  std::vector<ToolAlias> aliases;
  aliases.reserve(names.size());
  std::unordered_set<std::string> taken;
  for (const auto& name : names) {
    const std::string base = sanitize(name);
    std::string alias = base;
    // For "a b", "a_b" and "a.b" the aliases are "a_b", "a_b_2" and "a_b_3". The whole alias is
    // looked up again after each change, so a tool really named "a_b_2" is not doubled. A base of
    // 64 characters is cut to 62 to make room for "_2".
    for (std::size_t counter = 2; taken.contains(alias); ++counter) {
      const std::string suffix = fmt::format("_{}", counter);
      // The sanitized form is ASCII, so its characters are its bytes.
      alias = base.substr(0, kMaxAliasLength - suffix.size()) + suffix;
    }
    // Has to come before the next line, which moves `alias` away.
    taken.insert(alias);
    aliases.push_back({name, std::move(alias)});
  }
  return aliases;
}

namespace {

// The error result of a call that was not run, with `content` made from the call's tool name.
template <typename Content>
Json unrun(const Json& call, Content content) {
  const Json* id = json::find(call, "id");
  const Json* name = json::find(call, "name");
  const std::string tool = name != nullptr && name->is_string() ? name->get<std::string>() : std::string();
  Json result = Json::object();
  result["role"] = "tool";
  // The id is copied whatever its type, so that the model can match the result to its call.
  result["tool_call_id"] = id != nullptr ? *id : Json(nullptr);
  result["name"] = tool;
  result["content"] = content(tool);
  result["is_error"] = true;
  return result;
}

}  // namespace

Json not_offered(const Json& call) {
  return unrun(call, [](const std::string& tool) { return fmt::format("'{}' is not one of your tools.", tool); });
}

Json not_run(const Json& call) {
  return unrun(call, [](const std::string&) {
    return fmt::format(
        "Not run: one answer runs at most {} tool calls, and this one came after them. Call it again in your "
        "next answer if it is still needed.",
        kMaxCallsPerRound);
  });
}

bool uses_browser(const Json& settings, std::string_view name) {
  // The catalog lookup ignores the settings, so a catalog tool counts even if this agent is not
  // offered it; a site tool depends on them.
  return tools::find(name) != nullptr || sites::find(settings, name).has_value();
}

bool lacks_browser(const Json& settings) {
  const Json* access = json::find(settings, "browser_access");
  // Only an explicit false rules a browser out; a missing or non-boolean value counts as allowed.
  if (access != nullptr && access->is_boolean() && !access->get<bool>()) return false;
  return tools::browser_of(settings).empty();
}

std::optional<std::string> adopt_browser(const Json& settings, const std::optional<std::string>& browser) {
  if (!browser || !lacks_browser(settings)) return std::nullopt;
  return browser;
}

}  // namespace quorvia::chat
