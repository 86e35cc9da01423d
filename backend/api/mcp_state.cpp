/*
 * Connects the local MCP server to the shared state. Tool calls get plain pointers into the state,
 * while a request's subject, token check and issuer are callbacks that own it. The screen and the
 * handler keep only a weak reference, lock it for each request and build fresh deps from it, and
 * `sync` hands both to the server as a pair.
 */
#include "backend/api/mcp_state.hpp"

#include <utility>

#include "backend/app/state.hpp"
#include "backend/mcp/mcp_local.hpp"

namespace quorvia::api::mcp {

mcp_local::ToolDeps tool_deps(State& state) {
  mcp_local::ToolDeps deps;
  // These pointers are borrowed: whoever uses the deps must keep the state alive until the tool
  // call is over.
  deps.db = state.db.get();
  deps.cloud_store = &state.cloud_store;
  deps.probes = &state.probes;
  if (!state.skills_dir.empty()) deps.skills_dir = state.skills_dir;
  return deps;
}

mcp_local::FrontDeps front_deps(std::shared_ptr<State> state) {
  mcp_local::FrontDeps deps;
  deps.methods.tools = tool_deps(*state);
  deps.methods.usage = &state->usage;
  // Each callback captures the shared pointer, so the plain pointers in `deps.methods` stay valid
  // as long as these deps live. Keeping the deps inside the state would make it own itself.
  deps.subject = [state] { return state->account.user_id(); };
  deps.check = [state](std::optional<std::string> authorization, std::optional<std::string> subject,
                       std::string resource, std::int64_t now) -> asio::awaitable<mcp_auth::Checked> {
    co_return co_await state->mcp_auth.check(*state->client, state->cloud_url, std::move(authorization),
                                             std::move(subject), std::move(resource), now);
  };
  deps.issuer = [state]() -> asio::awaitable<std::optional<std::string>> {
    // A provider that cannot be had becomes no issuer; its error goes no further.
    auto provider = co_await state->mcp_auth.provider(*state->client, state->cloud_url, std::nullopt);
    if (!provider) co_return std::nullopt;
    co_return std::move(provider->issuer);
  };
  return deps;
}

namespace {
http_server::ServerResponse gone() { return mcp_local::respond(404, "application/json", R"({"error": "Not found"})"); }
}  // namespace

http_server::Screen front_screen(const std::shared_ptr<State>& state) {
  return [weak = std::weak_ptr<State>(state)](
             http_server::ServerRequest head) -> asio::awaitable<std::optional<http_server::ServerResponse>> {
    auto held = weak.lock();
    if (!held) co_return gone();
    co_return co_await mcp_local::screen(front_deps(std::move(held)), std::move(head));
  };
}

http_server::Handler front_handler(const std::shared_ptr<State>& state) {
  return [weak = std::weak_ptr<State>(state)](
             http_server::ServerRequest request) -> asio::awaitable<http_server::ServerResponse> {
    // Locked again here, since the state may have gone between the screen and the handler; the
    // request then gets the 404.
    auto held = weak.lock();
    if (!held) co_return gone();
    co_return co_await mcp_local::handle_screened(front_deps(std::move(held)), std::move(request));
  };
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

namespace quorvia {

asio::awaitable<void> McpLocal::sync(std::shared_ptr<State> state) {
  co_await sync_with(*state->db, api::mcp::front_handler(state), api::mcp::front_screen(state));
}

}  // namespace quorvia
