#pragma once
// The page's routes for moving a local task into the cloud: a preview of what would move, and the move.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "backend/api/error.hpp"
#include "backend/api/routes.hpp"

namespace quorvia::api::cloud_move {

// What both routes are given; other members are ignored.
struct Target {
  std::optional<std::string> kind;
  std::optional<std::string> key;
};

// (kind, key): 422 "'kind' must be task." unless kind is exactly "task", then 422 "'key' is required."
// when the key is missing. An empty key is accepted.
[[nodiscard]] std::expected<std::pair<std::string, std::string>, ApiError> target(const Target& target);

// GET /api/v1/cloud/move/preview?kind=&key=: {"signed_in", "items", "notes"}; writes nothing.
asio::awaitable<Response> preview(std::shared_ptr<State> state, Request request);
// POST /api/v1/cloud/move with {"kind", "key"}: moves the task; {"signed_in": true, "items", "notes"}.
asio::awaitable<Response> move(std::shared_ptr<State> state, Request request);

}  // namespace quorvia::api::cloud_move
