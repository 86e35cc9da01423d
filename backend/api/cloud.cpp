#include "backend/api/cloud.hpp"

#include "backend/account.hpp"
#include "backend/api/routes.hpp"
#include "backend/json.hpp"
#include "backend/state.hpp"

namespace quorvia::api::cloud {

// FIXME: copies the MCP relay's connected flag into the account first, once the relay exists.
std::expected<Json, ApiError> account(State& state, const Request&) { return state.account.core().status_now(); }

std::expected<Json, ApiError> status(State& state, const Request&) {
  Json out = Json::object();
  out["enabled"] = state.cloud_store.enabled();
  auto record = quorvia::account::stored_in(*state.db);
  out["signed_in"] = record && record->has_value();
  auto error = state.cloud_store.last_error();
  out["error"] = error ? Json(*error) : Json(nullptr);
  return out;
}

}  // namespace quorvia::api::cloud
