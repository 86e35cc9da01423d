#include "backend/core/telemetry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "tests/peers/analytics_peer.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia {
namespace {

using namespace std::chrono_literals;
using telemetry::Config;
using telemetry::PostResult;
using telemetry::Telemetry;
using testing::AnalyticsPeer;
using testing::FakeEnv;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::string_view kMixpanelUrl = "http://127.0.0.1:1/track?ip=1&verbose=1";
constexpr std::string_view kUsageUrl = "http://127.0.0.1:2/api/v1/usage/track";

Json parse(std::string_view text) { return *json::parse(text); }

// The settings document the sender reads before each batch; `doc` empty reads as a failure.
struct Settings {
  std::mutex mutex;
  std::optional<Json> doc = parse(R"({"telemetry_enabled":true,"install_id":"inst-1"})");
  telemetry::SettingsFn fn() {
    return [this] {
      std::lock_guard lock(mutex);
      return doc;
    };
  }
  void set(std::string_view key, const Json& value) {
    std::lock_guard lock(mutex);
    (*doc)[std::string(key)] = value;
  }
};

// Records every post, answering 200 unless told otherwise.
struct Posts {
  struct Sent {
    std::string url;
    Json batch;
    std::thread::id thread;
    bool on_runtime = false;  // on a thread of the shared runtime's event loop
  };
  std::mutex mutex;
  std::vector<Sent> sent;
  std::function<PostResult(const std::string& url)> answer;

  telemetry::PostFn fn() {
    return [this](const std::string& url, const std::string& body) -> PostResult {
      const bool on_runtime = runtime::io().get_executor().running_in_this_thread();
      std::lock_guard lock(mutex);
      sent.push_back({url, parse(body), std::this_thread::get_id(), on_runtime});
      return answer ? answer(url) : PostResult(200);
    };
  }
  std::vector<std::size_t> sizes(std::string_view url) {
    std::lock_guard lock(mutex);
    std::vector<std::size_t> out;
    for (const auto& s : sent) {
      if (s.url == url) out.push_back(s.batch.size());
    }
    return out;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return sent.size();
  }
};

// A sender with only the analytics sink on (to a recorder), a fixed clock and an empty environment.
struct Fixture {
  Settings settings;
  Posts posts;
  std::int64_t now = kNow;

  Config config() {
    Config c;
    c.app_version = "1.0.0";
    c.usage_url = "";
    c.mixpanel_token = "tok";
    c.mixpanel_url = std::string(kMixpanelUrl);
    c.settings_fn = settings.fn();
    c.post_fn = posts.fn();
    c.env = FakeEnv{};
    c.now_ms = [this] { return now; };
    return c;
  }
  std::shared_ptr<Telemetry> make(Config c) { return std::make_shared<Telemetry>(std::move(c)); }
  std::shared_ptr<Telemetry> make() { return make(config()); }
};

// The properties of the only event posted, with the random insert id checked and replaced by "ID".
Json only_properties(Posts& posts, const Telemetry& t) {
  EXPECT_EQ(posts.count(), 1u);
  Json props = posts.sent.at(0).batch.at(0).at("properties");
  const std::string id = props.at("$insert_id");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  props["$insert_id"] = "ID";
  EXPECT_EQ(props.at("session_id"), t.session_id());
  props["session_id"] = "S";
  return props;
}

TEST(TelemetryConfig, EnvironmentRules) {
  log::Capture logs;
  const std::string kDefaultTrack = "https://api.mixpanel.com/track?ip=1&verbose=1";
  struct UrlCase {
    FakeEnv env;
    std::string want;
  };
  const UrlCase kMixpanel[] = {
      {{}, kDefaultTrack},
      {{{{"QUORVIA_MIXPANEL_API_HOST", ""}}}, kDefaultTrack},
      {{{{"QUORVIA_MIXPANEL_API_HOST", "http://analytics.example"}}}, kDefaultTrack},  // insecure
      {{{{"QUORVIA_MIXPANEL_API_HOST", "https://eu.analytics.example///"}}},
       "https://eu.analytics.example/track?ip=1&verbose=1"},
      {{{{"QUORVIA_MIXPANEL_API_HOST", "http://127.0.0.1:9/"}}}, "http://127.0.0.1:9/track?ip=1&verbose=1"},
  };
  for (const auto& c : kMixpanel) {
    SCOPED_TRACE(c.env("QUORVIA_MIXPANEL_API_HOST").value_or("(unset)"));
    EXPECT_EQ(telemetry::mixpanel_url_with(c.env), c.want);
  }

  struct UsageCase {
    FakeEnv env;
    bool allow_default;
    std::string_view cloud_env;
    std::string want;
  };
  const UsageCase kUsage[] = {
      {{}, false, "prod", ""},
      {{}, true, "dev", ""},
      {{{{"QUORVIA_CLOUD_URL", "https://c.example"}}}, true, "prod", "https://c.example/api/v1/usage/track"},
      {{{{"QUORVIA_USAGE_URL", ""}}}, false, "prod", ""},
      {{{{"QUORVIA_USAGE_URL", "http://localhost:5/u?k=1"}}}, false, "dev", "http://localhost:5/u?k=1"},
      {{{{"QUORVIA_USAGE_URL", "https://usage.example/t"}}}, true, "prod", "https://usage.example/t"},
  };
  for (const auto& c : kUsage) {
    SCOPED_TRACE(c.env("QUORVIA_USAGE_URL").value_or("(unset)"));
    EXPECT_EQ(telemetry::usage_api_url_with(c.env, c.allow_default, c.cloud_env), c.want);
  }
  EXPECT_TRUE(logs.named("usage_url_refused_insecure").empty());
  const FakeEnv insecure{{{"QUORVIA_USAGE_URL", "http://user:secret@usage.example/t"}}};
  EXPECT_EQ(telemetry::usage_api_url_with(insecure, true, "prod"), "");
  const auto refused = logs.named("usage_url_refused_insecure");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, log::Level::warn);
  EXPECT_EQ(refused[0].field("url").find("secret"), std::string::npos);

