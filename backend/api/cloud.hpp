#pragma once
// The page's cloud account routes.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "backend/api/error.hpp"
#include "backend/common/json_fwd.hpp"

namespace quorvia {
struct State;
}
namespace quorvia::api {
struct Request;
struct Response;
}  // namespace quorvia::api

namespace quorvia::api::cloud {

// GET /api/v1/account: the account status; fails only when the stored sign-in cannot be read.
[[nodiscard]] std::expected<Json, ApiError> account(State& state, const Request& request);

// POST /api/v1/account/sign-in: starts a sign-in through the browser and answers the status with "auth_url".
[[nodiscard]] boost::asio::awaitable<Response> sign_in(std::shared_ptr<State> state, Request request);

// POST /api/v1/account/sign-in/cancel: ends the sign-in in progress and answers the status.
[[nodiscard]] boost::asio::awaitable<Response> cancel_sign_in(std::shared_ptr<State> state, Request request);

// POST /api/v1/account/sign-out: refuses (409) while changes made here have not reached the cloud and a
// sign-in is stored, and (500) when the outbox or the stored sign-in cannot be read; otherwise wipes the
// local state and answers the status with "cleared", the number of tables emptied.
[[nodiscard]] boost::asio::awaitable<Response> sign_out(std::shared_ptr<State> state, Request request);

// The sentence of a refused sign-out with `waiting` changes not yet in the cloud.
[[nodiscard]] std::string waiting_changes_text(std::uint64_t waiting);

// GET /api/v1/cloud/status: {"enabled", "signed_in", "error"}. Never fails.
[[nodiscard]] std::expected<Json, ApiError> status(State& state, const Request& request);

}  // namespace quorvia::api::cloud
