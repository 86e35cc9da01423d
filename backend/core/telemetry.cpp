#include "backend/core/telemetry.hpp"

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"
#include "backend/core/settings.hpp"
#include "backend/net/http.hpp"
#include "backend/store/db.hpp"

// The analytics project token of release builds comes from the build configuration, never from the
// source, so that development and CI builds send nothing to the real project unless told to.
#ifndef QUORVIA_DEFAULT_MIXPANEL_TOKEN
#define QUORVIA_DEFAULT_MIXPANEL_TOKEN ""
#endif

namespace quorvia::telemetry {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kModule = "quorvia::telemetry";
constexpr std::string_view kDefaultMixpanelBase = "https://api.mixpanel.com";
constexpr std::string_view kTrackPath = "/track?ip=1&verbose=1";
constexpr std::string_view kUsageTrackPath = "/api/v1/usage/track";
constexpr std::string_view kOs = "Mac OS X";
constexpr std::string_view kDesktopLib = "quorvia-desktop";
constexpr std::string_view kExtensionLib = "quorvia-extension";
constexpr std::size_t kNameMaxChars = 100;
constexpr std::int64_t kExtensionWindowMs = 432'000'000;  // five days
constexpr std::chrono::milliseconds kFlushRetry{5};
constexpr std::size_t kLoggedBodyChars = 200;

// Caller properties that the stamping owns; together with every "$" key they never pass through.
constexpr std::string_view kStampedKeys[] = {"time",       "token",      "mp_lib",      "user_id",
                                             "install_id", "session_id", "distinct_id", "app_version"};

bool stamped_key(std::string_view key) {
  if (key.starts_with('$')) return true;
  for (auto k : kStampedKeys) {
    if (k == key) return true;
  }
  return false;
}

std::int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sets each member of `from` into the object `into`: a present key keeps its place, a new one is appended.
void merge_into(Json& into, const Json& from) {
  for (auto it = from.begin(); it != from.end(); ++it) into[it.key()] = it.value();
}

}  // namespace

// What the thread needs to send; fixed once `Telemetry` is built and shared read-only with the thread.
struct Sender {
  std::string usage_url;       // "" turns the cloud sink off
  std::string usage_token;     // may be ""
  std::string mixpanel_token;  // "" turns the analytics sink off
  std::string mixpanel_url;    // "" turns the analytics sink off
  SettingsFn settings_fn;
  PostFn post_fn;
  UserIdFn user_id_fn;

  [[nodiscard]] bool cloud_on() const { return !usage_url.empty(); }
  [[nodiscard]] bool analytics_on() const { return !mixpanel_token.empty() && !mixpanel_url.empty(); }

  // Sends one batch to the sinks, cloud first, when the settings allow it; otherwise drops it.
  void send(const std::vector<Json>& events) const {
    std::optional<Json> settings = settings_fn ? settings_fn() : std::nullopt;
    if (!settings) return;
    const Json* enabled = json::find(*settings, "telemetry_enabled");
    if (enabled == nullptr || !json::truthy(*enabled)) return;
    const auto install_id = json::string_at(*settings, "install_id");
    if (!install_id || install_id->empty()) return;

    std::optional<std::string> person;
    if (user_id_fn) {
      person = user_id_fn();
    } else if (const Json* account = json::find(*settings, "account")) {
      person = json::string_at(*account, "sub");
    }
    if (person && person->empty()) person.reset();

    Json common = Json::object();
    common["distinct_id"] = *install_id;
    common["install_id"] = *install_id;
    if (person) common["user_id"] = *person;

    if (cloud_on()) {
      Json cloud = common;
      if (!usage_token.empty()) cloud["token"] = usage_token;
      deliver("cloud", usage_url, events, cloud);
    }
    if (analytics_on()) {
      Json analytics = common;
      analytics["token"] = mixpanel_token;
      analytics["$device_id"] = *install_id;
      if (person) {
        analytics["distinct_id"] = *person;
        analytics["$user_id"] = *person;
      }
      deliver("mixpanel", mixpanel_url, events, analytics);
    }
  }

