/*
 * Runs chat turns, decides where a provider's model calls go, and builds the list of models the
 * page can choose from. A turn is parsed, given its set-up and then run under its turn id, which
 * is what a later cancel refers to. The model list starts from the built-in catalog, takes live
 * names from configured servers with open lists, and finally fills the gaps from the account's
 * other desktops. Failures from the turn, remote and storage layers are turned into ApiError
 * values, so each route only has to pass on a result or an error.
 */
#include "backend/api/chat.hpp"

#include "backend/api/desktops.hpp"
#include "backend/api/providers.hpp"
#include "backend/app/state.hpp"
#include "backend/chat/agent_turn.hpp"
#include "backend/desktops/desktops.hpp"
#include "backend/desktops/remote_turns.hpp"
#include "backend/providers/providers.hpp"

namespace quorvia::api {
namespace {

// `cloud` and `failed` have no reason code of their own. With no default branch, a compiler that
// warns about unhandled enumerators can point out a code added later.
std::optional<std::string_view> reason_code(remote_turns::RemoteErrorCode code) {
  switch (code) {
    case remote_turns::RemoteErrorCode::agent_offline:
      return "agent_offline";
    case remote_turns::RemoteErrorCode::no_key:
      return "no_key";
    case remote_turns::RemoteErrorCode::no_model:
      return "no_model";
    case remote_turns::RemoteErrorCode::no_cloud_key:
      return "no_cloud_key";
    case remote_turns::RemoteErrorCode::cloud:
    case remote_turns::RemoteErrorCode::failed:
      break;
  }
  return std::nullopt;
}

}  // namespace

ApiError messages_error(const quorvia::chat::MessagesError& error) { return ApiError::unprocessable(error.detail); }

ApiError remote_error(const remote_turns::RemoteError& error) {
  ApiError out = error.cloud ? ApiError::from(*error.cloud) : ApiError::make(error.status, error.detail);
  // Assigned after both branches, so it also replaces any code that came with the converted cloud
  // error: a `cloud` or `failed` error leaves without one.
  out.code = reason_code(error.code);
  return out;
}

ApiError turn_error(const quorvia::chat::TurnError& error) {
  using Code = quorvia::chat::TurnErrorCode;
  // A bad request leaves the switch for the 422 at the end, which also answers any value the cases
  // do not name.
  switch (error.code) {
    case Code::bad_request:
      break;
    case Code::no_agent:
      return ApiError::not_found(error.detail);
    case Code::no_model:
      return ApiError::make(409, error.detail, "no_model");
    case Code::no_key:
      return ApiError::make(409, error.detail, "no_key");
    case Code::key_store:
      return ApiError::make(error.status, error.detail);
    case Code::handed_off:
      // The remote error knows more than the turn does, so it decides the answer when present;
      // without it the turn's own detail goes out as a 502.
      if (error.remote) return remote_error(*error.remote);
      return ApiError::make(502, error.detail);
    case Code::model:
      return ApiError::make(502, error.detail);
  }
  return ApiError::unprocessable(error.detail);
}

}  // namespace quorvia::api

