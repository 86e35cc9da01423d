#pragma once
// The adapters between the cloud account and the rest of the backend: the access-token provider every cloud
// caller asks before a request, and the hooks the account runs when the signed-in person changes.
#include <functional>
#include <memory>

#include "backend/cloud/cloud_configs.hpp"

namespace quorvia {
struct State;
}

namespace quorvia::api {

// Runs the account's `access_token` on each call. Holds the account's core, not the state, so it stays
// valid as long as any holder keeps it.
[[nodiscard]] cloud_configs::TokenFn token_fn(const State& state);

// Called when the stored subject changes: wakes the loops that talk to the cloud. Holds the state weakly.
[[nodiscard]] std::function<void()> kick_hook(const std::shared_ptr<State>& state);

// Called after a new sign-in is stored. Holds the state weakly; returns at once.
[[nodiscard]] std::function<void()> restore_hook(const std::shared_ptr<State>& state);

}  // namespace quorvia::api
