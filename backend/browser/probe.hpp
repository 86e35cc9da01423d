#pragma once
// The desktop's links to paired browser probes. A `Link` is one paired machine's TLS WebSocket link: it
// connects, pins the host's certificate, proves the pairing key, then carries requests to the host and the
// host's side-panel calls back, and reconnects for as long as its task runs. `Probes` is the registry of
// links by machine name that the shared state owns; the paired machines themselves are rows of
// config_REMOTE_MACHINES, read and written by the functions below.
//
// Every public operation may be called from any thread. Lock order: the registry lock before a link's
// status lock; a link holds at most one of its own locks at a time and never across a wait.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "backend/common/async.hpp"
#include "backend/common/json_fwd.hpp"
#include "backend/store/db.hpp"

namespace quorvia::probe {

// ---- paired machines ----

// One paired machine as stored; the pairing key itself lives in the credential store under `credential_id`.
struct Machine {
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::string fingerprint;  // lowercase hex SHA-256 of the host's certificate, taken at pairing
  std::string credential_id;
  std::optional<std::string> description;
  std::optional<std::string> updated_at;  // "YYYY-MM-DDTHH:MM:SS" (UTC, no zone)
};

// The row named exactly `name` (case-sensitive); none when there is no such row.
[[nodiscard]] db::Result<std::optional<Machine>> machine(db::Db& db, const std::string& name);
// Every row, by MACHINE_NAME in byte order; one unreadable row fails the whole call.
[[nodiscard]] db::Result<std::vector<Machine>> machines(db::Db& db);
// Inserts the machine, or updates the row of that name (which keeps its ID, CREATOR and CREATED_AT);
// `updated_at` is not used. Answers the number of rows changed.
[[nodiscard]] db::Result<std::int64_t> save_machine(db::Db& db, const Machine& machine);
// Answers the number of rows deleted (0 or 1).
[[nodiscard]] db::Result<std::int64_t> delete_machine(db::Db& db, const std::string& name);
// One result row of the machine column list; a column of an unexpected type is a database error.
[[nodiscard]] db::Result<Machine> map(const db::Stmt& row);

// The "version" of the extension's manifest when it is a string; "" for anything else.
[[nodiscard]] std::string extension_version(std::string_view manifest);

// ---- what links share ----

// A text shared by the registry and every link, behind its own lock.
class TextCell {
 public:
  [[nodiscard]] std::string get() const;
  // Stores `text`; true when it differs, byte for byte, from the one held before.
  bool replace(std::string text);

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// Runs one side-panel call (machine, op, args): a value, or one sentence for the person. The awaitable owns
// what it uses and may run on any thread of the shared runtime.
using CallHandler =
    std::function<asio::awaitable<std::expected<Json, std::string>>(std::string machine, std::string op, Json args)>;

// The installed call handler, empty until the side-panel handler is installed.
class HandlerSlot {
 public:
  void install(CallHandler handler);
  [[nodiscard]] std::shared_ptr<const CallHandler> get() const;

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const CallHandler> handler_;
};

// What a freshly connected probe host is told (language, theme, extension version), and the call handler.
// Copies share their cells, so what is written into one is seen by all.
struct Configure {
  std::string extension_version;
  std::shared_ptr<TextCell> language = std::make_shared<TextCell>();
  std::shared_ptr<TextCell> theme = std::make_shared<TextCell>();
  std::shared_ptr<HandlerSlot> handler = std::make_shared<HandlerSlot>();
};

// The failure of one request. `Unavailable`: not connected, or the connection was lost before the answer;
// `Failed`: no answer in time, or the host answered with an error.
enum class CallErrorKind { Unavailable, Failed };
struct CallError {
  CallErrorKind kind = CallErrorKind::Unavailable;
  std::string message;  // the sentence shown
};
using CallResult = std::expected<Json, CallError>;

// How one connection attempt ended. `Lost`: it could not be made, or broke or closed; `Refused`: a host was
// reached but refused the desktop or is not usable, with the state it leaves the link in.
struct Lost {
  std::string message;
};
struct Refused {
  std::string message;
  std::string kind;  // "fingerprint_mismatch", "auth_failed", "unreachable" or "replaced"
};
using Ended = std::variant<Lost, Refused>;

inline constexpr std::string_view kLostConnection = "The connection to the remote machine was lost.";
inline constexpr std::string_view kClosed = "The probe closed the connection.";
inline constexpr std::string_view kTimedOut = "TimeoutError";

// The id text of a decoded frame: a string as it is, any other value as its compact JSON, none as "".
[[nodiscard]] std::string id_of(const Json& frame);
// 127.0.0.0/8, ::1 (brackets allowed), or "localhost" in any case.
[[nodiscard]] bool is_loopback(std::string_view host);
// "The remote machine '{machine}' no longer exists. Set the browser up again under Settings → Connections."
[[nodiscard]] std::string no_such_machine(std::string_view machine);

// ---- one link ----

class Link : public std::enable_shared_from_this<Link> {
 public:
  // What the reconnect loop runs for each attempt and how it waits between attempts (true when woken).
  struct Attempts {
    std::function<asio::awaitable<Ended>()> session;
    std::function<asio::awaitable<bool>(runtime::Clock::duration)> wait;
  };