namespace quorvia::api::chat {

std::string live_url(const State& state, const models::ProviderSpec& provider, std::string_view url) {
  if (!url.empty()) return std::string(url);
  if (auto it = state.endpoints.bases.find(provider.id); it != state.endpoints.bases.end()) return it->second;
  return {};
}

asio::awaitable<std::expected<std::optional<Reach>, ApiError>> reach(std::shared_ptr<State> state,
                                                                     const models::ProviderSpec& provider) {
  // The catalog entry is looked up again by id. An id the catalog does not have skips the local
  // check and goes straight to the relay choice.
  if (const auto* again = models::provider(provider.id)) {
    auto connection = providers::connection_for(*state, *again);
    // A connection that cannot be read ends the search, since going on to the relay would hide the
    // failure behind another desktop.
    if (!connection) co_return std::unexpected(std::move(connection).error());
    // A stored connection is not enough by itself. A provider that is not local and has an empty
    // key falls through to the relay, while a local one is used here even without a key.
    if (*connection && (again->local || !(*connection)->key.empty())) {
      co_return std::optional<Reach>(Here{(*connection)->key, (*connection)->base_url});
    }
  }
  auto relay = co_await quorvia::desktops::relay_for(api::desktops::deps(state), std::string(provider.id));
  if (!relay) co_return std::optional<Reach>();
  co_return std::optional<Reach>(Remote{std::move(relay->first)});
}

asio::awaitable<std::expected<Json, ApiError>> chat_turn(std::shared_ptr<State> state, std::string agent_name,
                                                         Json body, std::string_view surface) {
  auto request = quorvia::chat::turn_request(std::move(agent_name), body, surface);
  if (!request) co_return std::unexpected(turn_error(request.error()));
  // Copied out first, because the next line moves the request away and the id is still needed to
  // register the turn.
  auto id = request->turn_id;
  auto turn = quorvia::chat::agent_turn(std::move(*request), set_up(state));
  co_return co_await run_cancellable(std::move(state), std::move(id), std::move(turn));
}

asio::awaitable<Response> turn(std::shared_ptr<State> state, Request request) {
  std::string name = request.param("agent_name");
  co_return respond(
      co_await chat_turn(std::move(state), std::move(name), std::move(request.json), quorvia::chat::kSurfaceChat));
}

asio::awaitable<Response> cancel(std::shared_ptr<State> state, Request request) {
  Json answer = Json::object();
  answer["stopped"] = cancel_turn(*state, request.param("turn_id"));
  co_return json_response(answer);
}

Json model_row(std::string_view id, std::string_view label) {
  Json model = Json::object();
  model["id"] = id;
  model["label"] = label;
  return model;
}

// The models of a provider whose list is open: those its configured server lists now, else `models`
// as they are; `error` gets the listing's failure when the catalog names no model of its own.
asio::awaitable<std::expected<void, ApiError>> read_open_models(State& state, const models::ProviderSpec& provider,
                                                                Json& models, Json& error) {
  auto connection = providers::connection_for(state, provider);
  if (!connection) co_return std::unexpected(std::move(connection).error());
  // Without a connection there is no server to ask, so `models` stays as the caller filled it.
  if (!*connection) co_return std::expected<void, ApiError>();
  const std::string base = live_url(state, provider, (*connection)->base_url);
  auto listed =
      co_await quorvia::providers::list_models(state.client, std::string(provider.id), base, (*connection)->key);
  // Only a non-empty listing replaces the catalog's models. With m1 and m2 in the catalog, a
  // server listing m3 leaves just m3, while an empty or failed listing leaves m1 and m2 with a
  // null error.
  if (listed && !listed->empty()) {
    models = Json::array();
    for (const auto& id : *listed) models.push_back(model_row(id, id));
  } else if (!listed && provider.models.empty()) {
    error = listed.error();
  }
  co_return std::expected<void, ApiError>();
}

// {"provider", "label", "configured", "models", "error"} of one catalog provider.
asio::awaitable<std::expected<Json, ApiError>> model_entry(std::shared_ptr<State> state,
                                                           const models::ProviderSpec& provider) {
  auto credential = providers::stored(*state, provider);
  if (!credential) co_return std::unexpected(std::move(credential).error());
  auto configured = providers::usable(*state, *credential);
  if (!configured) co_return std::unexpected(std::move(configured).error());
  Json models = Json::array();
  // The catalog's models go in first, as the fallback for a live listing that brings nothing.
  for (const auto& spec : provider.models) models.push_back(model_row(spec.id, spec.label));
  Json error(nullptr);
  if (provider.open_models && *configured) {
    auto read = co_await read_open_models(*state, provider, models, error);
    if (!read) co_return std::unexpected(std::move(read).error());
  }
  Json entry = Json::object();
  entry["provider"] = provider.id;
  entry["label"] = provider.label;
  entry["configured"] = *configured;
  entry["models"] = std::move(models);
  entry["error"] = std::move(error);
  co_return entry;
}

asio::awaitable<std::expected<Json, ApiError>> model_list(std::shared_ptr<State> state) {
  Json entries = Json::array();
  for (const auto& provider : models::PROVIDERS) {
    // Providers are read one after another, so their waiting times add up. A credential or
    // connection that cannot be read ends the whole list, whereas a failed live listing costs at
    // most its own entry.
    auto entry = co_await model_entry(state, provider);
    if (!entry) co_return std::unexpected(std::move(entry).error());
    entries.push_back(std::move(*entry));
  }
  Json out = Json::object();
  out["providers"] = std::move(entries);
  co_return out;
}

void with_other_desktops(Json& list, const Json& desktops) {
  auto it = list.find("providers");
  if (it == list.end() || !it->is_array()) return;
  const Json* all = json::find(desktops, "desktops");
  for (auto& entry : *it) {
    // This desktop's own set-up wins: an entry already configured is never replaced by another
    // desktop's offer.
    if (json::is_true(entry, "configured")) continue;
    const auto provider = json::string_at(entry, "provider").value_or("");
    auto relay = quorvia::desktops::relay_in(desktops, provider);
    if (!relay) continue;
    // The chosen desktop's offer of the provider.
    const Json* offer = nullptr;
    // For an unconfigured provider p whose relay choice is desktop d2, the outer loop passes over
    // d1, the inner one takes the first offer in d2's "ai" that names p, and both stop there.
    for (const auto& desktop : *all) {
      if (json::string_at(desktop, "install_id") != relay->first) continue;
      for (const auto& offered : json::member_or_null(desktop, "ai")) {
        if (json::string_at(offered, "provider") == provider) {
          offer = &offered;
          break;
        }
      }
      break;
    }
    entry["configured"] = true;
    // When the chosen desktop has no matching offer, the entry still counts as configured but its
    // models are null.
    entry["models"] = offer ? json::member_or_null(*offer, "models") : Json(nullptr);
    entry["error"] = nullptr;
    entry["via"] = relay->second;
  }
}

asio::awaitable<Response> models(std::shared_ptr<State> state, Request request) {
  // The cloud's list is passed on as it comes; neither this desktop's providers nor the other
  // desktops are consulted.
  if (request.query_param("home") == "cloud") {
    auto listed = co_await remote_turns::cloud_models(remote_deps(*state));
    if (!listed) co_return error_response(ApiError::from(listed.error()));
    co_return json_response(*listed);
  }
  auto list = co_await model_list(state);
  if (!list) co_return error_response(list.error());
  const Json& entries = (*list)["providers"];
  // The other desktops are asked only when a provider here is unconfigured, which saves that call
  // in the common complete case.
  const bool all_configured =
      std::all_of(entries.begin(), entries.end(), [](const Json& entry) { return json::is_true(entry, "configured"); });
  if (!all_configured) {
    // A failed desktop list is not reported: the page still gets this desktop's own entries, with
    // the gaps left unfilled.
    if (auto desktops = co_await quorvia::desktops::list(api::desktops::deps(state))) {
      with_other_desktops(*list, *desktops);
    }
  }
  co_return json_response(*list);
}

}  // namespace quorvia::api::chat
