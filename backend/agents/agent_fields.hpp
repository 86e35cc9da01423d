#pragma once
// The rules of an agent's fields: the name and label of a new agent and the room for it among the person's
// agents, and the checks and clean-up of a configuration about to be saved (its avatar, instructions,
// description, home, browser and the settings of each tool family). A broken rule fails with `invalid`
// and the rule's sentence, a name already in use or a full list with `no_room`.
//
//   auto config = body["config"];
//   auto description = agents::clean_config(config);                       // before the agent is looked up
//   auto checked = agents::check_config(db, probes, this_computer, name, before, config);
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/agents/agents.hpp"
#include "backend/common/json.hpp"

namespace quorvia::probe {
class Probes;
}

namespace quorvia::agents {

inline constexpr std::size_t kMaxAgents = 20;  // besides the built-in agent

// An agent's home settings. `valid_home`: at most 64 bytes of ASCII letters, digits, '-' or '_' (the
// empty id passes). `check_home_name`: null gives "", a string of one line (no '\n' or '\r' anywhere)
// whose trimmed form has at most 100 characters gives that trimmed form, anything else the sentence
// kBadHomeName.
inline constexpr std::string_view kBadHomeName = "'home_name' must be one line of at most 100 characters.";
[[nodiscard]] bool valid_home(std::string_view id);
[[nodiscard]] std::expected<std::string, std::string> check_home_name(const Json& value);

// The trimmed name and label of a new agent's request {"name", "label"} (anything but text reads as "").
struct NewAgent {
  std::string name;
  std::string label;
};
// The name must pass `valid_name`, the label be one line of 1 to 60 characters (both `invalid`); the
// built-in agent's name is `no_room`, as taken.
[[nodiscard]] std::expected<NewAgent, AgentError> new_agent(const Json& body);

// Whether the person may add an agent of this name, judged on the cloud's present list of agent items
// (`device_key` reads them as this desktop does): `no_room` when one of them has the name, or when the
// person has `kMaxAgents` agents besides the built-in one.
[[nodiscard]] std::expected<void, AgentError> room_for(const std::vector<Json>& items, std::string_view name,
                                                       std::string_view device_key);

// The first steps of a save, which need nothing but the configuration: an "avatar" text of at most 200000
// characters, an "instructions" text (or null) of at most 50000, a "description" text or null. Drops the
// members the page may send that are never stored, and "description", from `config`. Answers the
// description when it is text.
[[nodiscard]] std::expected<std::optional<std::string>, AgentError> clean_config(Json& config);

// The browser settings of a configuration about to be saved, an agent's or a task's: "browser_access" and
// "browser_devtools" true, false or null; "browser" a name (trimmed in `fields`) or null. A browser that
// differs from the one of `previous` (null when there is none) must be a paired machine, and when its link
// tells its kind, a browser. `storage` when the paired machines cannot be read.
[[nodiscard]] std::expected<void, AgentError> check_browser(db::Db& db, const probe::Probes& probes,
                                                            const Json* previous, Json& fields);

// The rest of a save of the agent asked for by `name`, once it is found (`before`), in this order: drops
// "theme" unless it is the built-in agent; places the home (a valid id, trimmed, with the shown name of this desktop
// `this_computer`, of the cloud, the one given or the one it had, and no "home_name" otherwise);
// `check_browser`; the settings of each tool family (Docker, the chat model, local and container programs,
// the site links, folders, PostgreSQL connections against the ones of `before`, attached skills, the SQLite
// database name); then the SQLite name's clean-up. The first broken rule answers; `config` is changed in
// place.
[[nodiscard]] std::expected<void, AgentError> check_config(db::Db& db, const probe::Probes& probes,
                                                           std::string_view this_computer, std::string_view name,
                                                           const Agent& before, Json& config);

}  // namespace quorvia::agents
