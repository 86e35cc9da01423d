#pragma once
// The agent routes: the list (GET /agent/agents), creating one (POST /agent/agents), reading, saving and
// deleting one (GET, PUT, DELETE /agent/agents/{agent_name}), and the answer to an agent error that the
// task routes share.
#include <expected>
#include <memory>

#include "backend/api/error.hpp"
#include "backend/api/routes.hpp"
#include "backend/common/json_fwd.hpp"

namespace quorvia {
struct State;
}
namespace quorvia::agents {
struct AgentError;
}

namespace quorvia::api {

// What the page gets for a failed agent save, check or read: 404 for `not_found`, 422 for `bad_picture`
// and `invalid`, 409 for `no_room`, 500 for `storage`, the cloud error's answer for `cloud`.
[[nodiscard]] ApiError agent_error(const agents::AgentError& error);

}  // namespace quorvia::api

namespace quorvia::api::config {

// GET /agent/agents: 200 {"rows": [...]}, the built-in agent always among them.
asio::awaitable<Response> list_agents(std::shared_ptr<State> state, Request request);
// POST /agent/agents {"name", "label"}: 201 with the new agent's detail.
asio::awaitable<Response> create_agent(std::shared_ptr<State> state, Request request);
// GET /agent/agents/{agent_name}: 200 with the agent's detail.
asio::awaitable<Response> get_agent(std::shared_ptr<State> state, Request request);
// PUT /agent/agents/{agent_name} {"config": {...}, "revision": ...}: saves the whole configuration; 200
// with the detail as read back. With "revision" (the detail's, null for the built-in agent's defaults), a
// save based on a copy that changed since answers 409 with the conflict sentence and writes nothing.
asio::awaitable<Response> put_agent(std::shared_ptr<State> state, Request request);

}  // namespace quorvia::api::config

namespace quorvia::api::library {

// DELETE /agent/agents/{agent_name}: 204. The built-in agent cannot be deleted.
asio::awaitable<Response> delete_agent(std::shared_ptr<State> state, Request request);

}  // namespace quorvia::api::library
