#pragma once
// The trace routes: a filtered, paged list of stored traces, one trace with its spans, and the newest
// trace of a chat message. They only read (see backend/traces.hpp).
#include <memory>

#include "backend/api/routes.hpp"

namespace quorvia::api::traces {

// GET /agent/traces?page&page_size&session_id&user_id&user_name&user_email&agent_name&exclude
asio::awaitable<Response> list(std::shared_ptr<State> state, Request request);
// GET /agent/traces/{trace_id}
asio::awaitable<Response> get(std::shared_ptr<State> state, Request request);
// GET /agent/traces/by_message/{message_id}
asio::awaitable<Response> by_message(std::shared_ptr<State> state, Request request);

}  // namespace quorvia::api::traces
