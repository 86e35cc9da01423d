#pragma once
// The MCP servers' view of the shared state: what their tool calls and requests need of it.
#include "backend/mcp/mcp_offer.hpp"

namespace quorvia {
struct State;
}

namespace quorvia::api::mcp {

// The state's database, cloud store, browser links and skills folder ("" in the state: none).
[[nodiscard]] mcp_local::ToolDeps tool_deps(State& state);

}  // namespace quorvia::api::mcp
