/*
 * Judges and tidies an agent's settings before they are stored. A new agent's request goes through
 * new_agent, then room_for compares it with the cloud's list; a save goes through clean_config,
 * which needs no database, and then check_config, which places the home, checks the browser and
 * runs a fixed list of tool checks. These steps edit the given configuration as they go, so after
 * a failure it may be partly changed and should be discarded. A failure carries a finished
 * sentence for the person.
 */
#include "backend/agents/agent_fields.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "backend/browser/probe.hpp"
#include "backend/browser/sites.hpp"
#include "backend/common/text.hpp"
#include "backend/databases/postgres_tools.hpp"
#include "backend/databases/sqlite_tools.hpp"
#include "backend/docker/container_programs.hpp"
#include "backend/docker/docker_tools.hpp"
#include "backend/folders/folders.hpp"
#include "backend/programs/local_programs.hpp"
#include "backend/providers/providers.hpp"
#include "backend/skills/skills.hpp"

namespace quorvia::agents {
namespace {

// The home id is measured in bytes, which equals characters because only ASCII passes; the other
// limits count characters. The sentences below repeat several of these numbers as plain text, so
// both have to change together.
constexpr std::size_t kMaxHome = 64;
constexpr std::size_t kMaxHomeName = 100;
constexpr std::size_t kMaxLabel = 60;
constexpr std::size_t kMaxAvatar = 200000;
constexpr std::size_t kMaxInstructions = 50000;

constexpr std::string_view kBadName =
    "An agent's name must start with a lowercase letter and hold only lowercase letters, digits, '-' or '_' (30 at "
    "most).";
constexpr std::string_view kBadLabel = "An agent's label must be one line of 1 to 60 characters.";
constexpr std::string_view kTooMany = "You have 20 agents already: delete one to add another.";
constexpr std::string_view kAvatarTooLarge = "'avatar' is too large (max 200000 characters) — use a smaller image.";
constexpr std::string_view kInstructionsNotText = "'instructions' must be a string";
constexpr std::string_view kInstructionsTooLong = "'instructions' is too long (max 50000 characters).";
constexpr std::string_view kDescriptionNotText = "'description' must be a string";
constexpr std::string_view kBadHome = "'home' must be one of your desktops' ids.";
// This word passes valid_home too, so the cloud is kept in "home" in the same way as a desktop's
// id.
constexpr std::string_view kCloudHome = "cloud";
constexpr std::string_view kCloudHomeName = "Quorvia Cloud";

// Keys the page may send that are never stored.
constexpr std::string_view kDropped[] = {"creator",  "creator_name",   "workspace",   "tools",
                                         "database", "database_write", "llm_enabled", "quorvia_ai"};

// Answers the bare std::unexpected, so that functions with different success types can return it
// directly.
std::unexpected<AgentError> broken(std::string_view sentence) {
  return std::unexpected(AgentError::invalid(std::string(sentence)));
}

AgentError taken(std::string_view name) {
  return {AgentErrorCode::no_room, fmt::format("There is already an agent named '{}'.", name), std::nullopt};
}

// Turns a check's result into the form FieldCheck needs, where an empty optional means the check
// passed.
std::optional<std::string> failure(std::expected<void, std::string> checked) {
  if (checked) return std::nullopt;
  return std::move(checked).error();
}

// The checks of the tool families, in the order they run after the browser check; the first failure
// answers. `previous` is the agent's configuration before the save.
using FieldCheck = std::function<std::optional<std::string>(const Json& config, const Json& previous)>;

// Built once, on the first call. The order decides which sentence is answered when several
// settings are wrong: a bad model choice hides a bad folder. Where a check is handed the result of
// json::find, it gets a null pointer for a setting that is absent.
const std::vector<FieldCheck>& field_checks() {
  static const std::vector<FieldCheck> checks = {
      [](const Json& config, const Json&) { return docker_tools::check_fields(config); },
      [](const Json& config, const Json&) { return failure(providers::check_model_choice(config)); },
      [](const Json& config, const Json&) {
        return failure(local_programs::check(json::find(config, "local_programs")));
      },
      [](const Json& config, const Json&) {
        return failure(container_programs::check(json::find(config, "container_programs")));
      },
      [](const Json& config, const Json&) { return sites::check_all(config); },
      [](const Json& config, const Json&) { return failure(folders::check(json::find(config, "folders"))); },
      [](const Json& config, const Json& previous) {
        // The one check in this list that reads the earlier configuration, so it can compare the
        // connections with those saved before.
        return failure(postgres_tools::check(json::find(config, "postgres_databases"), previous));
      },
      [](const Json& config, const Json&) { return skills::check_attached(json::find(config, "skills")); },
      [](const Json& config, const Json&) { return sqlite_tools::check_name(json::find(config, "sqlite_database")); },
  };
  return checks;
}

// The home's shown name: this desktop's, the cloud's, the one given, or the one the agent had for the same
// home; "" when the agent has no home or none is known.
std::string home_name(std::string_view home, std::string_view given, const Json& before, std::string_view device,
                      std::string_view this_computer) {
  if (home.empty()) return {};
  // The names of this desktop and of the cloud win over a name that was sent, so a request cannot
  // relabel either of them.
  if (home == device) return std::string(this_computer);
  if (home == kCloudHome) return std::string(kCloudHomeName);
  if (!given.empty()) return std::string(given);
  const std::string old_home = json::string_at(before, "home").value_or("");
  // The old name is reused only for the same home: moving from "pc-1" to "pc-2" without sending a
  // name gives "", not the name of "pc-1".
  if (text::trim(old_home) != home) return {};
  return std::string(text::trim(json::string_at(before, "home_name").value_or("")));
}

// The home, trimmed, and its shown name; "home_name" is left only when a name is known.
std::expected<void, AgentError> place_home(db::Db& db, std::string_view this_computer, const Json& before,
                                           Json& config) {
  if (const Json* home = json::find(config, "home"); home != nullptr && !home->is_null()) {
    if (!home->is_string()) return broken(kBadHome);
    // Trimming comes before the check, so " pc-1 " is accepted and stored as "pc-1".
    const std::string trimmed(text::trim(home->get_ref<const std::string&>()));
    if (!valid_home(trimmed)) return broken(kBadHome);
    config["home"] = trimmed;
  }
  const Json* sent = json::find(config, "home_name");
  auto given = check_home_name(sent != nullptr ? *sent : Json());
  if (!given) return broken(given.error());
  // Removed even when it was fine, so that an outdated name cannot stay beside a home whose name
  // is unknown; `given` is a copy and survives this.
  json::remove(config, "home_name");

  const std::string home = json::string_at(config, "home").value_or("");
  // The install id is read only when there is a home to compare it with. If it cannot be read it
  // is "", which never equals the non-empty home.
  const std::string device = home.empty() ? std::string() : device_key(db);
  const std::string name = home_name(home, *given, before, device, this_computer);
  if (!name.empty()) config["home_name"] = name;
  return {};
}

}  // namespace

bool valid_home(std::string_view id) {
  if (id.size() > kMaxHome) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return text::is_ascii_alnum(c) || c == '-' || c == '_'; });
}

