#pragma once
// The requesting side of remote turns: work that must run on another of the person's desktops is queued
// in the cloud's turn queue and waited for. Kind "turn" carries a whole chat turn to the agent's home
// desktop; kind "model" relays one model round to a desktop that has the provider set up. Also the
// person's desktop list and the choice of the desktop that relays a provider.
//
// A wait is cancellable by dropping it: a job whose final status was not read is cancelled in the cloud
// by a detached request (POST /api/v1/turns/{id}/cancel) that outlives the caller.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/api/error.hpp"
#include "backend/cloud/cloud_configs.hpp"
#include "backend/common/json.hpp"
#include "backend/providers/anthropic.hpp"
#include "backend/providers/provider_errors.hpp"
#include "backend/providers/providers.hpp"

namespace quorvia {
struct State;
}

namespace quorvia::remote_turns {

// The cloud client of the remote turns: the state's cloud address and HTTP client, the account's tokens.
[[nodiscard]] std::shared_ptr<const cloud_configs::CloudConfigsClient> client(const State& state);

// POSTs {"agent", "home", "kind", "request", "from"} to the turn queue, then long-polls the job until it
// is "done" (answers its "result", null when missing), "failed" or "cancelled" (an ApiError: detail the
// job's "error" or "Stopped.", status its "error_status" when 400..599 else 502, code one of "no_key",
// "no_model", "no_cloud_key", "agent_offline" else none). A 409 on queueing is 409 "agent_offline"; other
// cloud failures answer their ApiError.
asio::awaitable<std::expected<Json, ApiError>> queue(std::shared_ptr<State> state, std::string agent, std::string home,
                                                     std::string kind, Json request);

// The error a failed or cancelled job document stands for.
[[nodiscard]] ApiError job_error(const Json& job);

// The desktop a turn's model rounds go through.
struct Relay {
  std::string home;   // its install id
  std::string agent;  // the agent whose turn it is
  std::shared_ptr<State> state;
};

// One model round relayed through `relay.home`: the same reply a local provider call gives; a failure
// carries the queue's detail and status.
asio::awaitable<providers::Outcome> complete(Relay relay, std::string provider, std::string model, std::string system,
                                             Json messages, std::vector<anthropic::ToolSpec> tools);

// The cloud's own model list (GET /api/v1/ai-providers/models), answered whole.
asio::awaitable<std::expected<Json, ApiError>> cloud_models(std::shared_ptr<State> state);

// The person's desktops (GET /api/v1/desktops), each record given "this": true exactly for this desktop.
asio::awaitable<std::expected<Json, CloudError>> desktops(std::shared_ptr<State> state);

// This computer's name as the desktop list shows it (null when the system gives none).
// FIXME: taken from this desktop's record once the desktops module is part of the build.
[[nodiscard]] Json this_desktop_name();

// The running, connected desktops other than this one, greatest "last_seen" text first (stable).
[[nodiscard]] std::vector<Json> candidates(const Json& desktops);

// The install id of the desktop that relays `provider` for this one ("" when its record has none), or
// nothing when no candidate reports the provider among its "ai" entries.
[[nodiscard]] std::optional<std::string> relay_for(const Json& desktops, std::string_view provider);

}  // namespace quorvia::remote_turns