  void deliver(std::string_view target, const std::string& url, const std::vector<Json>& events,
               const Json& common) const {
    Json batch = Json::array();
    for (const Json& event : events) {
      Json copy = event;
      merge_into(copy["properties"], common);
      batch.push_back(std::move(copy));
    }
    const auto result = post_fn(url, json::dump(batch));
    if (!result) {
      log::event(log::Level::info, kModule, "telemetry_send_failed",
                 {{"target_name", target}, {"error", result.error()}, {"events", events.size()}});
    } else if (*result < 200 || *result > 299) {
      log::event(log::Level::info, kModule, "telemetry_send_rejected",
                 {{"target_name", target}, {"status", *result}, {"events", events.size()}});
    }
  }
};

// One queue entry: an event, or (with `flush` set) a request to be told once everything before it is done.
struct Msg {
  Json event;
  std::optional<std::promise<void>> flush;
};

// A bounded queue with many senders (all through one `Telemetry`) and one receiver. Either side can go
// away: once the receiver is gone every send is refused and what waited is dropped (a waiting flush sees
// a broken promise); once the sending side is gone the receiver takes what is left, then stops.
class Channel {
 public:
  enum class SendError { full, closed };

  explicit Channel(std::size_t capacity) : capacity_(capacity) {}

  // Never waits. On failure `msg` is left with the caller.
  std::expected<void, SendError> try_send(Msg& msg) {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return std::unexpected(SendError::closed);
    if (queue_.size() >= capacity_) return std::unexpected(SendError::full);
    queue_.push_back(std::move(msg));
    ready_.notify_one();
    return {};
  }

  // Waits for an entry; nothing once the sending side is gone and the queue is empty.
  std::optional<Msg> recv() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !queue_.empty() || senders_gone_; });
    return pop();
  }

  std::optional<Msg> try_recv() {
    std::lock_guard lock(mutex_);
    return pop();
  }

  void close_sending() {
    std::lock_guard lock(mutex_);
    senders_gone_ = true;
    ready_.notify_all();
  }

  void close_receiving() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    queue_.clear();
  }

 private:
  std::optional<Msg> pop() {
    if (queue_.empty()) return std::nullopt;
    Msg msg = std::move(queue_.front());
    queue_.pop_front();
    return msg;
  }

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Msg> queue_;
  bool senders_gone_ = false;
  bool receiver_gone_ = false;
};

Pump::Pump(std::shared_ptr<Channel> channel, std::shared_ptr<const Sender> sender)
    : channel_(std::move(channel)), sender_(std::move(sender)) {}

Pump::Pump(Pump&&) noexcept = default;

Pump& Pump::operator=(Pump&& other) noexcept {
  if (this != &other) {
    if (channel_) channel_->close_receiving();
    channel_ = std::move(other.channel_);
    sender_ = std::move(other.sender_);
  }
  return *this;
}

Pump::~Pump() {
  if (channel_) channel_->close_receiving();
}

bool Pump::step() {
  auto first = channel_->try_recv();
  if (!first) return false;
  handle(std::move(*first));
  return true;
}

void Pump::run() {
  while (auto first = channel_->recv()) handle(std::move(*first));
}

void Pump::handle(Msg first) {
  std::vector<Json> events;
  std::vector<std::promise<void>> replies;
  // True when `msg` was a flush request, which ends the batch.
  const auto take = [&](Msg msg) {
    if (msg.flush) {
      replies.push_back(std::move(*msg.flush));
      return true;
    }
    events.push_back(std::move(msg.event));
    return false;
  };
  bool ended = take(std::move(first));
  while (!ended && events.size() < kBatchMax) {
    auto next = channel_->try_recv();
    if (!next) break;
    ended = take(std::move(*next));
  }
  if (!events.empty()) sender_->send(events);
  for (auto& reply : replies) reply.set_value();  // a requester that gave up has dropped its future: harmless
}

SettingsFn db_settings(std::shared_ptr<db::Db> db) {
  return [db = std::move(db)]() -> std::optional<Json> {
    auto document = settings::get(*db);
    if (!document) return std::nullopt;
    return std::move(*document);
  };
}