std::expected<std::string, std::string> check_home_name(const Json& value) {
  if (value.is_null()) return std::string();
  const auto bad = [] { return std::unexpected(std::string(kBadHomeName)); };
  if (!value.is_string()) return bad();
  const auto& given = value.get_ref<const std::string&>();
  // Tested on the untrimmed text, so a line break at the very end, as in "Office\n", is refused
  // and not quietly trimmed away.
  if (given.find_first_of("\r\n") != std::string::npos) return bad();
  const auto trimmed = text::trim(given);
  if (text::char_count(trimmed) > kMaxHomeName) return bad();
  return std::string(trimmed);
}

std::expected<NewAgent, AgentError> new_agent(const Json& body) {
  NewAgent given{std::string(text::trim(json::string_at(body, "name").value_or(""))),
                 std::string(text::trim(json::string_at(body, "label").value_or("")))};
  // The name is judged first, then the label, and the built-in name last, so a request with that
  // name and a bad label gets the label's sentence.
  if (!valid_name(given.name)) return broken(kBadName);
  const std::string& label = given.label;
  if (label.empty() || text::char_count(label) > kMaxLabel || label.find('\n') != std::string::npos) {
    return broken(kBadLabel);
  }
  if (given.name == kBuiltinName) return std::unexpected(taken(given.name));
  return given;
}