  // A link in state "connecting" that has started nothing; `start` runs it.
  [[nodiscard]] static std::shared_ptr<Link> with_timeouts(std::string name, std::string host, std::uint16_t port,
                                                           std::string fingerprint, std::string key,
                                                           Configure configure,
                                                           runtime::Clock::duration connect_timeout,
                                                           runtime::Clock::duration handshake_timeout);
  ~Link();

  // The reconnect loop: sessions one after another with waits between them, until its task is cancelled.
  asio::awaitable<void> start();
  // The same loop over given attempts (the tests script outcomes and record the waits).
  asio::awaitable<void> run(Attempts attempts);
  // The loop's wait between attempts: true when woken before `limit` passed.
  asio::awaitable<bool> pause(runtime::Clock::duration limit);
  // One connection attempt and, once "ready" came, the serving of that connection until it ends.
  asio::awaitable<Ended> session();

  // One request to the host. Fails at once when not connected; waits at most `timeout` for the answer.
  asio::awaitable<CallResult> request(std::string op, Json args, runtime::Clock::duration timeout);
  // Sends the configure request once; a failure is logged.
  asio::awaitable<void> sync();
  // Queues one frame on the current connection; false when there is none.
  bool send(const Json& frame);
  // Fails every waiting request with `message` as `Unavailable`.
  void fail_pending(std::string_view message);
  // Handles one text message received while serving.
  void on_frame(std::string_view text);

  void set(std::string state, std::optional<std::string> error);
  [[nodiscard]] std::string state() const;
  [[nodiscard]] Json info() const;
  // {"state", "error", "info", "health", "connected_at"}, in this order.
  [[nodiscard]] Json snapshot() const;
  // Ends the loop's current wait at once, only while the state is "unreachable".
  void wake_if_unreachable();
  // A browser host ("kind" "browser" in the last ready's info) whose link is connected.
  [[nodiscard]] bool is_connected_browser() const;

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const std::string& host() const { return host_; }

  struct Outbox;
  struct Slot;
  struct Socket;

 private:
  struct Status;  // state, error, info, health, connected_at

  Link(std::string name, std::string host, std::uint16_t port, std::string fingerprint, std::string key,
       Configure configure, runtime::Clock::duration connect_timeout, runtime::Clock::duration handshake_timeout);

  asio::awaitable<std::variant<Json, Ended>> open(Socket& socket);
  asio::awaitable<Ended> serve(Socket& socket, Json ready);
  asio::awaitable<int> run_call(std::string op, Json args, Json id, std::optional<std::string> preset,
                                std::shared_ptr<const CallHandler> handler);
  bool send_text(std::string text);
  [[nodiscard]] bool is_browser_host() const;
  void forget_running(const std::string& id);

  const std::string name_;
  const std::string host_;
  const std::uint16_t port_;
  const std::string fingerprint_;
  const std::string key_;
  const Configure configure_;
  const runtime::Clock::duration connect_timeout_;
  const runtime::Clock::duration handshake_timeout_;

  mutable std::mutex status_mutex_;
  std::unique_ptr<Status> status_;
  mutable std::mutex out_mutex_;
  std::shared_ptr<Outbox> out_;
  mutable std::mutex pending_mutex_;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> pending_;
  std::atomic<std::uint64_t> next_id_{0};
  runtime::Notify wake_;
  mutable std::mutex running_mutex_;
  std::map<std::string, runtime::AbortHandle, std::less<>> running_;
};

// ---- the registry ----

// Each link's TCP and TLS steps, and each of its WebSocket steps, are limited to this.
inline constexpr std::chrono::seconds kLinkTimeout{10};

class Probes {
 public:
  explicit Probes(Configure configure);
  ~Probes();
  Probes(const Probes&) = delete;
  Probes& operator=(const Probes&) = delete;

  // Shared with every link: the language and theme cells, the extension version, the call handler slot.
  const Configure configure;

  // Starts a link for the machine (replacing and cancelling the one of the same name) without waiting.
  std::shared_ptr<Link> connect(const Machine& machine, std::string key);
  void disconnect(std::string_view name);
  [[nodiscard]] std::shared_ptr<Link> get(std::string_view name) const;
  void wake(std::string_view name) const;
  // The smallest name (byte order) of a connected browser link; none when there is none.
  [[nodiscard]] std::optional<std::string> first_browser() const;
  // Cancels every link's task and empties the registry; sends nothing.
  void stop_all();
  // Sends the configure request again on every connected link, each in a task of its own; does not wait.
  void sync_all() const;
  // The link's snapshot; for an unknown name the "stopped" object with empty info and health.
  [[nodiscard]] Json status_of(std::string_view name) const;
  // `Link::request` on the named link; an unknown name fails as `Unavailable` with `no_such_machine`.
  asio::awaitable<CallResult> request(std::string name, std::string op, Json args,
                                      runtime::Clock::duration timeout) const;
  // Sends "shutdown" to every connected browser at once and waits until each has answered, failed or
  // timed out.
  asio::awaitable<void> shutdown_browsers(runtime::Clock::duration timeout) const;

 private:
  struct Entry {
    std::shared_ptr<Link> link;
    runtime::AbortHandle task;
  };
  [[nodiscard]] std::vector<std::shared_ptr<Link>> all_links() const;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> links_;
};

}  // namespace quorvia::probe
