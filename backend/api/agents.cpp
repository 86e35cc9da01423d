#include "backend/api/agents.hpp"

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/agents/agents.hpp"
#include "backend/api/chat.hpp"
#include "backend/app/state.hpp"
#include "backend/browser/sites.hpp"
#include "backend/common/json.hpp"
#include "backend/common/text.hpp"
#include "backend/core/credentials.hpp"
#include "backend/core/usage.hpp"
#include "backend/databases/postgres_tools.hpp"
#include "backend/databases/sqlite_tools.hpp"
#include "backend/desktops/desktops.hpp"
#include "backend/docker/container_programs.hpp"
#include "backend/docker/docker_tools.hpp"
#include "backend/folders/folders.hpp"
#include "backend/home/topics.hpp"
#include "backend/programs/local_programs.hpp"
#include "backend/skills/skills.hpp"
#include "backend/store/db.hpp"

namespace quorvia::api {
namespace {

using quorvia::agents::Agent;
namespace agent = quorvia::agents;

constexpr std::size_t kMaxLabel = 60;
constexpr std::size_t kMaxAvatar = 200000;
constexpr std::size_t kMaxInstructions = 50000;

constexpr std::string_view kBadName =
    "An agent's name must start with a lowercase letter and hold only lowercase letters, digits, '-' or '_' (30 at "
    "most).";
constexpr std::string_view kBadLabel = "An agent's label must be one line of 1 to 60 characters.";
constexpr std::string_view kTooMany = "You have 20 agents already: delete one to add another.";
constexpr std::string_view kBuiltinKept = "The default agent cannot be deleted.";
constexpr std::string_view kConfigNotObject = "'config' must be an object.";
constexpr std::string_view kAvatarTooLarge = "'avatar' is too large (max 200000 characters) — use a smaller image.";
constexpr std::string_view kInstructionsNotText = "'instructions' must be a string";
constexpr std::string_view kInstructionsTooLong = "'instructions' is too long (max 50000 characters).";
constexpr std::string_view kDescriptionNotText = "'description' must be a string";
constexpr std::string_view kBadHome = "'home' must be one of your desktops' ids.";
constexpr std::string_view kNotSaved = "Failed to save agent configuration.";
constexpr std::string_view kCloudHome = "cloud";
constexpr std::string_view kCloudHomeName = "Quorvia Cloud";

// Keys the page may send that are never stored.
constexpr std::string_view kDropped[] = {"creator",  "creator_name",   "workspace",   "tools",
                                         "database", "database_write", "llm_enabled", "quorvia_ai"};

Response fail(const ApiError& error) { return error_response(error); }
Response fail(const agent::AgentError& error) { return error_response(agent_error(error)); }

std::string not_found(std::string_view name) { return fmt::format("Agent '{}' not found", name); }

std::expected<void, ApiError> sentence(std::optional<std::string> failure) {
  if (failure) return std::unexpected(ApiError::unprocessable(std::move(*failure)));
  return {};
}
std::expected<void, ApiError> sentence(std::expected<void, std::string> checked) {
  return sentence(checked ? std::nullopt : std::optional<std::string>(std::move(checked).error()));
}

// The checks of the tool families on the configuration about to be saved, in the order they run after
// the browser check; the first failure answers. `previous` is the agent's configuration before the save.
// Each family's check takes its place in this list, in this order: Docker fields, the chat model, local
// programs, container programs, the site links, folders, PostgreSQL connections, attached skills, the
// SQLite database name (whose clean-up of the name runs after the list).
using FieldCheck = std::function<std::expected<void, ApiError>(const Json& config, const Json& previous)>;

const std::vector<FieldCheck>& field_checks() {
  static const std::vector<FieldCheck> checks = {
      [](const Json& config, const Json&) { return sentence(docker_tools::check_fields(config)); },
      [](const Json& config, const Json&) { return chat::check_choice(config); },
      [](const Json& config, const Json&) {
        return sentence(local_programs::check(json::find(config, "local_programs")));
      },
      [](const Json& config, const Json&) {
        return sentence(container_programs::check(json::find(config, "container_programs")));
      },
      [](const Json& config, const Json&) { return sentence(sites::check_all(config)); },
      [](const Json& config, const Json&) { return sentence(folders::check(json::find(config, "folders"))); },
      [](const Json& config, const Json& previous) {
        return sentence(postgres_tools::check(json::find(config, "postgres_databases"), previous));
      },
      [](const Json& config, const Json&) { return sentence(skills::check_attached(json::find(config, "skills"))); },
      [](const Json& config, const Json&) {
        return sentence(sqlite_tools::check_name(json::find(config, "sqlite_database")));
      },
  };
  return checks;
}

// The agent of that name, confirmed with the cloud's present list when the cached one lacks it: a list
// that could not be read answers the cloud's error rather than "not found".
asio::awaitable<std::expected<std::optional<Agent>, agent::AgentError>> existing(State& state, std::string name) {
  auto found = co_await agent::get_any(*state.db, state.cloud_store, name);
  if (found || name == agent::kBuiltinName) co_return found;
  co_return co_await agent::in_cloud_now(*state.db, state.cloud_store, std::move(name));
}

asio::awaitable<Json> shown(State& state, Agent agent) {
  co_return (co_await agent::with_avatar(state.cloud_store, std::move(agent))).detail();
}

// Steps of the save that read the body; `config` is cleaned in place.
std::expected<std::optional<std::string>, ApiError> clean(Json& config) {
  if (const Json* avatar = json::find(config, "avatar"); avatar != nullptr && avatar->is_string()) {
    if (text::char_count(avatar->get_ref<const std::string&>()) > kMaxAvatar) {
      return std::unexpected(ApiError::unprocessable(std::string(kAvatarTooLarge)));
    }
  }
  for (const auto key : kDropped) json::remove(config, key);
  if (const Json* instructions = json::find(config, "instructions"); instructions != nullptr) {
    if (!instructions->is_string() && !instructions->is_null()) {
      return std::unexpected(ApiError::unprocessable(std::string(kInstructionsNotText)));
    }
    if (instructions->is_string() && text::char_count(instructions->get_ref<const std::string&>()) > kMaxInstructions) {
      return std::unexpected(ApiError::unprocessable(std::string(kInstructionsTooLong)));
    }
  }
  std::optional<std::string> description;
  if (const Json* given = json::find(config, "description"); given != nullptr) {
    if (!given->is_string() && !given->is_null()) {
      return std::unexpected(ApiError::unprocessable(std::string(kDescriptionNotText)));
    }
    if (given->is_string()) description = given->get<std::string>();
    json::remove(config, "description");
  }
  return description;
}

// The home and its shown name; `config` changed in place.
std::expected<void, ApiError> place_home(State& state, const Agent& before, Json& config) {
  if (const Json* home = json::find(config, "home"); home != nullptr && !home->is_null()) {
    if (!home->is_string()) return std::unexpected(ApiError::unprocessable(std::string(kBadHome)));
    const std::string trimmed(text::trim(home->get_ref<const std::string&>()));
    if (!remote_turns::valid_home(trimmed)) return std::unexpected(ApiError::unprocessable(std::string(kBadHome)));
    config["home"] = trimmed;
  }
  const Json* sent = json::find(config, "home_name");
  auto given = remote_turns::check_home_name(sent != nullptr ? *sent : Json());
  if (!given) return std::unexpected(ApiError::unprocessable(std::move(given).error()));
  json::remove(config, "home_name");

  const std::string home = json::string_at(config, "home").value_or("");
  std::string name;
  if (home.empty()) {
  } else if (home == agent::device_key(*state.db)) {
    name = desktops::this_computer_name();
  } else if (home == kCloudHome) {
    name = kCloudHomeName;
  } else if (!given->empty()) {
    name = *given;
  } else {
    const std::string old_text = json::string_at(before.config, "home").value_or("");
    const std::string old_home(text::trim(old_text));
    const std::string old_name = json::string_at(before.config, "home_name").value_or("");
    if (old_home == home) name = std::string(text::trim(old_name));
  }
  if (!name.empty()) config["home_name"] = name;
  return {};
}

ApiError taken(std::string_view name) {
  return ApiError::conflict(fmt::format("There is already an agent named '{}'.", name));
}

// Whether the person may add an agent of this name: 409 when one of the cloud's items has it, or when
// they have as many agents as they may.
std::expected<void, ApiError> room_for(const std::vector<Json>& items, std::string_view name, std::string_view key) {
  std::size_t own = 0;
  for (const auto& item : items) {
    const Agent listed = agent::from_cloud(item, key);
    if (listed.name == name) return std::unexpected(taken(name));
    if (listed.name != agent::kBuiltinName) ++own;
  }
  if (own >= config::kMaxAgents) return std::unexpected(ApiError::conflict(std::string(kTooMany)));
  return {};
}

}  // namespace

ApiError agent_error(const agents::AgentError& error) {
  switch (error.code) {
    case agents::AgentErrorCode::not_found:
      return ApiError::not_found(error.detail);
    case agents::AgentErrorCode::bad_picture:
      return ApiError::unprocessable(error.detail);
    case agents::AgentErrorCode::cloud:
      break;
  }
  return ApiError::from(error.cloud.value_or(CloudError::failure(CloudErrorCode::unreachable, error.detail)));
}

namespace config {

std::expected<void, ApiError> check_browser(State& state, const Json* previous, Json& fields) {
  for (const auto key : {"browser_access", "browser_devtools"}) {
    const Json* value = json::find(fields, key);
    if (value != nullptr && !value->is_boolean() && !value->is_null()) {
      return std::unexpected(ApiError::unprocessable(fmt::format("'{}' must be true or false.", key)));
    }
  }
  if (const Json* browser = json::find(fields, "browser"); browser != nullptr && !browser->is_null()) {
    if (!browser->is_string()) {
      return std::unexpected(ApiError::unprocessable("'browser' must be the name of a browser."));
    }
    fields["browser"] = std::string(text::trim(browser->get_ref<const std::string&>()));
  }
  const std::string now = agent::browser_of(fields);
  const std::string before = previous != nullptr ? agent::browser_of(*previous) : std::string();
  if (now.empty() || now == before) return {};
  auto paired = probe::machine(*state.db, now);
  if (!paired) return std::unexpected(ApiError::from(paired.error()));
  if (!*paired) return std::unexpected(ApiError::unprocessable(fmt::format("There is no browser named '{}'.", now)));
  // A link that is not connected has no kind to tell, and passes.
  const Json status = state.probes.status_of(now);
  const Json* kind = json::find(status["info"], "kind");
  if (kind != nullptr && kind->is_string() && *kind != "browser") {
    return std::unexpected(
        ApiError::unprocessable(fmt::format("'{}' is not a browser. Pick one running the Quorvia extension.", now)));
  }
  return {};
}

asio::awaitable<Response> list_agents(std::shared_ptr<State> state, Request) {
  Json rows = Json::array();
  for (auto& one : co_await agent::list_all(*state->db, state->cloud_store)) {
    rows.push_back((co_await agent::with_avatar(state->cloud_store, std::move(one))).list_row());
  }
  co_return json_response(Json::object({{"rows", std::move(rows)}}));
}

asio::awaitable<Response> get_agent(std::shared_ptr<State> state, Request request) {
  const std::string name = request.param("agent_name");
  auto found = co_await existing(*state, name);
  if (!found) co_return fail(found.error());
  if (!*found) co_return fail(ApiError::not_found(not_found(name)));
  co_return json_response(co_await shown(*state, std::move(**found)));
}

asio::awaitable<Response> create_agent(std::shared_ptr<State> state, Request request) {
  const std::string name(text::trim(json::string_at(request.json, "name").value_or("")));
  const std::string given_label = json::string_at(request.json, "label").value_or("");
  const std::string label(text::trim(given_label));
  if (!agent::valid_name(name)) co_return fail(ApiError::unprocessable(std::string(kBadName)));
  if (label.empty() || text::char_count(label) > kMaxLabel || label.find('\n') != std::string::npos) {
    co_return fail(ApiError::unprocessable(std::string(kBadLabel)));
  }
  if (name == agent::kBuiltinName) co_return fail(taken(name));

  // The duplicate and limit checks need the cloud's list itself: an empty list that only stands for a
  // failed read would let both through.
  auto items = co_await state->cloud_store.items_now(std::string(agent::kKind));
  if (!items) co_return fail(ApiError::from(items.error()));
  const std::string key = agent::device_key(*state->db);
  if (auto room = room_for(*items, name, key); !room) co_return fail(room.error());

  Json data = agent::new_item_data(name, label, key, desktops::this_computer_name(), cloud_store::now());
  auto stored =
      co_await state->cloud_store.put(std::string(agent::kKind), db::new_id(), name, std::move(data), std::nullopt);
  if (!stored) co_return fail(ApiError::from(stored.error()));
  Agent created = agent::from_cloud(*stored, key);
  state->usage.track("Agent Created", Json::object());
  co_return json_response(co_await shown(*state, std::move(created)), 201);
}

namespace {

// Stores a checked configuration: its avatar, its PostgreSQL passwords, then the agent. Passwords written
// for a save that fails are deleted again; those the configuration no longer holds go once it is saved,
// and so does the picture it replaced.
asio::awaitable<std::expected<void, ApiError>> save_config(std::shared_ptr<State> state, std::string name,
                                                           std::optional<std::string> description, Json config,
                                                           Json previous) {
  json::remove(config, "profile");
  auto old_picture = co_await agent::store_avatar(state->cloud_store, config, &previous);
  if (!old_picture) co_return std::unexpected(agent_error(old_picture.error()));

  credentials::Store secrets(*state->db, state->fernet);
  postgres_tools::keep_owned_password_ids(config, &previous);
  auto new_ids = postgres_tools::store_passwords(secrets, config);
  if (!new_ids) co_return std::unexpected(ApiError::from(new_ids.error()));

  auto saved = co_await agent::save_any(*state->db, state->cloud_store, name, description, config);
  if (!saved) {
    postgres_tools::delete_passwords(secrets, *new_ids);
    co_return std::unexpected(agent_error(saved.error()));
  }
  postgres_tools::delete_passwords(secrets, postgres_tools::dropped_passwords(&previous, &config));
  if (*old_picture) co_await state->cloud_store.delete_asset(std::move(**old_picture));
  co_return std::expected<void, ApiError>();
}

}  // namespace

asio::awaitable<Response> put_agent(std::shared_ptr<State> state, Request request) {
  const std::string name = request.param("agent_name");
  const Json* body_config = json::find(request.json, "config");
  if (body_config == nullptr || !body_config->is_object()) {
    co_return fail(ApiError::unprocessable(std::string(kConfigNotObject)));
  }
  Json config = *body_config;
  auto description = clean(config);
  if (!description) co_return fail(description.error());

  auto found = co_await existing(*state, name);
  if (!found) co_return fail(found.error());
  if (!*found) co_return fail(ApiError::not_found(fmt::format("Agent '{}' not found: add it first.", name)));
  const Agent before = std::move(**found);
  if (name != agent::kBuiltinName) json::remove(config, "theme");

  if (auto placed = place_home(*state, before, config); !placed) co_return fail(placed.error());
  if (auto browser = check_browser(*state, &before.config, config); !browser) co_return fail(browser.error());
  const Json& previous = before.config;
  for (const auto& check : field_checks()) {
    if (auto passed = check(config, previous); !passed) co_return fail(passed.error());
  }
  sqlite_tools::strip_name(config);

  std::optional<std::string> saved_description = *description ? *description : before.description;
  if (auto saved = co_await save_config(state, name, std::move(saved_description), config, previous); !saved) {
    co_return fail(saved.error());
  }

  auto after = co_await agent::get_any(*state->db, state->cloud_store, name);
  if (!after) co_return fail(ApiError::make(500, std::string(kNotSaved)));
  usage::tools_changed(state->usage, previous, after->config);
  co_return json_response(co_await shown(*state, std::move(*after)));
}

}  // namespace config

namespace library {

asio::awaitable<Response> delete_agent(std::shared_ptr<State> state, Request request) {
  const std::string name = request.param("agent_name");
  if (name == agent::kBuiltinName) co_return fail(ApiError::make(400, std::string(kBuiltinKept)));

  auto item = co_await state->cloud_store.find(std::string(agent::kKind), std::nullopt, name);
  if (!item) {
    // Confirm with the cloud's present list, so that a failed read is not taken for a missing agent.
    auto fresh = co_await state->cloud_store.items_now(std::string(agent::kKind));
    if (!fresh) co_return fail(ApiError::from(fresh.error()));
    for (auto& candidate : *fresh) {
      if (json::string_at(candidate, "name") == name) {
        item = std::move(candidate);
        break;
      }
    }
    if (!item) co_return fail(ApiError::not_found(not_found(name)));
  }
  const Agent gone = agent::from_cloud(*item, agent::device_key(*state->db));
  auto removed =
      co_await state->cloud_store.remove(std::string(agent::kKind), json::string_at(*item, "item_id").value_or(""));
  if (!removed) co_return fail(ApiError::from(removed.error()));

  credentials::Store secrets(*state->db, state->fernet);
  postgres_tools::delete_passwords(secrets, postgres_tools::dropped_passwords(&gone.config, nullptr));
  // The direct conversation goes too, here and (through the outbox) in the cloud.
  if (auto forgotten = topics::save(*state->db, "dm:" + name, Json::array()); !forgotten) {
    co_return fail(ApiError::from(forgotten.error()));
  }
  co_return Response{204, "application/json", ""};
}

}  // namespace library
}  // namespace quorvia::api
