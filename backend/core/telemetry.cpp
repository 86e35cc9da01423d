/*
 * Turns named events into stamped JSON objects, queues them and posts them in batches to a cloud
 * usage endpoint and to Mixpanel. `queue_event` fixes what belongs to the moment (time, insert id,
 * session) and pushes to a queue that exists only after a start. The pump takes up to 50 events,
 * and `Sender::send` adds what belongs to the installation and person, read from the settings at
 * that moment. Each batch is reported back with `done` after its posts, which is what `flush`
 * waits on. At shutdown, `flush` comes before `stop`, since `stop` gives up what is left.
 */
#include "backend/core/telemetry.hpp"

#include <utility>
#include <vector>

#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/queue.hpp"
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

constexpr std::string_view kModule = "quorvia::telemetry";
constexpr std::string_view kDefaultMixpanelBase = "https://api.mixpanel.com";
// `verbose=1` asks for a JSON answer with a `status` member, which `status_of` relies on to tell
// acceptance from refusal.
constexpr std::string_view kTrackPath = "/track?ip=1&verbose=1";
constexpr std::string_view kUsageTrackPath = "/api/v1/usage/track";
constexpr std::string_view kOs = "Mac OS X";
constexpr std::string_view kDesktopLib = "quorvia-desktop";
constexpr std::string_view kExtensionLib = "quorvia-extension";
constexpr std::size_t kNameMaxChars = 100;
constexpr std::int64_t kExtensionWindowMs = 432'000'000;  // five days
constexpr std::size_t kLoggedBodyChars = 200;

// Caller properties that the stamping owns; together with every "$" key they never pass through.
constexpr std::string_view kStampedKeys[] = {"time",       "token",      "mp_lib",      "user_id",
                                             "install_id", "session_id", "distinct_id", "app_version"};

// `user_id` is stamped later only when a person is known, so a caller's own value would otherwise
// survive on signed-out events.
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
  // The merge is shallow: a nested object in `from` replaces the old value whole.
  for (auto it = from.begin(); it != from.end(); ++it) into[it.key()] = it.value();
}

}  // namespace

// What the pump needs to send; fixed once `Telemetry` is built and shared read-only with the pump.
struct Sender {
  std::string usage_url;       // "" turns the cloud sink off
  std::string usage_token;     // may be ""
  std::string mixpanel_token;  // "" turns the analytics sink off
  std::string mixpanel_url;    // "" turns the analytics sink off
  SettingsFn settings_fn;
  PostFn post_fn;
  UserIdFn user_id_fn;
  std::stop_token given_up;  // once requested, nothing more is posted

  [[nodiscard]] bool cloud_on() const { return !usage_url.empty(); }
  // `mixpanel_url_with` never returns "", so unless the config passes an empty address the token
  // alone decides this.
  [[nodiscard]] bool analytics_on() const { return !mixpanel_token.empty() && !mixpanel_url.empty(); }

