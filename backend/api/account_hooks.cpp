#include "backend/api/account_hooks.hpp"

#include "backend/account.hpp"
#include "backend/state.hpp"

namespace quorvia::api {

cloud_configs::TokenFn token_fn(const State& state) {
  return [account = state.account]() -> asio::awaitable<cloud_configs::TokenResult> {
    co_return co_await account.access_token();
  };
}

// FIXME: the event stream, the MCP relay and the desktops, remote-turn and skill-sync loops are not built
// yet; each is woken here once it exists.
std::function<void()> kick_hook(const std::shared_ptr<State>& state) {
  return [weak = std::weak_ptr<State>(state)] { (void)weak.lock(); };
}

// FIXME: starts the adoption of the built-in agent's parked settings once agents exist.
std::function<void()> restore_hook(const std::shared_ptr<State>& state) {
  return [weak = std::weak_ptr<State>(state)] { (void)weak.lock(); };
}

}  // namespace quorvia::api
