#pragma once
// The probe host's one handle on the desktop attached right now. The session of the authenticated
// connection attaches that connection's outgoing queue; the extension bridge sends side-panel calls
// through it as "call" frames and waits for the matching "reply"; the host mode asks whether a desktop is
// attached. One channel exists per host run, shared by every session and the bridge.
//
// Every member may be called from any thread. The lock is held only for bookkeeping and for putting a
// frame on a queue (which never blocks); `on_connection` runs after it is released.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/common/async.hpp"
#include "backend/common/json_fwd.hpp"
#include "backend/host/queue.hpp"

namespace quorvia::host {

inline constexpr std::string_view kReplaced = "The Quorvia connection was replaced.";
inline constexpr std::string_view kConnectionClosed = "The Quorvia connection closed.";
inline constexpr std::string_view kNotConnected = "Quorvia is not connected to this browser. Open the Quorvia app.";
inline constexpr std::string_view kDesktopTimedOut = "Quorvia did not answer in time.";
inline constexpr std::string_view kDesktopRefused = "Quorvia refused.";

// The side-panel calls a desktop answers.
inline constexpr std::string_view kCallOps[] = {
    "track",       "chat_turn",   "stop_task",    "list_tasks",   "start_task",       "get_person",
    "list_agents", "list_topics", "create_topic", "delete_topic", "get_conversation", "save_conversation",
};

class DesktopChannel : public std::enable_shared_from_this<DesktopChannel> {
 public:
  // Called with true after a desktop is attached and with false after it is detached.
  using OnConnection = std::function<void(bool connected)>;
  using Outcome = std::expected<Json, std::string>;

  [[nodiscard]] static std::shared_ptr<DesktopChannel> create(OnConnection on_connection);
  ~DesktopChannel();

  // Makes connection `conn` the attached desktop: calls waiting on an older one fail with `kReplaced`.
  void attach(std::uint64_t conn, OutSender queue);
  // Forgets the attached desktop only when it is `conn`; its waiting calls fail with `kConnectionClosed`.
  void detach(std::uint64_t conn);
  [[nodiscard]] bool connected() const;
  // Completes the waiting call named by a "reply" frame: its "result" (null or missing: {}) when "ok" is
  // exactly true, else its string "error" or `kDesktopRefused`. A reply nobody waits for does nothing.
  void on_reply(const Json& frame);
  // Sends {"type": "call", "id", "op", "args"} to the attached desktop and waits at most `timeout` for its
  // reply. Fails at once with "Unknown call '<op>'." for an op not in `kCallOps`, with "The call is too large
  // to send to Quorvia (N MiB)." for a frame over the desktop's message limit, and with `kNotConnected`;
  // then with the desktop's error, `kConnectionClosed`, `kReplaced` or `kDesktopTimedOut`. A call whose
  // waiter is abandoned (its task aborted) sends {"type": "cancel", "id"} to the desktop it went to, when
  // that one is still attached; a call that ends by itself sends nothing more.
  asio::awaitable<Outcome> call(std::string op, Json args, runtime::Clock::duration timeout);

 private:
  using Slot = OneShot<Outcome>;

  explicit DesktopChannel(OnConnection on_connection);
  // Completes and removes every waiting call; the lock is held.
  void fail_pending(std::string_view message);
  // Removes call `id` and, when `conn` is still attached, tells it the call was abandoned.
  void abandon(const std::string& id, std::uint64_t conn);

  const OnConnection on_connection_;
  std::atomic<std::uint64_t> next_id_{0};
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> pending_;
  std::optional<std::pair<std::uint64_t, OutSender>> attached_;
};

}  // namespace quorvia::host
