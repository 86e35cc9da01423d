#include "backend/api/cloud.hpp"

#include <string>

#include "backend/api/cloud_deps.hpp"
#include "backend/api/reset.hpp"
#include "backend/api/routes.hpp"
#include "backend/app/state.hpp"
#include "backend/cloud/account.hpp"
#include "backend/cloud/cloud_data.hpp"
#include "backend/common/json.hpp"
#include "backend/mcp/mcp_relay.hpp"

namespace quorvia::api::cloud {
namespace {

// The account's answers, which fail only when the stored sign-in cannot be read or written.
std::expected<Json, ApiError> answered(db::Result<Json> result) {
  if (!result) return std::unexpected(ApiError::from(result.error()));
  return std::move(*result);
}

// One push pass of the outbox: the number of rows still waiting. An outbox that cannot be read is an
// error, never a count: what waits there cannot be told apart from nothing.
asio::awaitable<std::expected<std::uint64_t, ApiError>> flush_outbox(std::shared_ptr<State> state) {
  const std::uint64_t waiting = co_await cloud_data::flush(mirror_deps(*state));
  if (waiting == cloud_data::kOutboxUnreadable)
    co_return std::unexpected(ApiError::make(500, std::string(ApiError::kDbText)));
  co_return waiting;
}

}  // namespace

std::string waiting_changes_text(std::uint64_t waiting) {
  const bool one = waiting == 1;
  return std::to_string(waiting) + " change" + (one ? "" : "s") + " made on this computer " + (one ? "has" : "have") +
         " not reached Quorvia Cloud yet. Connect to the internet and sign out again, so nothing is lost.";
}

asio::awaitable<Response> sign_in(std::shared_ptr<State> state, Request) {
  co_return respond(answered(co_await state->account.start_sign_in()));
}

asio::awaitable<Response> cancel_sign_in(std::shared_ptr<State> state, Request) {
  co_await state->account.cancel_sign_in();
  co_return respond(answered(state->account.core().status_now()));
}

asio::awaitable<Response> sign_out(std::shared_ptr<State> state, Request) {
  auto waiting = co_await flush_outbox(state);
  if (!waiting) co_return error_response(waiting.error());
  if (*waiting > 0) {
    auto record = quorvia::account::stored_in(*state->db);
    // Whether the waiting rows would be lost cannot be told without the record: nothing is wiped.
    if (!record) co_return error_response(ApiError::from(record.error()));
    if (*record) co_return error_response(ApiError::conflict(waiting_changes_text(*waiting)));
  }
  auto cleared = co_await reset::clear_local(state);
  if (!cleared) co_return error_response(cleared.error());
  auto status = answered(state->account.core().status_now());
  if (!status) co_return error_response(status.error());
  (*status)["cleared"] = static_cast<std::uint64_t>(*cleared);
  co_return json_response(*status);
}

std::expected<Json, ApiError> account(State& state, const Request&) {
  // `mcp_connected`: whether the relay's last poll succeeded.
  state.account.set_mcp_connected(state.mcp_relay->joined());
  return answered(state.account.core().status_now());
}

std::expected<Json, ApiError> status(State& state, const Request&) {
  Json out = Json::object();
  out["enabled"] = state.cloud_store.enabled();
  auto record = quorvia::account::stored_in(*state.db);
  out["signed_in"] = record && record->has_value();
  auto error = state.cloud_store.last_error();
  out["error"] = error ? Json(code_name(*error)) : Json(nullptr);
  return out;
}

}  // namespace quorvia::api::cloud