Telemetry::Telemetry(Config config)
    : app_version_(std::move(config.app_version)),
      session_id_(db::new_id()),
      os_(kOs),
      now_ms_(config.now_ms ? std::move(config.now_ms) : WallClock(system_now_ms)) {
  const environment::EnvReader env =
      config.env ? std::move(config.env) : environment::EnvReader(environment::process_env);
  auto sender = std::make_shared<Sender>();
  sender->usage_url = config.usage_url ? std::move(*config.usage_url)
                                       : usage_api_url_with(env, false, environment::cloud_env_with(env));
  if (config.usage_token) {
    sender->usage_token = std::move(*config.usage_token);
  } else {
    sender->usage_token = env("QUORVIA_USAGE_TOKEN").value_or("");
  }
  sender->mixpanel_token = config.mixpanel_token ? std::move(*config.mixpanel_token) : default_mixpanel_token(env);
  sender->mixpanel_url = config.mixpanel_url ? std::move(*config.mixpanel_url) : mixpanel_url_with(env);
  sender->settings_fn = std::move(config.settings_fn);
  sender->post_fn = config.post_fn
                        ? std::move(config.post_fn)
                        : PostFn([](const std::string& url, const std::string& body) { return http_post(url, body); });
  sender->user_id_fn = std::move(config.user_id_fn);
  sender_ = std::move(sender);
}

Telemetry::~Telemetry() {
  if (channel_) channel_->close_sending();
}

std::optional<Pump> Telemetry::start_without_thread() {
  if (!sender_->cloud_on() && !sender_->analytics_on()) return std::nullopt;
  std::lock_guard lock(start_mutex_);
  if (channel_) return std::nullopt;
  channel_ = std::make_shared<Channel>(kQueueCapacity);
  tx_.store(channel_.get(), std::memory_order_release);
  return Pump(channel_, sender_);
}

void Telemetry::start() {
  auto pump = start_without_thread();
  if (!pump) return;
  try {
    std::thread([pump = std::move(*pump)]() mutable {
      pthread_setname_np(pthread_self(), "telemetry");
      pump.run();
    }).detach();
  } catch (const std::system_error& e) {
    // The pump went down with the thread that never started, so the queue refuses every later event.
    log::event(log::Level::info, kModule, "telemetry_start_failed", {{"error", e.what()}});
  }
}

usage::Tracker Telemetry::tracker() {
  return [self = shared_from_this()](std::string_view name, Json props) {
    (void)self->queue_event(name, props, std::nullopt, Json::object());
  };
}

bool Telemetry::queue_event(std::string_view name, const Json& props, std::optional<std::int64_t> time_ms,
                            const Json& extra) {
  Channel* tx = tx_.load(std::memory_order_acquire);
  if (tx == nullptr) return false;
  if (name.empty() || text::char_count(name) > kNameMaxChars) return false;
  if (!props.is_object()) return false;

  Json properties = Json::object();
  for (auto it = props.begin(); it != props.end(); ++it) {
    if (stamped_key(it.key()) || (extra.is_object() && extra.contains(it.key()))) continue;
    properties[it.key()] = it.value();
  }
  properties["time"] = time_ms ? *time_ms : now_ms_();
  properties["$insert_id"] = db::new_id();
  properties["$os"] = os_;
  properties["session_id"] = session_id_;
  properties["app_version"] = app_version_;
  properties["mp_lib"] = kDesktopLib;
  if (extra.is_object()) merge_into(properties, extra);

  Msg msg;
  msg.event = Json::object();
  msg.event["event"] = name;
  msg.event["properties"] = std::move(properties);
  return tx->try_send(msg).has_value();
}

bool Telemetry::has_sink() const { return sender_->cloud_on() || sender_->analytics_on(); }

bool Telemetry::track_json(std::string_view name, std::string_view props_text) {
  if (props_text.size() > kPageEventMaxBytes) return false;
  Json props = Json::object();
  if (!props_text.empty()) {
    auto parsed = json::parse(props_text);
    if (!parsed) return false;
    props = std::move(*parsed);
  }
  return queue_event(name, props, std::nullopt, Json::object());
}

