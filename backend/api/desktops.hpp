#pragma once
// This desktop's way to the person's cloud for the requests of its own that the desktop and profile
// handlers send.
#include <memory>

#include "backend/cloud/cloud_configs.hpp"

namespace quorvia {
struct State;
}

namespace quorvia::api::desktops {

// A cloud client on the state's cloud address and shared HTTP client, asking the account for a fresh
// access token before each request. Holds no reference to the state.
[[nodiscard]] std::shared_ptr<const cloud_configs::CloudConfigsClient> client(const State& state);

}  // namespace quorvia::api::desktops
