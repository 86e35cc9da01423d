/*
 * Builds what the cloud relay needs to offer this desktop's agents as MCP catalogs, run one tool
 * call and count it. The offer is gathered afresh on each request, and a call goes on to
 * `mcp_local`. The lambdas lock a weak pointer to the state when they run, so each one first
 * decides what to do if the state is gone.
 */
#include "backend/api/relay_deps.hpp"

#include <optional>
#include <utility>

#include "backend/agents/agents.hpp"
#include "backend/api/account_hooks.hpp"
#include "backend/api/mcp_state.hpp"
#include "backend/app/state.hpp"
#include "backend/core/usage.hpp"
#include "backend/mcp/mcp_offer.hpp"

namespace quorvia::api::mcp {
namespace {

constexpr std::string_view kClosingText = "Quorvia Desktop is closing.";

}  // namespace

mcp_relay::Deps relay_deps(const std::shared_ptr<State>& state) {
  mcp_relay::Deps deps;
  deps.cloud_url = state->cloud_url;
  deps.http = state->client;
  deps.token = token_fn(*state);
  deps.db = state->db;
  const std::weak_ptr<State> weak = state;
  deps.offer = [weak]() -> asio::awaitable<mcp_relay::Offer> {
    auto held = weak.lock();
    if (!held) co_return mcp_relay::Offer{Json::object(), Json::object()};
    const auto skills = tool_deps(*held).skills_dir;
    // `held` stays in the coroutine frame, so the database and the cloud store outlast both waits.
    const agents::Agent builtin = co_await agents::quorvia(*held->db, held->cloud_store);
    const std::vector<agents::Agent> all = co_await agents::list_all(*held->db, held->cloud_store);
    co_return mcp_relay::Offer{mcp_local::catalog_of(mcp_local::served_by(builtin, skills)),
                               mcp_local::catalogs(all, skills)};
  };
  deps.call = [weak](std::optional<std::string> agent, std::string tool,
                     Json arguments) -> asio::awaitable<mcp_relay::CallResult> {
    auto held = weak.lock();
    // True is the error flag: the closing text reaches the caller as a failed tool result, in the
    // same shape as a finished call.
    if (!held) co_return mcp_relay::CallResult{Json::array({mcp_local::text_block(kClosingText)}), true};
    auto called = co_await mcp_local::call_as(std::move(held), std::move(agent), std::move(tool), std::move(arguments));
    co_return mcp_relay::CallResult{std::move(called.content), called.is_error};
  };
  deps.called = [weak](const std::string& tool, bool is_error, std::chrono::steady_clock::time_point started) {
    if (auto held = weak.lock()) {
      held->usage.track("Tool Called", usage::tool_props(mcp_local::pack_of(tool), tool, "mcp", is_error, started));
    }
  };
  return deps;
}

}  // namespace quorvia::api::mcp
