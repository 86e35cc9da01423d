#pragma once
// The page's cloud account routes.
#include <expected>

#include "backend/error.hpp"
#include "backend/json_fwd.hpp"

namespace quorvia {
struct State;
}
namespace quorvia::api {
struct Request;
}

namespace quorvia::api::cloud {

// GET /api/v1/account: the account status; fails only when the stored sign-in cannot be read.
[[nodiscard]] std::expected<Json, ApiError> account(State& state, const Request& request);

// GET /api/v1/cloud/status: {"enabled", "signed_in", "error"}. Never fails.
[[nodiscard]] std::expected<Json, ApiError> status(State& state, const Request& request);

}  // namespace quorvia::api::cloud
