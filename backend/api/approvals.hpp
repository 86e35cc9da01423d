#pragma once
// The approval routes: the page lists the tool calls that wait for the person's decision and answers one.
#include <memory>

#include "backend/api/routes.hpp"

namespace quorvia::api::approvals {

// GET /api/v1/approvals: {"approvals": [requests ascending by "seq"]}.
asio::awaitable<Response> list(std::shared_ptr<State> state, Request request);

// POST /api/v1/approvals/{approval_id} with {"decision": "once" | "for_a_while" | "deny"} (or the
// one-element array form): 200 {"answered": true}; 422 for another decision text; 404 when the request
// no longer waits. A body of the wrong shape is rejected in plain text.
asio::awaitable<Response> answer(std::shared_ptr<State> state, Request request);

}  // namespace quorvia::api::approvals
