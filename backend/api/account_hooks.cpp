/*
 * Builds the callables through which the cloud account and its callers reach the rest of the
 * backend, each capturing only what it needs, so that storing one does not keep the whole state
 * alive.
 */
#include "backend/api/account_hooks.hpp"

#include "backend/agents/agents.hpp"
#include "backend/app/state.hpp"
#include "backend/cloud/account.hpp"
#include "backend/common/runtime.hpp"
#include "backend/desktops/desktops.hpp"
#include "backend/desktops/remote_turns.hpp"
#include "backend/mcp/mcp_relay.hpp"
#include "backend/skills/skill_sync.hpp"

namespace quorvia::api {

cloud_configs::TokenFn token_fn(const State& state) {
  return [account = state.account]() -> asio::awaitable<cloud_configs::TokenResult> {
    co_return co_await account.access_token();
  };
}

std::function<void()> kick_hook(const std::shared_ptr<State>& state) {
  return [weak = std::weak_ptr<State>(state)] {
    // Once the state is gone its own two loops are skipped, while the three kicks below still
    // fire, as they need no state.
    if (auto held = weak.lock()) {
      held->cloud_events.kick(true);
      held->mcp_relay->wake();
    }
    skill_sync::KICK().notify();
    quorvia::desktops::KICK().notify();
    remote_turns::KICK().notify();
  };
}

std::function<void()> restore_hook(const std::shared_ptr<State>& state) {
  return [weak = std::weak_ptr<State>(state)] {
    // The task takes this strong pointer over, since adopt_pending works on references into the
    // state until it ends.
    auto held = weak.lock();
    if (!held) return;
    // Detached: the hook never waits, and the adoption's outcome is its own to log.
    runtime::spawn("agents_adopt_pending", [held = std::move(held)]() -> asio::awaitable<void> {
      (void)co_await agents::adopt_pending(*held->db, held->cloud_store, held->fernet);
    });
  };
}

}  // namespace quorvia::api