  // Sends one batch to the sinks, cloud first, when the settings allow it; otherwise drops it.
  void send(const std::vector<Json>& events) const {
    // Read once per batch, so its events share one identity and one decision. Events queued while
    // telemetry was on are dropped if it is off by now.
    std::optional<Json> settings = settings_fn ? settings_fn() : std::nullopt;
    if (!settings) return;
    const Json* enabled = json::find(*settings, "telemetry_enabled");
    // A missing setting counts as off.
    if (enabled == nullptr || !json::truthy(*enabled)) return;
    const auto install_id = json::string_at(*settings, "install_id");
    if (!install_id || install_id->empty()) return;

    std::optional<std::string> person;
    // When the callback is set it has the last word: if it returns nothing, the `account` record
    // is not consulted.
    if (user_id_fn) {
      person = user_id_fn();
    } else if (const Json* account = json::find(*settings, "account")) {
      person = json::string_at(*account, "sub");
    }
    // "" means signed out; without the reset it would be sent as a real `user_id` and, for
    // analytics, as `distinct_id`.
    if (person && person->empty()) person.reset();

    Json common = Json::object();
    common["distinct_id"] = *install_id;
    common["install_id"] = *install_id;
    if (person) common["user_id"] = *person;

    if (cloud_on()) {
      // Each sink gets its own copy, so that neither token reaches the other sink. Here
      // `distinct_id` stays the install id even for a signed-in person; analytics switches it to
      // the person below.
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
    // Checked per sink: a stop during the cloud post also keeps the analytics post from starting.
    if (given_up.stop_requested()) return;
    Json batch = Json::array();
    for (const Json& event : events) {
      // The same events serve both sinks, so the properties are merged into a copy; otherwise the
      // cloud token would travel on to analytics.
      Json copy = event;
      merge_into(copy["properties"], common);
      batch.push_back(std::move(copy));
    }
    const auto result = post_fn(url, json::dump(batch));
    // Neither outcome is returned: the pump counts the batch as handled either way, and a failed
    // cloud post does not hold back the analytics one. The log names the target instead of its
    // address.
    if (!result) {
      log::event(log::Level::info, kModule, "telemetry_send_failed",
                 {{"target_name", target}, {"error", result.error()}, {"events", events.size()}});
    } else if (*result < 200 || *result > 299) {
      log::event(log::Level::info, kModule, "telemetry_send_rejected",
                 {{"target_name", target}, {"status", *result}, {"events", events.size()}});
    }
  }
};

Pump::Pump(std::shared_ptr<EventQueue> queue, std::shared_ptr<const Sender> sender)
    : queue_(std::move(queue)), sender_(std::move(sender)) {}

// Moving leaves the source's `queue_` null, which is why the destructor tests it: a moved-from
// pump must not abandon the queue its successor is reading.
Pump::Pump(Pump&&) noexcept = default;

Pump& Pump::operator=(Pump&& other) noexcept {
  if (this != &other) {
    // The old queue loses its only reader here, so it is abandoned first; otherwise its sender
    // would go on filling it.
    if (queue_) queue_->abandon();
    queue_ = std::move(other.queue_);
    sender_ = std::move(other.sender_);
  }
  return *this;
}

Pump::~Pump() {
  if (queue_) queue_->abandon();
}

// Tops up `first` with what is already waiting and stops at the first empty read. With 120 events
// waiting, successive batches hold 50, 50 and 20.
std::vector<Json> Pump::batch(Json first) {
  std::vector<Json> events;
  events.push_back(std::move(first));
  while (events.size() < kBatchMax) {
    auto next = queue_->try_receive();
    if (!next) break;
    events.push_back(std::move(*next));
  }
  return events;
}

bool Pump::step() {
  auto first = queue_->try_receive();
  if (!first) return false;
  const auto events = batch(std::move(*first));
  sender_->send(events);
  // Reported after the send, so a flush does not end while the batch is still being posted.
  queue_->done(events.size());
  return true;
}

asio::awaitable<void> Pump::run() {
  // `receive` gives nothing once the queue is closed and empty, which ends the task normally.
  while (auto first = co_await queue_->receive()) {
    auto events = batch(std::move(*first));
    // The posts block on the network, so they run on the blocking pool, one batch at a time.
    auto send = [sender = sender_, &events] { sender->send(events); };
    // `events` is borrowed from this coroutine's frame, so it must stay untouched until the call
    // has returned; `sender` is held by its own reference.
    co_await runtime::blocking(send);
    queue_->done(events.size());
  }
}

SettingsFn db_settings(std::shared_ptr<db::Db> db) {
  // The closure shares ownership of the database, keeping it open for a pump that outlives
  // `Telemetry`. A read error becomes "no settings", and the batch is dropped.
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
  // For each text in the config, absent and empty differ: absent looks in the environment, "" is
  // taken as given and so can turn a sink off. `allow_default` is false here, so without an
  // explicit address the cloud sink stays off, even in "prod".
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
  // Must come before the default `post_fn` below, which copies this token; a token copied earlier
  // would be empty and never report a stop.
  sender->given_up = give_up_.get_token();
  sender->post_fn = config.post_fn ? std::move(config.post_fn)
                                   : PostFn([stop = sender->given_up](const std::string& url, const std::string& body) {
                                       return http_post(url, body, kPostLimit, stop);
                                     });
  sender->user_id_fn = std::move(config.user_id_fn);
  sender_ = std::move(sender);
}

Telemetry::~Telemetry() {
  // The pump shares ownership of the queue, so it can still drain it after this object is gone.
  if (queue_) queue_->close();
}

std::optional<Pump> Telemetry::start_without_thread() {
  // Needs no lock: `sender_` does not change after construction.
  if (!sender_->cloud_on() && !sender_->analytics_on()) return std::nullopt;
  std::lock_guard lock(start_mutex_);
  if (queue_) return std::nullopt;
  queue_ = std::make_shared<EventQueue>(kQueueCapacity);
  // The release store pairs with the acquire loads in `queue_event` and `flush`, so a thread that
  // sees the pointer sees a finished queue. The raw pointer stays valid because `queue_` is not
  // replaced or reset before destruction.
  tx_.store(queue_.get(), std::memory_order_release);
  return Pump(queue_, sender_);
}

void Telemetry::start() {
  auto pump = start_without_thread();
  if (!pump) return;
  auto task = runtime::spawn("telemetry", [pump = std::move(*pump)]() mutable { return pump.run(); });
  // Locked only now because `start_without_thread` takes the same non-recursive mutex; holding it
  // across that call would deadlock.
  std::lock_guard lock(start_mutex_);
  pump_task_ = std::move(task);
}

asio::awaitable<void> Telemetry::stop() {
  // The flush has had its time: a post still out would hold the end of the process for its own limit.
  give_up_.request_stop();
  runtime::AbortHandle task;
  {
    std::lock_guard lock(start_mutex_);
    // The handle is copied out so that the mutex is not held across the `co_await` below.
    task = pump_task_;
  }
  task.abort();
  co_await task.ended();
}

usage::Tracker Telemetry::tracker() {
  // `shared_from_this` throws when no shared_ptr owns the object. The strong reference also delays
  // the destructor, so the queue is not closed that way while a tracker is still held.
  return [self = shared_from_this()](std::string_view name, Json props) {
    (void)self->queue_event(name, props, std::nullopt, Json::object());
  };
}

bool Telemetry::queue_event(std::string_view name, const Json& props, std::optional<std::int64_t> time_ms,
                            const Json& extra) {
  EventQueue* tx = tx_.load(std::memory_order_acquire);
  if (tx == nullptr) return false;
  if (name.empty() || text::char_count(name) > kNameMaxChars) return false;
  if (!props.is_object()) return false;

  Json properties = Json::object();
  for (auto it = props.begin(); it != props.end(); ++it) {
    // Keys of `extra` are skipped so that they land after the stamps instead of at the caller's
    // position; the later merge would overwrite their values anyway.
    if (stamped_key(it.key()) || (extra.is_object() && extra.contains(it.key()))) continue;
    properties[it.key()] = it.value();
  }
  properties["time"] = time_ms ? *time_ms : now_ms_();
  // Made once at queueing, so both sinks receive the same id for an event. Mixpanel uses it to
  // recognise duplicates.
  properties["$insert_id"] = db::new_id();
  properties["$os"] = os_;
  properties["session_id"] = session_id_;
  properties["app_version"] = app_version_;
  properties["mp_lib"] = kDesktopLib;
  // Merged last and unfiltered, so `extra` can replace a stamp: this is how extension events get
  // their own `mp_lib`.
  if (extra.is_object()) merge_into(properties, extra);

  Json event = Json::object();
  event["event"] = name;
  event["properties"] = std::move(properties);
  return tx->send(std::move(event));
}

bool Telemetry::has_sink() const { return sender_->cloud_on() || sender_->analytics_on(); }

bool Telemetry::track_json(std::string_view name, std::string_view props_text) {
  // Counted in bytes and tested before parsing, so oversized text costs no parse. Valid JSON that
  // is not an object, such as `[1]`, is refused later by `queue_event`.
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
  // An event exactly 432,000,000 ms old keeps its time. One a millisecond older, or a millisecond
  // in the future, is still queued but stamped with `now`.
  const bool recent = time_ms && *time_ms <= now && now - *time_ms <= kExtensionWindowMs;
  Json extra = Json::object();
  extra["surface"] = "extension";
  extra["extension_version"] = extension_version;
  extra["browser"] = browser;
  extra["mp_lib"] = kExtensionLib;
  // The prefix takes 10 of the 100 characters allowed, leaving 90 for `name`.
  return queue_event("Extension " + std::string(name), props, recent ? *time_ms : now, extra);
}

bool Telemetry::flush(std::chrono::milliseconds timeout) {
  EventQueue* tx = tx_.load(std::memory_order_acquire);
  if (tx == nullptr) return true;
  return tx->wait_drained(runtime::Clock::now() + timeout);
}

PostResult http_post(const std::string& url, const std::string& body, std::chrono::milliseconds limit,
                     std::stop_token stop) {
  // One client for every post of the process, so that posts reuse connections.
  static const auto client = http::Client::create();
  // The client is created once, so a failure to create it lasts: every later post returns the same
  // error.
  if (!client) return std::unexpected(client.error().message);
  constexpr std::string_view kGivenUp = "The post was given up.";
  if (stop.stop_requested()) return std::unexpected(std::string(kGivenUp));

  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers.add("content-type", "application/json");
  request.body = body;
  request.timeout = limit;

  // A stop wakes `given_up`, also one that comes before the wait begins, and the race drops the send.
  auto given_up = std::make_shared<runtime::Notify>();
  std::stop_callback on_stop(stop, [given_up] { given_up->notify(); });
  // Everything is passed as a parameter, not captured, so the coroutine frame owns it for as long
  // as it runs.
  auto exchange = [](std::shared_ptr<http::Client> client, http::Request request,
                     std::shared_ptr<runtime::Notify> given_up) -> asio::awaitable<std::optional<http::Result>> {
    using namespace asio::experimental::awaitable_operators;
    // The first side to finish cancels the other: index 0 is the answer, index 1 the give-up. The
    // 24 hours only have to exceed the request's own `limit`, since an expired wait would also
    // read as given up.
    auto won =
        co_await runtime::on_strand(client->send(std::move(request)) || given_up->wait_for(std::chrono::hours(24)));
    if (won.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(won));
  };
  std::optional<http::Result> answered;
  try {
    answered = runtime::block_on(exchange(*client, std::move(request), given_up));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!answered) return std::unexpected(std::string(kGivenUp));
  http::Result result = std::move(*answered);
  // With an unreadable body, a 503 stays 503, while a 200 becomes 400 because the empty body
  // carries no verdict.
  if (!result) {
    // The head arrived but the body could not be read: judge the answer with an empty body.
    if (result.error().head) return status_of(result.error().head->status, "");
    return std::unexpected(result.error().message);
  }
  // Made valid UTF-8 because `status_of` may put the start of the body into the log.
  return status_of(result->status, text::to_valid_utf8(std::move(result->body)));
}

std::uint16_t status_of(std::uint16_t status, std::string_view body) {
  // A 204 therefore passes as it is and `deliver` counts it as success; only a 200 has to prove
  // itself through its body.
  if (status != 200) return status;
  if (const auto parsed = json::parse(body); parsed && parsed->is_object()) {
    const Json* verdict = json::find(*parsed, "status");
    // `{"status":1}` is accepted; 0, "1" and 1.0 all fall through to the log and the 400.
    if (verdict != nullptr && verdict->is_number_integer() && *verdict == 1) return 200;
  }
  log::event(log::Level::info, kModule, "telemetry_body_rejected",
             {{"body", text::first_chars(body, kLoggedBodyChars)}});
  return 400;
}

std::string mixpanel_url_with(const environment::EnvReader& env) {
  std::string base(kDefaultMixpanelBase);
  // An insecure host is passed over silently in favour of the default, unlike the usage address,
  // where it turns the sink off.
  if (auto host = env("QUORVIA_MIXPANEL_API_HOST"); host && !host->empty() && environment::secure(*host)) base = *host;
  while (base.ends_with('/')) base.pop_back();
  return base + std::string(kTrackPath);
}

std::string usage_api_url_with(const environment::EnvReader& env, bool allow_default, std::string_view cloud_env) {
  // A refused address ends here with "" and does not fall back to the default, even when that is
  // allowed. User info is redacted before logging because it can hold credentials.
  if (auto url = env("QUORVIA_USAGE_URL"); url && !url->empty()) {
    if (environment::secure(*url)) return *url;
    log::event(log::Level::warn, kModule, "usage_url_refused_insecure", {{"url", environment::redact_userinfo(*url)}});
    return {};
  }
  if (allow_default && cloud_env == "prod") return environment::base_url_with(env) + std::string(kUsageTrackPath);
  return {};
}

std::string default_mixpanel_token(const environment::EnvReader& env) {
  // Presence is what counts: setting the variable to "" switches analytics off even in "prod".
  if (auto token = env("QUORVIA_MIXPANEL_TOKEN")) return *token;
  if (environment::cloud_env_with(env) == "prod") return QUORVIA_DEFAULT_MIXPANEL_TOKEN;
  return {};
}

}  // namespace quorvia::telemetry
