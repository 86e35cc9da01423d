#pragma once
// What the cloud relay of MCP calls needs of the shared state: the cloud, the access token, the settings,
// the agents' catalogs, the running of one call and its usage event.
#include <memory>

#include "backend/mcp/mcp_relay.hpp"

namespace quorvia {
struct State;
}

namespace quorvia::api::mcp {

// Holds the state weakly: the relay belongs to the state. Once the state is gone the offer is empty and a
// call answers that the desktop is closing.
[[nodiscard]] mcp_relay::Deps relay_deps(const std::shared_ptr<State>& state);

}  // namespace quorvia::api::mcp