  EXPECT_EQ(telemetry::default_mixpanel_token(FakeEnv{{{"QUORVIA_MIXPANEL_TOKEN", "abc"}}}), "abc");
  EXPECT_EQ(telemetry::default_mixpanel_token(FakeEnv{{{"QUORVIA_MIXPANEL_TOKEN", ""}, {"QUORVIA_CLOUD_ENV", "prod"}}}),
            "");
  EXPECT_EQ(telemetry::default_mixpanel_token(FakeEnv{{{"QUORVIA_CLOUD_ENV", "dev"}}}), "");
}

TEST(Telemetry, WithNoSinkNothingIsQueued) {
  Fixture f;
  Config c = f.config();
  c.usage_url.reset();
  c.mixpanel_token.reset();
  c.mixpanel_url.reset();
  c.env = FakeEnv{{{"QUORVIA_CLOUD_ENV", "dev"}}};  // no usage address, no token outside "prod"
  auto t = f.make(std::move(c));
  EXPECT_FALSE(t->start_without_thread().has_value());
  t->start();
  EXPECT_FALSE(t->track_json("Opened", "{}"));
  EXPECT_FALSE(t->queue_event("Opened", Json::object(), std::nullopt, Json::object()));
  EXPECT_TRUE(t->flush(1s));

  // With a sink but before start, events are refused too.
  auto unstarted = f.make();
  EXPECT_FALSE(unstarted->track_json("Opened", "{}"));
  EXPECT_TRUE(unstarted->flush(1s));
}

TEST(Telemetry, RefusesBadEventsAtTheQueue) {
  Fixture f;
  auto t = f.make();
  auto pump = t->start_without_thread();
  ASSERT_TRUE(pump);
  EXPECT_FALSE(t->start_without_thread().has_value());  // the queue opens once

  const std::string padding(8192 - std::string_view(R"({"k":""})").size(), 'x');
  struct Case {
    std::string name;
    std::string props;
    bool ok;
  };
  const Case kCases[] = {
      {std::string(100, 'n'), "{}", true},
      {std::string(101, 'n'), "{}", false},
      {"é" + std::string(99, 'n'), "{}", true},  // characters, not bytes
      {"", "{}", false},
      {"Opened", "", true},  // empty text stands for {}
      {"Opened", "[]", false},
      {"Opened", "\"text\"", false},
      {"Opened", "{", false},
      {"Opened", R"({"k":")" + padding + R"("})", true},    // 8192 bytes
      {"Opened", R"({"k":")" + padding + R"(x"})", false},  // 8193 bytes
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name.substr(0, 10) + " " + c.props.substr(0, 10));
    EXPECT_EQ(t->track_json(c.name, c.props), c.ok);
  }
  EXPECT_TRUE(t->track_extension(std::string(90, 'n'), Json::object(), std::nullopt, "2.1", "chrome"));
  EXPECT_FALSE(t->track_extension(std::string(91, 'n'), Json::object(), std::nullopt, "2.1", "chrome"));
  EXPECT_FALSE(t->track_extension("Opened", Json::array(), std::nullopt, "2.1", "chrome"));
}

