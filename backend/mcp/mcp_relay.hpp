#pragma once
// The cloud relay of MCP tool calls. While the setting `mcp_relay_enabled` is on and someone is signed in,
// one loop keeps a long poll open to the cloud: each poll announces this computer (its instance id,
// version and the agents' tool catalogs) and brings back the calls that MCP clients made through the cloud
// and the ids of calls to stop. Calls run one at a time, each in a task of its own, and their results
// are posted back. Turning the setting off while joined sends one leave.
//
//   auto relay = std::make_shared<mcp_relay::McpRelay>();
//   relay->start(deps);   // the loop, once
//   relay->wake();        // the setting changed, or the person signed in or out
//   relay->stop();        // the loop ends; running calls go on
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/cloud/cloud_configs.hpp"
#include "backend/common/async.hpp"
#include "backend/common/async_lock.hpp"
#include "backend/common/json.hpp"

namespace quorvia::db {
class Db;
}
namespace quorvia::http {
class Client;
}

namespace quorvia::mcp_relay {

inline constexpr std::string_view kAppVersion = "1.0.0";
inline constexpr std::chrono::seconds kPollLimit{55};
inline constexpr std::chrono::seconds kResultLimit{30};
inline constexpr std::chrono::seconds kLeaveLimit{10};
// The rest while off or signed out, and after the cloud refused a poll.
inline constexpr std::chrono::seconds kIdlePause{60};
inline constexpr std::chrono::seconds kRefusedPause{60};
// The first and the longest pause after a failed poll (each drawn from half to all of it).
inline constexpr std::chrono::seconds kFirstBackoff{1};
inline constexpr std::chrono::seconds kMaxBackoff{60};
// Polls start at least this far apart when the cloud answers one at once with nothing in it.
inline constexpr std::chrono::seconds kPollSpacing{1};
inline constexpr int kResultAttempts = 3;

// The result of one relayed call: MCP content items (a JSON array) and the error flag.
struct CallResult {
  Json content;
  bool is_error = false;
};

// The poll's "catalog" (the built-in agent's tool catalog) and "agents" (every agent's, by name).
struct Offer {
  Json catalog;
  Json agents;
};

// Why the relay waits, for `Deps::pace`.
enum class Pause { idle, refused, backoff, spacing, result_retry };

// What the relay uses; every member is shared and may be called from any thread.
struct Deps {
  std::string cloud_url;
  std::shared_ptr<http::Client> http;  // null: every request fails to send
  cloud_configs::TokenFn token;        // the signed-in person's access token
  std::shared_ptr<db::Db> db;          // the settings document
  std::function<asio::awaitable<Offer>()> offer;
  // Runs one call as the agent named (none: the built-in agent); tool failures come back as content.
  std::function<asio::awaitable<CallResult>(std::optional<std::string> agent, std::string tool, Json arguments)> call;
  // Records the usage event of a finished call.
  std::function<void(const std::string& tool, bool is_error, std::chrono::steady_clock::time_point started)> called;
  // How long a pause of `length` really lasts; tests shrink the pauses and note what was asked.
  std::function<std::chrono::steady_clock::duration(Pause why, std::chrono::steady_clock::duration length)> pace =
      [](Pause, std::chrono::steady_clock::duration length) { return length; };
};

enum class Outcome { ok, refused, error };

// True exactly when the settings document reads and its `mcp_relay_enabled` is the JSON value true.
[[nodiscard]] bool enabled(db::Db& db);

// The path of a call's result: the id is percent-encoded as one path segment.
[[nodiscard]] std::string result_path(std::string_view id);

// Posts a call's result, up to three attempts (after a send failure or a 5xx answer, pauses of 1, 2 and
// 4 s); a 4xx answer is not retried. A result that cannot be delivered is dropped and logged.
asio::awaitable<void> post_result(Deps deps, std::string id, Json content, bool is_error);

// Tells the cloud this computer leaves the relay (when a token can be had); the answer is not read.
asio::awaitable<void> leave(Deps deps);

// The shared state's relay: its running calls, wake signal, call lock and joined flag. Thread-safe.
class McpRelay : public std::enable_shared_from_this<McpRelay> {
 public:
  McpRelay() = default;
  McpRelay(const McpRelay&) = delete;
  McpRelay& operator=(const McpRelay&) = delete;

  // The loop; never returns unless aborted.
  static asio::awaitable<void> run(std::shared_ptr<McpRelay> relay, Deps deps);
  // Spawns `run` as a task of its own; a second start while it runs does nothing.
  void start(Deps deps);
  // Aborts the loop (no leave is sent) and answers its handle, whose `ended` tells when it is over; calls
  // already running go on.
  runtime::AbortHandle stop();

  // Ends the loop's current wait at once, or, when it is not waiting, its next one.
  void wake();
  // True while the last poll succeeded: the cloud counts this computer as present.
  [[nodiscard]] bool joined() const { return joined_.load(); }

  // Waits until `limit` has passed or the relay is woken.
  asio::awaitable<void> wait(std::chrono::steady_clock::duration limit);

  // One long poll with `token`; starts the calls it brings.
  static asio::awaitable<Outcome> poll_once(std::shared_ptr<McpRelay> relay, Deps deps, std::string token);

  // Stops the calls the answer's "cancelled" names (their results are never posted), then starts its
  // "calls" that are not running yet.
  static void take(const std::shared_ptr<McpRelay>& relay, const Deps& deps, const Json& answer);

  // Ids of the calls running now (started and not yet posted), in id order.
  [[nodiscard]] std::vector<std::string> running() const;

 private:
  struct Running {
    runtime::AbortHandle task;
    std::uint64_t serial = 0;  // tells this start of an id from a later one
  };
  static asio::awaitable<void> run_call(std::shared_ptr<McpRelay> relay, Deps deps, std::string id,
                                        std::uint64_t serial, std::optional<std::string> agent, std::string tool,
                                        Json arguments);
  // Forgets the call, unless the id has been started anew since.
  void finished(const std::string& id, std::uint64_t serial);

  mutable std::mutex mutex_;
  std::map<std::string, Running> running_;  // guarded by mutex_
  std::uint64_t next_serial_ = 0;           // guarded by mutex_
  runtime::Notify wake_;
  runtime::AsyncLock call_lock_;
  std::atomic<bool> joined_{false};
  runtime::AbortHandle loop_;  // guarded by mutex_
  bool brought_work_ = false;  // whether the last poll answered calls or cancellations; the loop's own
};

}  // namespace quorvia::mcp_relay
