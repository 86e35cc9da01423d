#pragma once
// The logic between the probe host's two peers. `ExtensionBridge` is the host's end of the native-messaging
// link: it forwards desktop operations to the extension and matches the replies by an id of its own, keeps
// the state the extension last reported, and runs the extension's side-panel calls into the desktop,
// answering each with `call_result` (or its `call_chunk` pieces). `browser_handler` is the server's
// `Handler` for a browser: it answers `ping`, `configure` and `shutdown` itself and forwards every other
// operation through the bridge.
//
// Every member may be called from any thread. Each map has its own lock, held only for the map operation
// and never while a message is sent or a wait runs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "backend/common/async.hpp"
#include "backend/common/json_fwd.hpp"
#include "backend/host/channel.hpp"
#include "backend/host/server.hpp"

namespace quorvia::host {

inline constexpr std::string_view kBrowserRefused = "The browser refused.";
inline constexpr std::string_view kBrowserTimedOut = "The browser did not answer in time.";
inline constexpr std::string_view kChromeDisconnected = "Chrome disconnected.";
inline constexpr std::string_view kNotAnObject = "Arguments must be an object.";
inline constexpr std::string_view kBrowserNotReading = "The browser is not reading Quorvia's messages.";

inline constexpr std::chrono::seconds kExtensionWait{85};
inline constexpr std::chrono::seconds kChatTurnWait{900};
inline constexpr std::chrono::seconds kCallWait{30};
inline constexpr std::chrono::milliseconds kShutdownDelay{300};

// The operations a browser's host accepts from the desktop, in order.
inline constexpr std::string_view kBrowserOps[] = {
    "ping",
    "configure",
    "browser_tabs",
    "browser_activate",
    "browser_snapshot",
    "browser_screenshot",
    "browser_navigate",
    "browser_click",
    "browser_type",
    "browser_open_tab",
    "browser_close_tab",
    "browser_scroll",
    "browser_drag",
    "browser_mouse",
    "browser_bookmarks",
    "browser_console",
    "browser_network",
    "browser_network_body",
    "browser_evaluate",
    "browser_viewport",
    "browser_inspect",
    "browser_audit",
    "browser_performance",
    "browser_reload",
    "recording_saved",
    "shutdown",
};

class ExtensionBridge : public std::enable_shared_from_this<ExtensionBridge> {
 public:
  // Queues one message for the extension without blocking; false when it was dropped (the writer stopped,
  // or the extension is not reading and its queue is full).
  using Send = std::function<bool(Json message)>;
  using Outcome = std::expected<Json, std::string>;

  [[nodiscard]] static std::shared_ptr<ExtensionBridge> create(Send send, std::shared_ptr<DesktopChannel> desktop,
                                                               runtime::Clock::duration chat_turn_wait = kChatTurnWait,
                                                               runtime::Clock::duration call_wait = kCallWait);
  ~ExtensionBridge();

  // One message read from the extension, in the order read; returns at once. "cancel_call" aborts that
  // call (nothing is answered); "state" replaces the stored state; "call" starts a side-panel call; any
  // other message is a reply to a request, matched by its id text.
  void on_message(Json message);
  // Sends {"id", "op", "args"} to the extension and waits for the reply: its "result" ({} when null or
  // missing) when "ok" is true, else its string "error" or `kBrowserRefused`; `kBrowserTimedOut` after
  // `limit`; `kChromeDisconnected` (or the reason given to `close`) when the link went. A message too large
  // for the extension fails at once with `native::kTooLarge`, one that cannot be queued with
  // `kBrowserNotReading`.
  asio::awaitable<Outcome> request(std::string op, Json args);
  asio::awaitable<Outcome> request_within(std::string op, Json args, runtime::Clock::duration limit);
  // Fails every waiting request with `reason` and aborts every running side-panel call.
  void close(std::string reason);
  // Queues a message of the host's own for the extension.
  void send(Json message) const;
  // The extension's last reported state without its "type" ({} before any).
  [[nodiscard]] Json state() const;

 private:
  using Slot = OneShot<Outcome>;

  ExtensionBridge(Send send, std::shared_ptr<DesktopChannel> desktop, runtime::Clock::duration chat_turn_wait,
                  runtime::Clock::duration call_wait);
  // The body of one side-panel call's task: the desktop's answer as `call_result`, cut into pieces.
  // Answers true once it was sent.
  asio::awaitable<bool> relay_call(Json message);
  void start_call(Json message);
  void forget_call(const std::string& id, std::uint64_t serial);

  const Send send_;
  const std::shared_ptr<DesktopChannel> desktop_;
  const runtime::Clock::duration chat_turn_wait_;
  const runtime::Clock::duration call_wait_;
  std::atomic<std::uint64_t> next_id_{0};
  mutable std::mutex pending_mutex_;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> pending_;
  mutable std::mutex state_mutex_;
  std::shared_ptr<const Json> state_;
  struct Call {
    std::uint64_t serial = 0;
    runtime::AbortHandle task;
  };
  mutable std::mutex calls_mutex_;
  std::uint64_t call_serial_ = 0;
  std::map<std::string, Call, std::less<>> calls_;
};

// The server's handler for a browser host. `shutdown` is raised `kShutdownDelay` after the desktop's
// "shutdown" operation was answered.
[[nodiscard]] std::shared_ptr<server::Handler> browser_handler(std::shared_ptr<ExtensionBridge> bridge,
                                                               std::function<void()> shutdown);

// The status report: {"type": "status", "uptime" (whole seconds since `started`), "extension": {"version",
// "paused", "pending_approvals"}} from the extension's last state.
[[nodiscard]] Json status_report(const Json& state, runtime::Clock::time_point started, runtime::Clock::time_point now);

}  // namespace quorvia::host