TEST(Telemetry, StampsPropertiesInOrder) {
  {
    Fixture f;
    auto t = f.make();
    auto pump = t->start_without_thread();
    ASSERT_TRUE(t->track_json("Chat Opened", R"({"b":1,"$x":2,"time":3,"Time":4,"token":"t","app_version":"v",)"
                                             R"("a":"z","user_id":"u","distinct_id":"d","mp_lib":"m","session_id":"s",)"
                                             R"("install_id":"i"})"));
    ASSERT_TRUE(pump->step());
    EXPECT_EQ(f.posts.sent.at(0).url, kMixpanelUrl);
    EXPECT_EQ(f.posts.sent.at(0).batch.at(0).at("event"), "Chat Opened");
    EXPECT_EQ(json::dump(only_properties(f.posts, *t)),
              R"({"b":1,"Time":4,"a":"z","time":1700000000000,"$insert_id":"ID","$os":"Mac OS X","session_id":"S",)"
              R"("app_version":"1.0.0","mp_lib":"quorvia-desktop","distinct_id":"inst-1","install_id":"inst-1",)"
              R"("token":"tok","$device_id":"inst-1"})");
  }
  {
    Fixture f;
    auto t = f.make();
    auto pump = t->start_without_thread();
    ASSERT_TRUE(t->track_extension("Panel Opened", parse(R"({"surface":"x","k":1,"browser":"b"})"), kNow - 1000, "2.1",
                                   "chrome"));
    ASSERT_TRUE(pump->step());
    EXPECT_EQ(f.posts.sent.at(0).batch.at(0).at("event"), "Extension Panel Opened");
    EXPECT_EQ(
        json::dump(only_properties(f.posts, *t)),
        R"({"k":1,"time":1699999999000,"$insert_id":"ID","$os":"Mac OS X","session_id":"S",)"
        R"("app_version":"1.0.0","mp_lib":"quorvia-extension","surface":"extension","extension_version":"2.1",)"
        R"("browser":"chrome","distinct_id":"inst-1","install_id":"inst-1","token":"tok","$device_id":"inst-1"})");
  }
}

TEST(Telemetry, ExtensionTimesOnlyWithinFiveDays) {
  struct Case {
    std::string_view name;
    std::optional<std::int64_t> at;
    std::int64_t want;
  };
  const Case kCases[] = {
      {"six days ago", kNow - 6 * kDayMs, kNow},
      {"a minute ahead", kNow + 60'000, kNow},
      {"an hour ago", kNow - 3'600'000, kNow - 3'600'000},
      {"exactly five days ago", kNow - 5 * kDayMs, kNow - 5 * kDayMs},
      {"five days and 1 ms ago", kNow - 5 * kDayMs - 1, kNow},
      {"now", kNow, kNow},
      {"absent", std::nullopt, kNow},
  };
  Fixture f;
  auto t = f.make();
  auto pump = t->start_without_thread();
  for (const auto& c : kCases) ASSERT_TRUE(t->track_extension(c.name, Json::object(), c.at, "1", "edge"));
  ASSERT_TRUE(pump->step());
  const Json& batch = f.posts.sent.at(0).batch;
  ASSERT_EQ(batch.size(), std::size(kCases));
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].name);
    EXPECT_EQ(batch[i]["properties"]["time"], kCases[i].want);
  }
}