bool Telemetry::track_extension(std::string_view name, const Json& props, std::optional<std::int64_t> time_ms,
                                std::string_view extension_version, std::string_view browser) {
  const std::int64_t now = now_ms_();
  const bool recent = time_ms && *time_ms <= now && now - *time_ms <= kExtensionWindowMs;
  Json extra = Json::object();
  extra["surface"] = "extension";
  extra["extension_version"] = extension_version;
  extra["browser"] = browser;
  extra["mp_lib"] = kExtensionLib;
  return queue_event("Extension " + std::string(name), props, recent ? *time_ms : now, extra);
}

bool Telemetry::flush(std::chrono::milliseconds timeout) {
  Channel* tx = tx_.load(std::memory_order_acquire);
  if (tx == nullptr) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Msg msg;
  msg.flush.emplace();
  auto done = msg.flush->get_future();
  for (;;) {
    auto sent = tx->try_send(msg);
    if (sent) break;
    if (sent.error() == Channel::SendError::closed) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kFlushRetry);
  }
  if (done.wait_until(deadline) != std::future_status::ready) return false;
  try {
    done.get();
    return true;
  } catch (const std::future_error&) {  // the receiving end went away with the request unanswered
    return false;
  }
}

PostResult http_post(const std::string& url, const std::string& body, std::chrono::milliseconds limit) {
  // The calling thread's own runtime and client, kept for the thread's life so that posts reuse
  // connections; this keeps blocking sends off the shared runtime.
  thread_local std::unique_ptr<asio::io_context> runtime;
  thread_local std::shared_ptr<http::Client> client;
  if (!runtime) {
    try {
      runtime = std::make_unique<asio::io_context>(1);
    } catch (const std::exception&) {
      return std::unexpected(std::string("no runtime"));
    }
  }
  if (!client) {
    auto made = http::Client::create();
    if (!made) return std::unexpected(made.error().message);
    client = std::move(*made);
  }

  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers.add("content-type", "application/json");
  request.body = body;
  request.timeout = limit;

  http::Result result;
  try {
    runtime->restart();
    auto answer = asio::co_spawn(*runtime, client->send(std::move(request)), asio::use_future);
    runtime->run();
    result = answer.get();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!result) {
    // The head arrived but the body could not be read: judge the answer with an empty body.
    if (result.error().head) return status_of(result.error().head->status, "");
    return std::unexpected(result.error().message);
  }
  return status_of(result->status, text::to_valid_utf8(std::move(result->body)));
}

std::uint16_t status_of(std::uint16_t status, std::string_view body) {
  if (status != 200) return status;
  if (const auto parsed = json::parse(body); parsed && parsed->is_object()) {
    const Json* verdict = json::find(*parsed, "status");
    if (verdict != nullptr && verdict->is_number_integer() && *verdict == 1) return 200;
  }
  log::event(log::Level::info, kModule, "telemetry_body_rejected",
             {{"body", text::first_chars(body, kLoggedBodyChars)}});
  return 400;
}

std::string mixpanel_url_with(const environment::EnvReader& env) {
  std::string base(kDefaultMixpanelBase);
  if (auto host = env("QUORVIA_MIXPANEL_API_HOST"); host && !host->empty() && environment::secure(*host)) base = *host;
  while (base.ends_with('/')) base.pop_back();
  return base + std::string(kTrackPath);
}

std::string usage_api_url_with(const environment::EnvReader& env, bool allow_default, std::string_view cloud_env) {
  if (auto url = env("QUORVIA_USAGE_URL"); url && !url->empty()) {
    if (environment::secure(*url)) return *url;
    log::event(log::Level::warn, kModule, "usage_url_refused_insecure", {{"url", environment::redact_userinfo(*url)}});
    return {};
  }
  if (allow_default && cloud_env == "prod") return environment::base_url_with(env) + std::string(kUsageTrackPath);
  return {};
}

std::string default_mixpanel_token(const environment::EnvReader& env) {
  if (auto token = env("QUORVIA_MIXPANEL_TOKEN")) return *token;
  if (environment::cloud_env_with(env) == "prod") return QUORVIA_DEFAULT_MIXPANEL_TOKEN;
  return {};
}

}  // namespace quorvia::telemetry