std::expected<void, AgentError> room_for(const std::vector<Json>& items, std::string_view name,
                                         std::string_view device_key) {
  std::size_t own = 0;
  for (const auto& item : items) {
    const Agent listed = from_cloud(item, device_key);
    // Answered inside the loop, before the count is judged, so a taken name is reported as taken
    // even when the list is full.
    if (listed.name == name) return std::unexpected(taken(name));
    if (listed.name != kBuiltinName) ++own;
  }
  // With 19 agents besides the built-in one there is room for the twentieth; with 20 there is
  // none.
  if (own >= kMaxAgents) return std::unexpected(AgentError{AgentErrorCode::no_room, std::string(kTooMany)});
  return {};
}

std::expected<std::optional<std::string>, AgentError> clean_config(Json& config) {
  // Only text is measured; an avatar of another kind passes through unchanged.
  if (const Json* avatar = json::find(config, "avatar"); avatar != nullptr && avatar->is_string()) {
    if (text::char_count(avatar->get_ref<const std::string&>()) > kMaxAvatar) return broken(kAvatarTooLarge);
  }
  for (const auto key : kDropped) json::remove(config, key);
  if (const Json* instructions = json::find(config, "instructions"); instructions != nullptr) {
    if (!instructions->is_string() && !instructions->is_null()) return broken(kInstructionsNotText);
    if (instructions->is_string() && text::char_count(instructions->get_ref<const std::string&>()) > kMaxInstructions) {
      return broken(kInstructionsTooLong);
    }
  }
  std::optional<std::string> description;
  if (const Json* given = json::find(config, "description"); given != nullptr) {
    if (!given->is_string() && !given->is_null()) return broken(kDescriptionNotText);
    // Copied out before the member is removed, since `given` points into `config`. An absent and a
    // null description both answer an empty optional.
    if (given->is_string()) description = given->get<std::string>();
    json::remove(config, "description");
  }
  return description;
}

std::expected<void, AgentError> check_browser(db::Db& db, const probe::Probes& probes, const Json* previous,
                                              Json& fields) {
  for (const auto key : {"browser_access", "browser_devtools"}) {
    const Json* value = json::find(fields, key);
    if (value != nullptr && !value->is_boolean() && !value->is_null()) {
      return broken(fmt::format("'{}' must be true or false.", key));
    }
  }
  if (const Json* browser = json::find(fields, "browser"); browser != nullptr && !browser->is_null()) {
    if (!browser->is_string()) return broken("'browser' must be the name of a browser.");
    fields["browser"] = std::string(text::trim(browser->get_ref<const std::string&>()));
  }
  const std::string now = browser_of(fields);
  const std::string before = previous != nullptr ? browser_of(*previous) : std::string();
  // browser_of gives "" when access is switched off, so such a configuration passes whatever name
  // it holds. An unchanged name is not looked up again, so other settings can still be saved after
  // its machine is no longer paired.
  if (now.empty() || now == before) return {};
  auto paired = probe::machine(db, now);
  // An error here means that the lookup itself failed; an empty answer below means that no such
  // machine is paired.
  if (!paired) return std::unexpected(AgentError::from(std::move(paired).error()));
  if (!*paired) return broken(fmt::format("There is no browser named '{}'.", now));
  // A link that is not connected has no kind to tell, and passes.
  const Json status = probes.status_of(now);
  const Json* kind = json::find(status["info"], "kind");
  if (kind != nullptr && kind->is_string() && *kind != "browser") {
    return broken(fmt::format("'{}' is not a browser. Pick one running the Quorvia extension.", now));
  }
  return {};
}

std::expected<void, AgentError> check_config(db::Db& db, const probe::Probes& probes, std::string_view this_computer,
                                             std::string_view name, const Agent& before, Json& config) {
  if (name != kBuiltinName) json::remove(config, "theme");
  if (auto placed = place_home(db, this_computer, before.config, config); !placed) return placed;
  if (auto browser = check_browser(db, probes, &before.config, config); !browser) return browser;
  for (const auto& check : field_checks()) {
    if (auto sentence = check(config, before.config)) return broken(*sentence);
  }
  // Left to the end, so that check_name judges the name as it was sent.
  sqlite_tools::strip_name(config);
  return {};
}

}  // namespace quorvia::agents
