#pragma once
// The requesting side of remote turns: work that must run on another of the person's desktops is queued
// in the cloud's turn queue and waited for. Kind "turn" carries a whole chat turn to the agent's home
// desktop; kind "model" relays one model round to a desktop that has the provider set up (the one that
// `desktops::relay_for` chooses).
//
// A wait is cancellable by dropping it: a job whose final status was not read is cancelled in the cloud
// by a detached request (POST /api/v1/turns/{id}/cancel) that outlives the caller.
//
// The serving side's cloud calls live here too: the work poll of this desktop's queue and the posting of
// a served turn's outcome; the loop that serves is runs/remote_work.hpp.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/cloud/cloud_configs.hpp"
#include "backend/cloud/cloud_error.hpp"
#include "backend/common/async.hpp"
#include "backend/common/json.hpp"
#include "backend/providers/anthropic.hpp"
#include "backend/providers/provider_errors.hpp"
#include "backend/providers/providers.hpp"

namespace quorvia::db {
class Db;
}
namespace quorvia::http {
class Client;
}

namespace quorvia::remote_turns {

// What the remote turns use. Every call takes a copy, and a detached cancel keeps what it needs alive.
struct Deps {
  std::string cloud_url;
  std::shared_ptr<http::Client> http;  // may be null: every request then answers "unreachable"
  cloud_configs::TokenFn token;        // the account's access token, asked before each request
  std::shared_ptr<db::Db> db;          // for this desktop's install id (`desktops::install_id`)
};

// The cloud client of the remote turns: the cloud address and HTTP client of `deps`, with its tokens.
[[nodiscard]] std::shared_ptr<const cloud_configs::CloudConfigsClient> client(const Deps& deps);

// Why a remote turn failed.
enum class RemoteErrorCode {
  cloud,          // the cloud failed while queueing or waiting; `RemoteError::cloud` says how
  agent_offline,  // the agent's home desktop takes no jobs: a 409 on queueing, or the job's own code
  no_key,         // the job failed for want of a provider key,
  no_model,       // of a chosen model,
  no_cloud_key,   // or of the cloud's key for the provider
  failed,         // the job failed or was cancelled for another reason, or the wait was refused with 409
};

// A failed remote turn: the code, the sentence for the person, the HTTP status it answers with, and the
// cloud's own error when the cloud failed (its sentence is the detail).
struct RemoteError {
  RemoteErrorCode code;
  std::string detail;
  std::uint16_t status = 502;
  std::optional<CloudError> cloud;
};

// POSTs {"agent", "home", "kind", "request", "from"} to the turn queue, then long-polls the job until it
// is "done" (answers its "result", null when missing), "failed" or "cancelled" (`job_error`). Any 409 on
// queueing is `agent_offline` (keeping the cloud's error when the cloud reported its conflict); a 409
// other than the conflict while waiting is `failed` with status 409; other cloud failures are `cloud`.
asio::awaitable<std::expected<Json, RemoteError>> queue(Deps deps, std::string agent, std::string home,
                                                        std::string kind, Json request);

// The error a failed or cancelled job document stands for: detail its "error" or "Stopped.", status its
// "error_status" when an integer of 400..599 else 502, the code its "error_code" when that is "no_key",
// "no_model", "no_cloud_key" or "agent_offline", else `failed`.
[[nodiscard]] RemoteError job_error(const Json& job);

// Two long polls of the same wait (the requester's job poll, the work poll) start at least this far
// apart, so a cloud that answers at once with nothing new is not asked again in a tight loop.
inline constexpr std::chrono::seconds kMinPollGap{1};
// Waits out what is left of kMinPollGap since `started`, the moment the last poll was sent.
asio::awaitable<void> pace(runtime::Clock::time_point started);

// The desktop a turn's model rounds go through.
struct Relay {
  std::string home;   // its install id
  std::string agent;  // the agent whose turn it is
  Deps deps;
};

// One model round relayed through `relay.home`: the same reply a local provider call gives; a failure
// carries the queue's detail and status, coded `relayed`, or `context_full` when the detail is this
// model's full-context sentence.
asio::awaitable<providers::Outcome> complete(Relay relay, std::string provider, std::string model, std::string system,
                                             Json messages, std::vector<anthropic::ToolSpec> tools);

// The cloud's own model list (GET /api/v1/ai-providers/models), answered whole.
asio::awaitable<std::expected<Json, CloudError>> cloud_models(Deps deps);

// Wakes the remote work loop: at once while it waits, else its next wait ends at once (one wake-up is
// kept). Made on first use, after the runtime, so that it goes before the runtime does at exit.
[[nodiscard]] runtime::Notify& KICK();

// One remote turn handed to this desktop: "id" and "agent" (strings, else ""), "kind" ("turn" when not a
// string), "request" (null when missing).
struct Work {
  std::string id;
  std::string agent;
  std::string kind;
  Json request;
};
// A work poll's answer: the ids to stop (strings only), the new turns, and whether the person has
// disconnected this desktop.
struct WorkPoll {
  std::vector<std::string> cancelled;
  std::vector<Work> turns;
  bool disconnected = false;
};
[[nodiscard]] WorkPoll work_of(const Json& answer);

// POST /api/v1/desktops/{install_id}/work?wait=25, no body: held by the cloud up to 25 s (40 s limit).
asio::awaitable<std::expected<WorkPoll, CloudError>> poll_work(Deps deps);
// POST /api/v1/turns/{id}/result with `body` ({"result"} or {"error", "error_status", "error_code"}), 15 s.
asio::awaitable<std::expected<void, CloudError>> post_result(Deps deps, std::string id, Json body);

// An agent's home: the trimmed string under "home" / "home_name", else "". The rules of both settings are
// the agents' (agent_fields.hpp).
[[nodiscard]] std::string home_of(const Json& config);
[[nodiscard]] std::string home_name_of(const Json& config);

}  // namespace quorvia::remote_turns
