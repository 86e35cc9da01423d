/*
 * Reads and writes the light or dark theme, kept as the "theme" member of the built-in agent's
 * configuration. Both handlers hand the theme to the browser probes before answering, so a read
 * also brings the browsers up to date. A read accepts whatever the store can give, while a write
 * insists on the cloud's present item, since it saves the whole configuration back.
 */
#include "backend/api/appearance.hpp"

#include <fmt/format.h>

#include <expected>
#include <utility>

#include "backend/agents/agents.hpp"
#include "backend/api/agents.hpp"
#include "backend/app/state.hpp"
#include "backend/common/json.hpp"

namespace quorvia::api::appearance {
namespace {

// Takes the theme from an object or from an array of exactly one element: {"theme": "dark"} and
// ["dark"] give the same Request, while [] fails with "invalid length 0". Which themes are allowed
// is left to put.
std::expected<Request, std::string> decode(const Json& body, std::string_view text) {
  const Json* theme = nullptr;
  if (body.is_object()) {
    // Searched in the raw text, because the parsed object holds one value per key and no longer
    // shows a repetition.
    if (repeated_at_top(text, "theme")) return std::unexpected(std::string("duplicate field `theme`"));
    theme = json::find(body, "theme");
    if (theme == nullptr) return std::unexpected(std::string("missing field `theme`"));
  } else if (body.is_array()) {
    if (body.size() != 1) {
      return std::unexpected(fmt::format("invalid length {}, expected struct Request with 1 element", body.size()));
    }
    theme = &body[0];
  } else {
    return std::unexpected(fmt::format("invalid type: {}, expected struct Request", kind_of(body)));
  }
  if (!theme->is_string())
    return std::unexpected(fmt::format("theme: invalid type: {}, expected a string", kind_of(*theme)));
  return Request{theme->get<std::string>()};
}

// "light" only when the configuration says exactly that; anything else reads as "dark".
std::string_view theme_of(const Json& config) { return json::string_at(config, "theme") == kLight ? kLight : kDark; }

Response answered(std::string_view theme) {
  Json body = Json::object();
  body["theme"] = std::string(theme);
  return json_response(body);
}

}  // namespace

void tell_browsers(State& state, std::string theme) {
  // The sync runs only when replace answers true, so not every read of the theme sets it off.
  if (state.probes.configure.theme->replace(std::move(theme))) state.probes.sync_all();
}

asio::awaitable<Response> get(std::shared_ptr<State> state, api::Request) {
  const agents::Agent agent = co_await agents::quorvia(*state->db, state->cloud_store);
  const std::string_view theme = theme_of(agent.config);
  tell_browsers(*state, std::string(theme));
  co_return answered(theme);
}

asio::awaitable<Response> put(std::shared_ptr<State> state, api::Request request) {
  auto given = decode(request.json, request.body);
  if (!given) co_return shape_error(given.error());
  // The comparison is exact: "Light" with a capital is refused, before anything is read or
  // written.
  if (given->theme != kDark && given->theme != kLight) {
    co_return error_response(ApiError::unprocessable(std::string(kBadThemeText)));
  }
  // The cloud's present item, not a list that may be empty only because the cloud could not be asked: the
  // fallback's configuration is written only where the cloud confirms the built-in agent has no item yet.
  auto found = co_await agents::in_cloud_now(*state->db, state->cloud_store, std::string(agents::kBuiltinName));
  if (!found) co_return error_response(agent_error(found.error()));
  const agents::Agent agent = *found ? std::move(**found) : agents::fallback(*state->db);

  // save_any replaces the whole configuration, so the theme is set in a full copy; an object with
  // the theme alone would drop the agent's other settings.
  Json config = agent.config.is_object() ? agent.config : Json::object();
  config["theme"] = given->theme;
  auto saved = co_await agents::save_any(*state->db, state->cloud_store, std::string(agents::kBuiltinName),
                                         agent.description, std::move(config));
  if (!saved) co_return error_response(agent_error(saved.error()));
  // Comes after the save, so a failed one leaves the browsers on their old theme.
  tell_browsers(*state, given->theme);
  co_return answered(given->theme);
}

}  // namespace quorvia::api::appearance
