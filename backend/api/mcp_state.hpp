#pragma once
// The MCP servers' view of the shared state: what their tool calls and requests need of it.
#include <memory>

#include "backend/mcp/mcp_front.hpp"
#include "backend/mcp/mcp_offer.hpp"
#include "backend/net/http_server.hpp"

namespace quorvia {
struct State;
}

namespace quorvia::api::mcp {

// The state's database, cloud store, browser links and skills folder ("" in the state: none).
[[nodiscard]] mcp_local::ToolDeps tool_deps(State& state);

// What the local MCP server's handler needs, for one request; holds `state` while the request runs.
[[nodiscard]] mcp_local::FrontDeps front_deps(std::shared_ptr<State> state);

// The local MCP server's screen and handler, which serve together: the handler answers only what the
// screen let through (it checks no token). They hold the state weakly: the server belongs to the state.
[[nodiscard]] http_server::Screen front_screen(const std::shared_ptr<State>& state);
[[nodiscard]] http_server::Handler front_handler(const std::shared_ptr<State>& state);

}  // namespace quorvia::api::mcp