// Both sinks over the wire: 120 events leave as batches of 50, 50 and 20, in queue order, each sink with
// its own common properties.
TEST(Telemetry, SendsBatchesOfFiftyToBothSinks) {
  AnalyticsPeer analytics;
  AnalyticsPeer usage({.path = "/api/v1/usage/track", .require_token = false, .verbose_by_query = false});
  Settings settings;
  Config c;
  c.app_version = "1.0.0";
  c.settings_fn = settings.fn();
  c.user_id_fn = [] { return std::optional<std::string>("person-1"); };
  c.env = FakeEnv{{{"QUORVIA_USAGE_URL", usage.endpoint()},
                   {"QUORVIA_USAGE_TOKEN", "usage-tok"},
                   {"QUORVIA_MIXPANEL_TOKEN", "mp-tok"},
                   {"QUORVIA_MIXPANEL_API_HOST", analytics.url() + "/"}}};
  auto t = std::make_shared<Telemetry>(std::move(c));
  auto pump = t->start_without_thread();
  ASSERT_TRUE(pump);
  const auto track = t->tracker();
  for (int i = 0; i < 120; ++i) track("Tool Called", Json{{"n", i}});

  EXPECT_TRUE(pump->step());
  EXPECT_TRUE(pump->step());
  EXPECT_TRUE(pump->step());
  EXPECT_FALSE(pump->step());

  for (AnalyticsPeer* peer : {&analytics, &usage}) {
    const auto batches = peer->batches();
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].size(), 50u);
    EXPECT_EQ(batches[1].size(), 50u);
    EXPECT_EQ(batches[2].size(), 20u);
    const auto events = peer->events();
    for (int i = 0; i < 120; ++i) ASSERT_EQ(events[i]["properties"]["n"], i);
    const auto request = peer->http().requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.headers.get("content-type"), "application/json");
  }
  EXPECT_EQ(analytics.http().requests().at(0).target, "/track?ip=1&verbose=1");

  const auto keys = [](const Json& event) {
    std::string out;
    for (auto it = event["properties"].begin(); it != event["properties"].end(); ++it) out += it.key() + ",";
    return out;
  };
  const std::string kStamped = "n,time,$insert_id,$os,session_id,app_version,mp_lib,";
  const Json mp = analytics.events().at(0);
  EXPECT_EQ(keys(mp), kStamped + "distinct_id,install_id,user_id,token,$device_id,$user_id,");
  EXPECT_EQ(mp["properties"]["distinct_id"], "person-1");
  EXPECT_EQ(mp["properties"]["install_id"], "inst-1");
  EXPECT_EQ(mp["properties"]["token"], "mp-tok");
  EXPECT_EQ(mp["properties"]["$device_id"], "inst-1");
  EXPECT_EQ(mp["properties"]["$user_id"], "person-1");
  const Json cloud = usage.events().at(0);
  EXPECT_EQ(keys(cloud), kStamped + "distinct_id,install_id,user_id,token,");
  EXPECT_EQ(cloud["properties"]["distinct_id"], "inst-1");
  EXPECT_EQ(cloud["properties"]["user_id"], "person-1");
  EXPECT_EQ(cloud["properties"]["token"], "usage-tok");
  EXPECT_EQ(mp["properties"]["$insert_id"], cloud["properties"]["$insert_id"]);  // one event, two sinks
}

