/*
 * Serves the agent routes on top of the agents module and the cloud store, and maps agent errors
 * to HTTP answers. A request is checked first, then compared with what the cloud holds, and only
 * then is anything written; the reply to a create or save is built from the stored agent, its
 * avatar turned into a data URL. A name missing from the cached list is looked up again in the
 * cloud's present list, so a failed read is answered as an error and not as a missing agent.
 * Saving and deleting also keep the local credential store in step, which makes the order of their
 * steps matter.
 */
#include "backend/api/agents.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "backend/agents/agent_fields.hpp"
#include "backend/agents/agents.hpp"
#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/core/credentials.hpp"
#include "backend/core/usage.hpp"
#include "backend/databases/postgres_tools.hpp"
#include "backend/desktops/desktops.hpp"
#include "backend/home/topics.hpp"
#include "backend/store/db.hpp"

namespace quorvia::api {
namespace {

using quorvia::agents::Agent;
namespace agent = quorvia::agents;

constexpr std::string_view kBuiltinKept = "The default agent cannot be deleted.";
constexpr std::string_view kConfigNotObject = "'config' must be an object.";
constexpr std::string_view kNotSaved = "Failed to save agent configuration.";

Response fail(const ApiError& error) { return error_response(error); }
Response fail(const agent::AgentError& error) { return error_response(agent_error(error)); }

std::string not_found(std::string_view name) { return fmt::format("Agent '{}' not found", name); }

// The agent of that name, confirmed with the cloud's present list when the cached one lacks it: a list
// that could not be read answers the cloud's error rather than "not found".
asio::awaitable<std::expected<std::optional<Agent>, agent::AgentError>> existing(State& state, std::string name) {
  // get_any answers the built-in agent from its fallback when no item is known, so that name needs
  // no second look; any other missing name is asked for again.
  auto found = co_await agent::get_any(*state.db, state.cloud_store, name);
  if (found || name == agent::kBuiltinName) co_return found;
  co_return co_await agent::in_cloud_now(*state.db, state.cloud_store, std::move(name));
}

// Takes the agent over and swaps an "asset:" avatar for its data URL before building the detail; a
// picture that cannot be read leaves the reference in place.
asio::awaitable<Json> shown(State& state, Agent agent) {
  co_return (co_await agent::with_avatar(state.cloud_store, std::move(agent))).detail();
}

}  // namespace

ApiError agent_error(const agents::AgentError& error) {
  switch (error.code) {
    case agents::AgentErrorCode::not_found:
      return ApiError::not_found(error.detail);
    case agents::AgentErrorCode::bad_picture:
    case agents::AgentErrorCode::invalid:
      return ApiError::unprocessable(error.detail);
    case agents::AgentErrorCode::no_room:
      return ApiError::conflict(error.detail);
    case agents::AgentErrorCode::storage:
      // The database's own error picks the answer when it came along; without one, a 500 with the
      // general database text is sent.
      if (error.db) return ApiError::from(*error.db);
      return ApiError::make(500, std::string(ApiError::kDbText));
    case agents::AgentErrorCode::cloud:
      break;
  }
  // An error that carries no CloudError is answered as an unreachable cloud with the agent error's
  // own detail.
  return ApiError::from(error.cloud.value_or(CloudError::failure(CloudErrorCode::unreachable, error.detail)));
}

namespace config {

asio::awaitable<Response> list_agents(std::shared_ptr<State> state, Request) {
  Json rows = Json::array();
  // Pictures are read one agent after another, so the rows keep list_all's order by name.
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
  auto given = agent::new_agent(request.json);
  if (!given) co_return fail(given.error());
  const std::string& name = given->name;

  // The duplicate and limit checks need the cloud's list itself: an empty list that only stands for a
  // failed read would let both through.
  auto items = co_await state->cloud_store.items_now(std::string(agent::kKind));
  if (!items) co_return fail(ApiError::from(items.error()));
  // The same install id serves three times: in the room check, as the new agent's home, and to
  // pick this desktop's device entry from the stored item.
  const std::string key = agent::device_key(*state->db);
  if (auto room = agent::room_for(*items, name, key); !room) co_return fail(room.error());

  Json data = agent::new_item_data(name, given->label, key, desktops::this_computer_name(), cloud_store::now());
  auto stored =
      co_await state->cloud_store.put(std::string(agent::kKind), db::new_id(), name, std::move(data), std::nullopt);
  if (!stored) co_return fail(ApiError::from(stored.error()));
  // Built from the item that put answered, so no second read is needed.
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
                                                           Json previous, std::optional<cloud_store::BasedOn> seen) {
  json::remove(config, "profile");
  // The avatar goes first: a refused picture ends the save before any password is stored, so there
  // is none to take back. The previous configuration tells which picture the new avatar replaces.
  auto old_picture = co_await agent::store_avatar(state->cloud_store, config, &previous);
  if (!old_picture) co_return std::unexpected(agent_error(old_picture.error()));

  credentials::Store secrets(*state->db, state->fernet);
  postgres_tools::keep_owned_password_ids(config, &previous);
  // save_any never writes a plain password, so the passwords have to be in the credential store
  // before it runs. new_ids names the ones added here, which a failed save takes out again.
  auto new_ids = postgres_tools::store_passwords(secrets, config);
  if (!new_ids) co_return std::unexpected(ApiError::from(new_ids.error()));

  auto saved = co_await agent::save_any(*state->db, state->cloud_store, name, description, config, seen);
  if (!saved) {
    // Only the new ids go; the passwords of the earlier configuration stay, because that
    // configuration remains in use.
    postgres_tools::delete_passwords(secrets, *new_ids);
    co_return std::unexpected(agent_error(saved.error()));
  }
  // Waits for the save, because until then the stored configuration still refers to the old
  // passwords and the old picture.
  postgres_tools::delete_passwords(secrets, postgres_tools::dropped_passwords(&previous, &config));
  // For example, when a new upload takes the place of "asset:7", old_picture holds 7 and that
  // picture is deleted here; when the avatar is still "asset:7", it is empty and nothing is
  // deleted.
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
  // The result is nested: the outer part fails on a broken rule, the inner one is empty when there
  // is no description to take from the request.
  auto description = agent::clean_config(config);
  if (!description) co_return fail(description.error());
  // A malformed value is refused here, before the cloud is asked. The result later lets save_any
  // refuse a save based on an outdated copy.
  auto seen = cloud_store::based_on(request.json);
  if (!seen) co_return fail(ApiError::unprocessable(std::move(seen).error()));

  auto found = co_await existing(*state, name);
  if (!found) co_return fail(found.error());
  if (!*found) co_return fail(ApiError::not_found(fmt::format("Agent '{}' not found: add it first.", name)));
  // Kept unchanged through the save: it is the basis of the checks, the source of the old
  // passwords and picture, and the earlier side of the usage comparison.
  const Agent before = std::move(**found);
  auto checked = agent::check_config(*state->db, state->probes, desktops::this_computer_name(), name, before, config);
  if (!checked) co_return fail(checked.error());
  const Json& previous = before.config;

  // Without a new description the stored one is passed on, because save_any writes null for an
  // empty optional.
  std::optional<std::string> saved_description = *description ? *description : before.description;
  if (auto saved = co_await save_config(state, name, std::move(saved_description), config, previous, *seen); !saved) {
    co_return fail(saved.error());
  }

  // Read back through the store, so the answer shows the agent as stored, with the revision the
  // page's next save can be compared with.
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
  // Merges in only this desktop's device entry, so the passwords deleted below are those of the
  // PostgreSQL connections set up here; other desktops' entries are not looked at.
  const Agent gone = agent::from_cloud(*item, agent::device_key(*state->db));
  auto removed =
      co_await state->cloud_store.remove(std::string(agent::kKind), json::string_at(*item, "item_id").value_or(""));
  // A refused removal ends here, leaving the passwords and the conversation as they were.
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
