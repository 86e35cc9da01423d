#include "backend/api/mcp_state.hpp"

#include <utility>

#include "backend/app/state.hpp"

namespace quorvia::api::mcp {

mcp_local::ToolDeps tool_deps(State& state) {
  mcp_local::ToolDeps deps;
  deps.db = state.db.get();
  deps.cloud_store = &state.cloud_store;
  deps.probes = &state.probes;
  if (!state.skills_dir.empty()) deps.skills_dir = state.skills_dir;
  return deps;
}

}  // namespace quorvia::api::mcp

namespace quorvia::mcp_local {

asio::awaitable<Called> call_as(std::shared_ptr<State> state, std::optional<std::string> agent, std::string tool,
                                Json arguments) {
  // `state` stays held for the whole call, so the pointers in the deps stay valid.
  auto deps = api::mcp::tool_deps(*state);
  co_return co_await call_as(std::move(deps), std::move(agent), std::move(tool), std::move(arguments));
}

}  // namespace quorvia::mcp_local