TEST(Telemetry, SettingsDecideEachBatch) {
  struct Case {
    std::string_view enabled;  // JSON text; "" leaves the key out
    bool sends;
  };
  const Case kCases[] = {
      {"true", true},       {"1", true},      {R"("false")", true}, {R"("x")", true}, {"[0]", true},
      {R"({"a":1})", true}, {"false", false}, {"0", false},         {"0.0", false},   {R"("")", false},
      {"null", false},      {"[]", false},    {"{}", false},        {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.enabled);
    Fixture f;
    if (c.enabled.empty()) {
      json::remove(*f.settings.doc, "telemetry_enabled");
    } else {
      f.settings.set("telemetry_enabled", parse(c.enabled));
    }
    auto t = f.make();
    auto pump = t->start_without_thread();
    ASSERT_TRUE(t->track_json("Opened", ""));
    ASSERT_TRUE(pump->step());
    EXPECT_EQ(f.posts.count(), c.sends ? 1u : 0u);
  }

  // No install id, an empty one, or settings that cannot be read drop the batch; the next batch reads
  // the settings again.
  Fixture f;
  auto t = f.make();
  auto pump = t->start_without_thread();
  for (const Json& id : {Json(nullptr), Json(""), Json(7)}) {
    f.settings.set("install_id", id);
    ASSERT_TRUE(t->track_json("Opened", ""));
    ASSERT_TRUE(pump->step());
  }
  f.settings.doc.reset();
  ASSERT_TRUE(t->track_json("Opened", ""));
  ASSERT_TRUE(pump->step());
  EXPECT_EQ(f.posts.count(), 0u);
  f.settings.doc = parse(R"({"telemetry_enabled":true,"install_id":"inst-2","account":{"sub":"person-9"}})");
  ASSERT_TRUE(t->track_json("Opened", ""));
  ASSERT_TRUE(pump->step());
  ASSERT_EQ(f.posts.count(), 1u);
  // Without a user-id function the stored sign-in's subject is the person.
  EXPECT_EQ(f.posts.sent[0].batch[0]["properties"]["distinct_id"], "person-9");
  EXPECT_EQ(f.posts.sent[0].batch[0]["properties"]["install_id"], "inst-2");

  Fixture g;
  Config c = g.config();
  c.user_id_fn = [] { return std::optional<std::string>(""); };  // nobody signed in, whatever is stored
  g.settings.set("account", parse(R"({"sub":"person-9"})"));
  auto u = g.make(std::move(c));
  auto upump = u->start_without_thread();
  ASSERT_TRUE(u->track_json("Opened", ""));
  ASSERT_TRUE(upump->step());
  const Json props = g.posts.sent.at(0).batch[0]["properties"];
  EXPECT_EQ(props["distinct_id"], "inst-1");
  EXPECT_FALSE(props.contains("user_id"));
  EXPECT_FALSE(props.contains("$user_id"));
}

TEST(Telemetry, FlushWaitsForThePumpTask) {
  Fixture f;
  auto t = f.make();
  t->start();
  t->start();  // a second start changes nothing
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t->track_json("Opened", ""));
  EXPECT_TRUE(t->flush(10s));
  std::size_t events = 0;
  for (const auto& s : f.posts.sent) {
    events += s.batch.size();
    EXPECT_NE(s.thread, std::this_thread::get_id());
    EXPECT_FALSE(s.on_runtime);
  }
  EXPECT_EQ(events, 3u);

  // Turned off: the next batch is dropped, and a flush still answers.
  const std::size_t posted = f.posts.count();
  f.settings.set("telemetry_enabled", false);
  ASSERT_TRUE(t->track_json("Opened", ""));
  EXPECT_TRUE(t->flush(10s));
  EXPECT_EQ(f.posts.count(), posted);

  // Stopped at the end of the process: the pump ends, and later events are refused.
  runtime::block_on(t->stop());
  EXPECT_FALSE(t->track_json("Opened", ""));
  EXPECT_FALSE(t->flush(10s));
}

TEST(Telemetry, FullQueueAndLostReceiver) {
  Fixture f;
  auto t = f.make();
  auto pump = t->start_without_thread();
  for (std::size_t i = 0; i < telemetry::kQueueCapacity; ++i) ASSERT_TRUE(t->track_json("Opened", "")) << i;
  EXPECT_FALSE(t->track_json("Opened", ""));
  EXPECT_FALSE(t->flush(20ms));  // nothing is handled before the deadline

  ASSERT_TRUE(pump->step());
  EXPECT_EQ(f.posts.sizes(kMixpanelUrl), std::vector<std::size_t>{50});
  EXPECT_FALSE(t->flush(20ms));  // one batch handled, the rest not in time

  pump.reset();  // the receiving end is gone: everything is refused at once
  EXPECT_FALSE(t->track_json("Opened", ""));
  EXPECT_FALSE(t->flush(10s));
}

