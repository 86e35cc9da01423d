#pragma once
// The telemetry sender: product-usage events from the backend (through the `Usage` tracker), the page and
// the browser extension are stamped with common properties, queued in memory and sent in batches of at
// most 50 to up to two sinks: the analytics service (Mixpanel's track API) and the cloud's usage endpoint.
//
// Queueing never waits: a full queue (1000 entries) refuses the event. One task of the runtime, the pump,
// takes the queue batch by batch and posts one request at a time (10 s each) from the blocking pool, so no
// post ties up a thread of the shared runtime. Whether a batch is sent is decided when it is taken, from
// the setting `telemetry_enabled`; a refused or failed post is logged and the batch dropped. Nothing is
// retried or stored, and no token is ever logged.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/async.hpp"
#include "backend/common/json_fwd.hpp"
#include "backend/common/queue.hpp"
#include "backend/core/environment.hpp"
#include "backend/core/usage.hpp"

namespace quorvia::db {
class Db;
}

namespace quorvia::telemetry {

// The current settings document, or nothing when it cannot be read.
using SettingsFn = std::function<std::optional<Json>()>;
// The signed-in person's id; nothing (or "") when nobody is signed in.
using UserIdFn = std::function<std::optional<std::string>()>;
// An answer's status, or an error text when the request could not be made.
using PostResult = std::expected<std::uint16_t, std::string>;
// Posts `body` (a JSON array) to `url`; called on the blocking pool, one request at a time.
using PostFn = std::function<PostResult(const std::string& url, const std::string& body)>;
// Milliseconds since the Unix epoch.
using WallClock = std::function<std::int64_t()>;

inline constexpr std::size_t kQueueCapacity = 1000;
inline constexpr std::size_t kBatchMax = 50;
inline constexpr std::chrono::milliseconds kPostLimit{10'000};
inline constexpr std::size_t kPageEventMaxBytes = 8192;

struct Config {
  std::string app_version;
  std::optional<std::string> usage_url;       // absent: QUORVIA_USAGE_URL when secure, else off
  std::optional<std::string> usage_token;     // absent: QUORVIA_USAGE_TOKEN
  std::optional<std::string> mixpanel_token;  // absent: default_mixpanel_token
  std::optional<std::string> mixpanel_url;    // absent: mixpanel_url_with (the full track address)
  SettingsFn settings_fn;
  UserIdFn user_id_fn;  // empty: the `sub` of the settings' `account` record
  PostFn post_fn;       // empty: http_post
  // Where the absent texts above are looked up (empty: the process environment), and the clock that
  // stamps events (empty: the system clock). Tests pass their own.
  environment::EnvReader env;
  WallClock now_ms;
};

// Reads the settings document of `db` on every call (settings::get); nothing when that fails.
[[nodiscard]] SettingsFn db_settings(std::shared_ptr<db::Db> db);

struct Sender;
using EventQueue = runtime::Queue<Json>;

// The receiving end of the queue together with the sinks: what the pump task runs. Dropping it abandons
// the queue, so later events are refused and a flush fails at once.
class Pump {
 public:
  Pump(Pump&&) noexcept;
  Pump& operator=(Pump&&) noexcept;
  ~Pump();

  // Handles one batch of what is already waiting, without waiting for more: up to 50 events, sent on the
  // calling thread. False when nothing waited.
  bool step();
  // Waits for events and handles them batch by batch until the `Telemetry` is gone and the queue is empty.
  asio::awaitable<void> run();

 private:
  friend class Telemetry;
  Pump(std::shared_ptr<EventQueue> queue, std::shared_ptr<const Sender> sender);
  std::vector<Json> batch(Json first);
  std::shared_ptr<EventQueue> queue_;
  std::shared_ptr<const Sender> sender_;
};

// One per process, shared by `State`. Every member may be called from any thread.
class Telemetry : public std::enable_shared_from_this<Telemetry> {
 public:
  // Works out the sinks (from `config`, else the environment) and makes the session id. Nothing can be
  // queued until `start`.
  explicit Telemetry(Config config);
  // Closes the sending end: the pump sends what is queued and ends.
  ~Telemetry();
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  // Opens the queue and spawns the pump task "telemetry". With no sink on, the queue stays closed and
  // every event is refused. Only the first call does anything.
  void start();
  // Like `start`, but nothing runs the pump: the caller drives the batches with the returned pump (tests,
  // tools). Nothing when no sink is on or the queue is already open.
  [[nodiscard]] std::optional<Pump> start_without_thread();
  // Gives up the post in flight (the built-in post ends at once; one of `Config::post_fn` is left to
  // return) and every batch not yet posted, aborts the pump task and waits for its end (at once when none
  // runs); events queued from then on are refused. For the end of the process, after `flush`.
  asio::awaitable<void> stop();

  // For `Usage::set_tracker`: queues each event with no time and no extra properties. Holds a reference to
  // this `Telemetry`, which must therefore be owned by a shared_ptr.
  [[nodiscard]] usage::Tracker tracker();

  // Stamps and queues one event: the caller's properties (less every "$" key, the stamped keys and the
  // keys of `extra`), then time (`time_ms`, else now), $insert_id, $os, session_id, app_version, mp_lib,
  // then `extra` merged in (a present key keeps its place). True when it entered the queue; false when the
  // queue is closed or full, the name is empty or longer than 100 characters, or `props` is no object.
  bool queue_event(std::string_view name, const Json& props, std::optional<std::int64_t> time_ms, const Json& extra);

  // The page's events: `props_text` is JSON text of at most 8192 bytes ("" stands for {}).
  bool track_json(std::string_view name, std::string_view props_text);

  // The browser extension's events, queued as "Extension {name}". `time_ms` is kept only when it is not
  // in the future and at most five days old; extra properties: surface, extension_version, browser, and
  // mp_lib "quorvia-extension".
  bool track_extension(std::string_view name, const Json& props, std::optional<std::int64_t> time_ms,
                       std::string_view extension_version, std::string_view browser);

  // Waits until everything queued before the call has been handled, at most `timeout`. True at once when
  // the queue was never opened; false on time-out or when the receiving end is gone. Blocks: call it from
  // the blocking pool.
  bool flush(std::chrono::milliseconds timeout);

  // True when a usage address, or an analytics token and address, are configured; the person's setting is
  // not consulted.
  [[nodiscard]] bool has_sink() const;

  [[nodiscard]] const std::string& session_id() const { return session_id_; }
  [[nodiscard]] const std::string& app_version() const { return app_version_; }

 private:
  std::string app_version_;
  std::string session_id_;
  std::stop_source give_up_;  // requested by `stop`
  std::shared_ptr<const Sender> sender_;
  std::string os_;
  WallClock now_ms_;
  std::mutex start_mutex_;                // guards queue_ while it is set, and pump_task_
  std::shared_ptr<EventQueue> queue_;     // set once by the first start that opens the queue
  std::atomic<EventQueue*> tx_{nullptr};  // queue_ published for the lock-free queueing path
  runtime::AbortHandle pump_task_;
};

// POSTs `body` as application/json to `url` and waits for the answer on the calling thread, which must not
// be a runtime thread, with `limit` for the whole exchange. A transport failure gives the client's error text;
// otherwise the answer is judged by `status_of` (a body that cannot be read counts as empty). A stop
// requested through `stop` (before or during the exchange) drops it at once, with an error text.
[[nodiscard]] PostResult http_post(const std::string& url, const std::string& body,
                                   std::chrono::milliseconds limit = kPostLimit, std::stop_token stop = {});

// A status other than 200 unchanged; 200 only when `body` is a JSON object whose `status` is the integer
// 1, else 400 (logged with the first 200 characters of the body).
[[nodiscard]] std::uint16_t status_of(std::uint16_t status, std::string_view body);

// The analytics track address: QUORVIA_MIXPANEL_API_HOST when set, non-empty and secure, else the
// service's public address; trailing "/" removed, then "/track?ip=1&verbose=1".
[[nodiscard]] std::string mixpanel_url_with(const environment::EnvReader& env);

// The cloud usage endpoint: QUORVIA_USAGE_URL unchanged when set, non-empty and secure ("" and a warning
// when insecure). When it is unset or empty: the cloud base address + "/api/v1/usage/track" if
// `allow_default` and `cloud_env` is "prod", else "".
[[nodiscard]] std::string usage_api_url_with(const environment::EnvReader& env, bool allow_default,
                                             std::string_view cloud_env);

// QUORVIA_MIXPANEL_TOKEN whenever it is set (even empty); otherwise the token this build was configured
// with when the cloud environment is "prod", else "".
[[nodiscard]] std::string default_mixpanel_token(const environment::EnvReader& env);

using environment::process_env;

}  // namespace quorvia::telemetry