TEST(Telemetry, EachSinkIsTriedOnceAndFailuresAreLogged) {
  Fixture f;
  Config c = f.config();
  c.usage_url = std::string(kUsageUrl);
  c.usage_token = "";
  f.posts.answer = [](const std::string& url) -> PostResult {
    if (url == kUsageUrl) return std::unexpected(std::string("connection refused"));
    return 503;
  };
  auto t = f.make(std::move(c));
  auto pump = t->start_without_thread();
  log::Capture logs;
  ASSERT_TRUE(t->track_json("A", ""));
  ASSERT_TRUE(t->track_json("B", ""));
  ASSERT_TRUE(pump->step());
  ASSERT_EQ(f.posts.count(), 2u);
  EXPECT_EQ(f.posts.sent[0].url, kUsageUrl);                               // cloud first
  EXPECT_FALSE(f.posts.sent[0].batch[0]["properties"].contains("token"));  // empty usage token: no token
  EXPECT_EQ(f.posts.sent[1].url, kMixpanelUrl);

  const auto failed = logs.named("telemetry_send_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("target_name"), "cloud");
  EXPECT_EQ(failed[0].field("error"), "connection refused");
  EXPECT_EQ(failed[0].field("events"), "2");
  const auto rejected = logs.named("telemetry_send_rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].field("target_name"), "mixpanel");
  EXPECT_EQ(rejected[0].field("status"), "503");
  for (const auto& e : logs.events()) {
    for (const auto& [name, value] : e.fields) EXPECT_EQ(value.find("tok"), std::string::npos) << e.name;
  }
  EXPECT_FALSE(pump->step());  // nothing is retried
}

TEST(Telemetry, AnInsecureUsageAddressIsNeverContacted) {
  Fixture f;
  Config c = f.config();
  c.usage_url.reset();
  c.env = FakeEnv{{{"QUORVIA_USAGE_URL", "http://usage.example/track"}, {"QUORVIA_USAGE_TOKEN", "u"}}};
  log::Capture logs;
  auto t = f.make(std::move(c));
  EXPECT_EQ(logs.named("usage_url_refused_insecure").size(), 1u);
  auto pump = t->start_without_thread();
  ASSERT_TRUE(t->track_json("A", ""));
  ASSERT_TRUE(pump->step());
  EXPECT_EQ(f.posts.sizes(kMixpanelUrl), std::vector<std::size_t>{1});
  EXPECT_EQ(f.posts.count(), 1u);
}

TEST(TelemetryPost, JudgesTheAnswer) {
  struct Case {
    std::uint16_t status;
    std::string_view body;
    std::uint16_t want;
  };
  const Case kCases[] = {
      {200, R"({"error":null,"status":1})", 200},
      {200, R"({"status":0,"error":"token, missing or empty"})", 400},
      {200, R"({"status":"1"})", 400},
      {200, R"({"status":1.0})", 400},
      {200, "1", 400},
      {200, "", 400},
      {204, "", 204},
      {202, "whatever", 202},
      {500, R"({"status":1})", 500},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + std::string(c.body));
    log::Capture logs;
    EXPECT_EQ(telemetry::status_of(c.status, c.body), c.want);
    EXPECT_EQ(logs.named("telemetry_body_rejected").size(), c.status == 200 && c.want == 400 ? 1u : 0u);
  }
  log::Capture logs;
  EXPECT_EQ(telemetry::status_of(200, std::string(300, 'y')), 400);
  EXPECT_EQ(logs.named("telemetry_body_rejected").at(0).field("body"), std::string(200, 'y'));
}

TEST(TelemetryPost, PostsOverTheWire) {
  AnalyticsPeer analytics;
  const std::string url = analytics.endpoint() + "?ip=1&verbose=1";
  const std::string good = R"([{"event":"A","properties":{"token":"t"}}])";
  EXPECT_EQ(telemetry::http_post(url, good), PostResult(200));
  EXPECT_EQ(telemetry::http_post(url, R"([{"event":"A","properties":{}}])"), PostResult(400));  // no token
  analytics.http().push({.status = 204});
  EXPECT_EQ(telemetry::http_post(url, good), PostResult(204));
  analytics.http().push({.status = 200, .body = "\xff{"});
  EXPECT_EQ(telemetry::http_post(url, good), PostResult(400));
  const auto request = analytics.http().requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/track?ip=1&verbose=1");
  EXPECT_EQ(request.headers.get("content-type"), "application/json");
  EXPECT_EQ(request.body, good);

  analytics.http().push({.body = R"({"status":1})", .delay = 5s});
  const auto slow = telemetry::http_post(url, good, 200ms);
  ASSERT_FALSE(slow.has_value());
  EXPECT_FALSE(slow.error().empty());

  // A post on a kept connection that closes without a word is tried once more on a new one: both go.
  analytics.http().push({.drop = true});
  analytics.http().push({.drop = true});
  EXPECT_FALSE(telemetry::http_post(url, good).has_value());
}

}  // namespace
}  // namespace quorvia
