#include "backend/runs/browser_chat.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "backend/api/browser_chat.hpp"
#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "tests/peers/analytics_peer.hpp"
#include "tests/peers/fake_cloud.hpp"
#include "tests/peers/fake_probe.hpp"
#include "tests/peers/provider_peers.hpp"
#include "tests/peers/signed_in_app.hpp"
#include "tests/support/cloud_store_fixture.hpp"
#include "tests/support/local_app.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::browser_chat {
namespace {

using namespace std::chrono_literals;
using testing::PeerAnswer;

constexpr std::string_view kModel = "claude-sonnet-5";
constexpr std::string_view kKey = "sk-ant-panel";

Json parse(std::string_view text) { return json::parse(text).value(); }

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

Json user_says(std::string_view text) { return Json::array({Json{{"role", "user"}, {"content", std::string(text)}}}); }

// A signed-in desktop whose probe link to the browser "mac" is up; calls go over that link as the probe host
// relays them from the side panel.
class SidePanel : public ::testing::Test {
 protected:
  void SetUp() override {
    browser_.answer_ok(Json::object());  // the "shutdown" at the end among others
    browser_.pair(state().probes);
  }

  State& state() { return *desktop_.state(); }

  // The reply frame of one call.
  Json call(std::string_view op, const Json& args = Json::object()) {
    const std::string id = "call-" + std::to_string(++next_id_);
    auto reply = browser_.call(id, std::string(op), args);
    EXPECT_TRUE(reply) << op << " got no reply";
    return reply.value_or(Json(nullptr));
  }
  // The result of a call that succeeded, or the sentence of one that failed, as compact text.
  std::string answer(std::string_view op, const Json& args = Json::object()) {
    const Json reply = call(op, args);
    return json::dump(reply.value("ok", false) ? reply["result"] : reply["error"]);
  }
  Reply route(std::string method, std::string target, std::string body = "") {
    return runtime::block_on(desktop_.app().request(std::move(method), std::move(target), std::move(body)));
  }
  void put_agent(std::string_view name, const Json& config) {
    Json data = Json::object();
    data["AGENT_NAME"] = name;
    data["CONFIG"] = json::dump(config);
    cloud_.put_item_as("elsewhere",
                       Json{{"kind", "agent"}, {"item_id", "id-" + std::string(name)}, {"name", name}, {"data", data}});
    state().cloud_store.forget();
  }
  // The built-in agent answers with the model at `peer`, whose key is stored as a person would.
  void give_model(testing::ProviderPeer& peer) {
    peer.expect_key(std::string(kKey));
    state().endpoints = peer.endpoints();
    put_agent("quorvia", Json{{"chat_model", "anthropic:" + std::string(kModel)}});
    ASSERT_EQ(route("PUT", "/api/v1/config/ai-providers/anthropic", json::dump(Json{{"api_key", kKey}})).status, 200);
  }
  std::vector<std::string> cloud_asked(std::size_t from = 0) {
    std::vector<std::string> out;
    const auto all = cloud_.requests();
    for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i].method + " " + all[i].path);
    return out;
  }

  testing::FakeCloud cloud_;
  testing::FakeProbe browser_{"mac"};
  testing::SignedInApp desktop_{cloud_};
  int next_id_ = 0;
};

static PeerAnswer tool_use(std::string_view id, std::string_view tool) {
  return testing::json_answer(testing::anthropic_message(
      kModel, Json::array({Json{{"type", "tool_use"}, {"id", id}, {"name", tool}, {"input", Json::object()}}})));
}
static PeerAnswer said(std::string_view text) {
  return testing::json_answer(
      testing::anthropic_message(kModel, Json::array({Json{{"type", "text"}, {"text", std::string(text)}}})));
}

// ---- topics and conversations ----

TEST_F(SidePanel, TopicsAndConversationsAnswerAsHomeDoes) {
  const Json made = call("create_topic", Json{{"name", " Ideas "}});
  ASSERT_EQ(made["ok"], true) << made.dump();
  const std::string id = made["result"]["id"];
  EXPECT_EQ(made["result"]["name"], "Ideas");

  ASSERT_TRUE(browser_.send_call("12", "list_topics", Json::object()));
  const auto listed = browser_.wait_reply("12");
  ASSERT_TRUE(listed);
  EXPECT_EQ(json::dump(*listed), json::dump(parse(fmt::format(R"({{"type":"reply","id":"12","ok":true,)"
                                                              R"("result":{{"topics":[{}]}}}})",
                                                              json::dump(made["result"])))));

  struct Case {
    std::string_view op;
    Json args;
    std::string want;
  };
  const Case kCases[] = {
      {"create_topic", Json{{"name", ""}}, R"("A topic needs a name.")"},
      {"create_topic", Json::object(), R"("A topic needs a name.")"},
      {"create_topic", Json{{"name", 7}}, R"("A topic needs a name.")"},
      {"create_topic", Json{{"name", "ideas"}}, R"("There is already a topic named 'ideas'.")"},
      {"get_conversation", Json{{"key", "chat"}}, R"({"messages":[],"updated_at":null})"},
      {"get_conversation", Json{{"key", "dm:Not A Name"}}, R"("There is no such conversation.")"},
      {"get_conversation", Json::object(), R"("There is no such conversation.")"},
      {"save_conversation", Json{{"key", "chat"}, {"messages", "hi"}}, R"("'messages' must be a list.")"},
      {"save_conversation", Json{{"key", "chat"}, {"messages", Json::array({Json{{"content", "x"}}})}},
       R"("Each message needs a role.")"},
      {"save_conversation", Json{{"key", "nope"}, {"messages", Json::array()}}, R"("There is no such conversation.")"},
      {"save_conversation", Json{{"key", id}, {"messages", user_says("hello")}, {"other", 1}},
       R"({"kept":1,"dropped":0})"},
      {"delete_topic", Json{{"id", "missing"}}, R"("There is no such topic.")"},
      {"delete_topic", Json{{"id", id}}, R"({"deleted":true})"},
      {"list_topics", Json::object(), R"({"topics":[]})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.op) + " " + json::dump(c.args));
    EXPECT_EQ(answer(c.op, c.args), c.want);
  }
}

TEST_F(SidePanel, ReadsPullWhenSignedInAndAnswerTheLocalRowsWhenThePullFails) {
  cloud_.set_row("topics", "t1", parse(R"({"id":"t1","name":"From the laptop","position":0,"created_at":null})"));
  cloud_.set_row("conversations", "t1",
                 parse(R"({"conversation_key":"t1","messages":[{"role":"user","content":"hello"}],
                           "updated_at":"2026-01-01 10:00:00"})"));
  std::size_t before = cloud_.request_count();
  EXPECT_EQ(answer("list_topics"),
            R"({"topics":[{"id":"t1","name":"From the laptop","position":0,"created_at":null}]})");
  EXPECT_EQ(answer("get_conversation", Json{{"key", "t1"}}),
            R"({"messages":[{"role":"user","content":"hello"}],"updated_at":"2026-01-01T10:00:00"})");
  EXPECT_EQ(cloud_asked(before),
            (std::vector<std::string>{"GET /api/v1/data/topics", "GET /api/v1/data/conversations/t1"}));

  cloud_.fail({.path_prefix = "/api/v1/data", .status = 503, .times = -1});
  cloud_.remove_row("topics", "t1");
  EXPECT_EQ(answer("list_topics"),
            R"({"topics":[{"id":"t1","name":"From the laptop","position":0,"created_at":null}]})");
  EXPECT_EQ(answer("get_conversation", Json{{"key", "t1"}}),
            R"({"messages":[{"role":"user","content":"hello"}],"updated_at":"2026-01-01T10:00:00"})");
  cloud_.clear_faults();

  desktop_.sign_out();
  before = cloud_.request_count();
  EXPECT_EQ(answer("list_topics"),
            R"({"topics":[{"id":"t1","name":"From the laptop","position":0,"created_at":null}]})");
  EXPECT_EQ(answer("get_conversation", Json{{"key", "chat"}}), R"({"messages":[],"updated_at":null})");
  EXPECT_EQ(cloud_asked(before), std::vector<std::string>{});
}

// ---- tasks ----

TEST(TaskRow, KeepsTheMembersInOrderAndCutsTheOutput) {
  const std::string long_output = repeat("é", 5000);
  struct Case {
    std::string_view name;
    Json task;
    std::string want;
  };
  const Case kCases[] = {
      {"never ran, no model",
       parse(R"({"name":"Digest","prompt":"x","location":"local","id":"t1","trigger":{"type":"manual"},)"
             R"("next_run_at":null,"last_run":null})"),
       R"({"id":"t1","name":"Digest","trigger":{"type":"manual"},"next_run_at":null,"location":"local",)"
       R"("has_model":false,"last_run":null})"},
      {"empty model, members missing", parse(R"({"chat_model":""})"),
       R"({"id":null,"name":null,"trigger":null,"next_run_at":null,"location":null,"has_model":false,"last_run":null})"},
      {"a model and a last run",
       Json{{"chat_model", "anthropic:x"},
            {"last_run", Json{{"output", long_output}, {"status", "ok"}, {"messages", Json::array()}, {"id", "r1"}}}},
       R"({"id":null,"name":null,"trigger":null,"next_run_at":null,"location":null,"has_model":true,)"
       R"("last_run":{"id":"r1","status":"ok","started_at":null,"finished_at":null,"error":null,"output":")" +
           repeat("é", 2000) + R"("}})"},
      {"an output that is no text", Json{{"chat_model", 5}, {"last_run", Json{{"output", 12}, {"error", "It broke."}}}},
       R"({"id":null,"name":null,"trigger":null,"next_run_at":null,"location":null,"has_model":false,)"
       R"("last_run":{"id":null,"status":null,"started_at":null,"finished_at":null,"error":"It broke.","output":null}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::dump(task_row(c.task)), c.want);
  }
}

TEST_F(SidePanel, TaskCallsListStartAndStop) {
  EXPECT_EQ(answer("list_tasks"), R"({"tasks":[]})");

  const Reply made = route("POST", "/api/v1/tasks", R"({"name":"Digest","prompt":"x","trigger":{"type":"manual"}})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = parse(made.body)["id"];
  desktop_.exec(
      fmt::format("INSERT INTO config_TASK_RUNS (RUN_ID, TASK_ID, STATUS, STARTED_AT, FINISHED_AT, OUTPUT) "
                  "VALUES ('r1', '{}', 'ok', '2026-01-01 10:00:00', '2026-01-01 10:01:00', '{}')",
                  id, std::string(5000, 'o')));
  const Json tasks = parse(answer("list_tasks"))["tasks"];
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(json::dump(tasks[0]), fmt::format(R"({{"id":"{}","name":"Digest","trigger":{{"type":"manual"}},)"
                                              R"("next_run_at":null,"location":"{}","has_model":false,)"
                                              R"("last_run":{{"id":"r1","status":"ok",)"
                                              R"("started_at":"2026-01-01T10:00:00",)"
                                              R"("finished_at":"2026-01-01T10:01:00","error":null,"output":"{}"}}}})",
                                              id, tasks[0]["location"].get<std::string>(), std::string(2000, 'o')));

  EXPECT_EQ(answer("start_task", Json{{"id", "missing"}}), R"("No such task.")");
  EXPECT_EQ(answer("start_task", Json{{"id", id}}), R"("This task has no model chosen. Pick one on its Run tab.")");
  EXPECT_EQ(answer("stop_task", Json{{"id", id}, {"run_id", "other"}}), R"("No such run.")");
  EXPECT_EQ(parse(answer("stop_task", Json{{"id", id}, {"run_id", "r1"}}))["status"], "ok");
}

// ---- the person and the agents ----

TEST_F(SidePanel, ThePersonWithTheBuiltInAgentsTheme) {
  cloud_.set_profile(Json{{"display_name", "Ada"}, {"avatar", "🦊"}});
  struct Case {
    Json theme;
    std::string_view want;
  };
  const Case kCases[] = {{"light", "light"}, {"dark", "dark"}, {"Light", "dark"}, {nullptr, "dark"}, {3, "dark"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(json::dump(c.theme));
    put_agent("quorvia", c.theme.is_null() ? Json::object() : Json{{"theme", c.theme}});
    EXPECT_EQ(answer("get_person"),
              fmt::format(R"({{"signed_in":true,"name":"Ada","avatar":"🦊","theme":"{}"}})", c.want));
  }
}

TEST(SignedOut, CallsAskNothingOfTheCloud) {
  testing::FakeCloud cloud;
  testing::TempDir dir;
  auto app = testing::open_local_app(dir, {.cloud_url = cloud.url()});
  ASSERT_TRUE(app);
  const auto run = [&app](std::string op, Json args) {
    return json::dump(
        runtime::block_on(handle_call(api::browser_chat::deps(app->state()), "mac", std::move(op), std::move(args)))
            .value());
  };
  EXPECT_EQ(run("list_topics", Json::object()), R"({"topics":[]})");
  EXPECT_EQ(run("get_conversation", Json{{"key", "chat"}}), R"({"messages":[],"updated_at":null})");
  EXPECT_EQ(run("get_person", Json::object()), R"({"signed_in":false,"name":null,"avatar":null,"theme":"dark"})");
  EXPECT_EQ(run("list_agents", Json::object()),
            R"({"agents":[{"name":"quorvia","label":"Quorvia","avatar":null,"model":null}]})");
  EXPECT_EQ(cloud.request_count(), 0u);
}

TEST(AgentRow, LabelAvatarAndModel) {
  struct Case {
    std::string_view name;
    Json config;
    std::string want;
  };
  const std::string longest = repeat("é", kMaxAvatar);
  const Case kCases[] = {
      {"label and model", parse(R"({"label":"Ada L.","chat_model":"anthropic:claude-sonnet-5","avatar":"🦊"})"),
       R"({"name":"ada","label":"Ada L.","avatar":"🦊","model":"claude-sonnet-5"})"},
      {"nothing set", Json::object(), R"({"name":"ada","label":"ada","avatar":null,"model":null})"},
      {"empty label, colon in the model", parse(R"({"label":"","chat_model":"ollama:llama3:8b"})"),
       R"({"name":"ada","label":"ada","avatar":null,"model":"llama3:8b"})"},
      {"colon at the end", parse(R"({"label":5,"chat_model":"anthropic:"})"),
       R"({"name":"ada","label":"ada","avatar":null,"model":null})"},
      {"colon at the start", parse(R"({"chat_model":":claude"})"),
       R"({"name":"ada","label":"ada","avatar":null,"model":null})"},
      {"no colon", parse(R"({"chat_model":"claude","avatar":7})"),
       R"({"name":"ada","label":"ada","avatar":null,"model":null})"},
      {"avatar of 200,000 characters", Json{{"avatar", longest}},
       R"({"name":"ada","label":"ada","avatar":")" + longest + R"(","model":null})"},
      {"avatar of 200,001 characters", Json{{"avatar", longest + "x"}},
       R"({"name":"ada","label":"ada","avatar":null,"model":null})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    agents::Agent agent;
    agent.name = "ada";
    agent.config = c.config;
    EXPECT_EQ(json::dump(agent_row(agent)), c.want);
  }
}

TEST_F(SidePanel, ListAgentsPutsTheBuiltInAgentFirst) {
  EXPECT_EQ(answer("list_agents"), R"({"agents":[{"name":"quorvia","label":"Quorvia","avatar":null,"model":null}]})");

  const std::string picture = testing::sha256_hex(testing::kPng);
  cloud_.set_asset(picture, {std::string(testing::kPng), "image/png"});
  put_agent("ada", Json{{"avatar", "asset:" + picture}, {"chat_model", "anthropic:claude-sonnet-5"}});
  put_agent("bob", Json{{"label", "Bob"}});
  put_agent("aaron", Json::object());
  EXPECT_EQ(answer("list_agents"),
            fmt::format(R"({{"agents":[{{"name":"quorvia","label":"Quorvia","avatar":null,"model":null}},)"
                        R"({{"name":"aaron","label":"aaron","avatar":null,"model":null}},)"
                        R"({{"name":"ada","label":"ada","avatar":"{}","model":"claude-sonnet-5"}},)"
                        R"({{"name":"bob","label":"Bob","avatar":null,"model":null}}]}})",
                        testing::kPngUrl));
}

// ---- usage events ----

TEST(Track, ForwardsQualifyingEventsToTheAnalyticsService) {
  testing::TempDir dir;
  auto app = testing::open_local_app(dir);
  ASSERT_TRUE(app);
  testing::AnalyticsPeer analytics;
  telemetry::Config config;
  config.app_version = "1.0.0";
  config.settings_fn = [] { return std::optional<Json>(parse(R"({"telemetry_enabled":true,"install_id":"i"})")); };
  config.env = testing::FakeEnv{{{"QUORVIA_MIXPANEL_TOKEN", "mp-tok"}, {"QUORVIA_MIXPANEL_API_HOST", analytics.url()}}};
  config.now_ms = [] { return std::int64_t{1000}; };
  auto& state = *app->state();
  state.telemetry = std::make_shared<telemetry::Telemetry>(std::move(config));
  auto pump = state.telemetry->start_without_thread();
  ASSERT_TRUE(pump);

  Json properties = Json::object();
  properties[std::string(61, 'k')] = "dropped, and not counted";
  properties["gone"] = nullptr;
  properties["list"] = Json::array({1});
  properties["object"] = Json::object();
  properties["text"] = repeat("語", 150);
  properties["flag"] = true;
  for (int i = 0; i < 19; ++i) properties[fmt::format("p{:02}", i)] = i;  // p18 is the 21st kept
  Json events = Json::array({
      Json{{"event", "Panel Opened"}, {"properties", properties}, {"time", 500}},
      Json{{"event", "side-panel"}},
      Json{{"event", ""}},
      Json{{"event", std::string(61, 'n')}},
      Json{{"event", 5}},
      "not an event",
      Json{{"event", "Fraction"}, {"time", 1.5}, {"properties", "not an object"}},
      Json{{"event", "Negative"}, {"time", -5}},
      Json{{"event", "Huge"}, {"time", std::uint64_t{1} << 63}},
  });
  while (events.size() < 60) events.push_back(Json{{"event", fmt::format("Event {}", events.size())}});
  const Json args{{"extension_version", repeat("ü", 25)}, {"browser", "chrome"}, {"events", events}};

  // 50 looked at, 5 of them skipped.
  EXPECT_EQ(
      json::dump(runtime::block_on(handle_call(api::browser_chat::deps(app->state()), "mac", "track", args)).value()),
      R"({"accepted":45})");
  while (pump->step()) {
  }
  const auto received = analytics.events();
  ASSERT_EQ(received.size(), 45u);
  EXPECT_EQ(received[0]["event"], "Extension Panel Opened");
  EXPECT_EQ(received.back()["event"], "Extension Event 49");

  std::vector<std::string> keys;
  for (const auto& [key, value] : received[0]["properties"].items()) keys.push_back(key);
  std::vector<std::string> want = {"text", "flag"};
  for (int i = 0; i < 18; ++i) want.push_back(fmt::format("p{:02}", i));
  keys.resize(want.size());
  EXPECT_EQ(keys, want);
  const Json& first = received[0]["properties"];
  EXPECT_EQ(first["text"], repeat("語", 100));
  EXPECT_FALSE(first.contains("p18"));
  EXPECT_EQ(first["time"], 500);
  EXPECT_EQ(first["surface"], "extension");
  EXPECT_EQ(first["extension_version"], repeat("ü", 20));
  EXPECT_EQ(first["browser"], "chrome");
  EXPECT_EQ(first["mp_lib"], "quorvia-extension");
  EXPECT_EQ(received[1]["event"], "Extension Fraction");
  EXPECT_EQ(received[1]["properties"]["time"], 1000);  // no time given: now
  EXPECT_EQ(received[2]["event"], "Extension Negative");
  EXPECT_EQ(received[2]["properties"]["time"], -5);
  EXPECT_EQ(received[3]["event"], "Extension Huge");
  EXPECT_EQ(received[3]["properties"]["time"], 1000);

  EXPECT_EQ(json::dump(track(*state.telemetry, Json{{"events", "none"}})), R"({"accepted":0})");
}

TEST_F(SidePanel, EveryCallButTrackIsLogged) {
  log::Capture logs;
  for (std::string_view op : {"track", "list_topics", "get_person", "chat_turn", "track", "create_topic"}) {
    (void)call(op);
  }
  std::vector<std::string> logged;
  for (const auto& event : logs.named("browser_chat_call")) {
    EXPECT_EQ(event.field("machine"), "mac");
    logged.push_back(event.field("op"));
  }
  EXPECT_EQ(logged, (std::vector<std::string>{"list_topics", "get_person", "chat_turn", "create_topic"}));
}

// ---- chat turns ----

TEST_F(SidePanel, ChatTurnArgumentsAreCheckedBeforeAnyTurn) {
  testing::ProviderPeer peer;
  give_model(peer);
  const Json tool_ended =
      Json::array({Json{{"role", "user"}, {"content", "Hi"}},
                   Json{{"role", "assistant"},
                        {"content", ""},
                        {"tool_calls", parse(R"([{"id":"t1","name":"browser_tabs","arguments":{}}])")}},
                   Json{{"role", "tool"}, {"tool_call_id", "t1"}, {"content", "[]"}}});
  struct Case {
    std::string_view name;
    Json args;
    std::string want;
  };
  const Case kCases[] = {
      {"no agent", Json{{"messages", user_says("Hi")}}, R"("Choose an agent.")"},
      {"empty agent", Json{{"agent", ""}, {"messages", user_says("Hi")}}, R"("Choose an agent.")"},
      {"agent is a number", Json{{"agent", 5}, {"messages", user_says("Hi")}}, R"("Choose an agent.")"},
      {"unknown agent", Json{{"agent", "nobody"}, {"messages", user_says("Hi")}}, R"("Agent 'nobody' not found")"},
      {"resume true", Json{{"agent", "quorvia"}, {"messages", user_says("Hi")}, {"resume", true}},
       R"("Nothing to carry on: the conversation does not end with a tool result.")"},
      {"resume as a text", Json{{"agent", "quorvia"}, {"messages", tool_ended}, {"resume", "true"}},
       R"("The conversation must end with a user message.")"},
      {"resume as 1", Json{{"agent", "quorvia"}, {"messages", tool_ended}, {"resume", 1}},
       R"("The conversation must end with a user message.")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer("chat_turn", c.args), c.want);
  }
  // Without messages, or with null, the engine is given an empty list, which it refuses.
  const std::string empty = answer("chat_turn", Json{{"agent", "quorvia"}, {"messages", Json::array()}});
  EXPECT_EQ(answer("chat_turn", Json{{"agent", "quorvia"}}), empty);
  EXPECT_EQ(answer("chat_turn", Json{{"agent", "quorvia"}, {"messages", nullptr}}), empty);
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(SidePanel, ChatTurnRunsWithThisBrowserAndAnswersWithoutNulls) {
  testing::ProviderPeer peer;
  give_model(peer);
  browser_.answer_ok(parse(R"({"tabs":[{"id":1,"title":"Docs"}]})"));
  peer.push(tool_use("tu_1", "browser_tabs"));
  peer.push(said("One tab is open."));

  const Json reply = call("chat_turn", Json{{"agent", "quorvia"}, {"messages", user_says("Which tabs?")}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const Json& result = reply["result"];
  EXPECT_FALSE(result.contains("stopped"));
  EXPECT_FALSE(result.contains("images"));
  EXPECT_EQ(result["trimmed"], 0);
  ASSERT_EQ(result["messages"].size(), 3u) << result.dump();
  EXPECT_EQ(json::dump(result["messages"][0]),
            R"({"role":"assistant","content":"","tool_calls":[{"id":"tu_1","name":"browser_tabs","arguments":{}}]})");
  EXPECT_EQ(result["messages"][1]["tool_call_id"], "tu_1");
  EXPECT_EQ(json::dump(result["messages"][2]), R"({"role":"assistant","content":"One tab is open.","tool_calls":[]})");

  const auto asked = browser_.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["op"], "browser_tabs");
}

TEST_F(SidePanel, ACancelledTurnRunsToItsEndAndItsReplyIsDropped) {
  testing::ProviderPeer peer;
  give_model(peer);
  // Shared and set once: the probe is also asked other things, up to the backend's shutdown after the test.
  auto tool_reached = std::make_shared<std::promise<void>>();
  auto reached = tool_reached->get_future();
  browser_.set_script([tool_reached, once = std::make_shared<std::once_flag>()](const Json& request) {
    if (request.value("op", "") == "browser_tabs") std::call_once(*once, [&] { tool_reached->set_value(); });
    return std::optional<Json>(Json{{"type", "res"}, {"id", request["id"]}, {"ok", true}, {"result", Json::object()}});
  });
  std::promise<Json> turn_ended;
  state().usage.set_tracker([&turn_ended](std::string_view name, Json props) {
    if (name == "Model Turn") turn_ended.set_value(std::move(props));
  });
  peer.push(tool_use("tu_1", "browser_tabs"));
  // Long enough for the cancel to arrive while the turn waits for its second round.
  peer.push([] {
    PeerAnswer answer = said("Done.");
    answer.delay = 1s;
    return answer;
  }());

  ASSERT_TRUE(browser_.send_call("turn", "chat_turn", Json{{"agent", "quorvia"}, {"messages", user_says("Go")}}));
  ASSERT_EQ(reached.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(browser_.send_cancel("turn"));

  auto ended = turn_ended.get_future();
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(ended.get()["outcome"], "completed");
  EXPECT_EQ(peer.requests().size(), 2u);
  // A later call is still answered; the cancelled one never is.
  EXPECT_EQ(answer("list_topics"), R"({"topics":[]})");
  EXPECT_EQ(browser_.wait_reply("turn", 0ms), std::nullopt);
  state().usage.set_tracker([](std::string_view, Json) {});
}

TEST_F(SidePanel, AnOversizedTurnReplyFailsAloneAndTheLinkStays) {
  testing::ProviderPeer peer;
  give_model(peer);
  peer.push(said(std::string(17 * 1024 * 1024, 'x')));
  EXPECT_EQ(answer("chat_turn", Json{{"agent", "quorvia"}, {"messages", user_says("Write a lot")}}),
            R"("The answer is too large to pass to the browser (17 MiB).")");
  EXPECT_EQ(state().probes.get("mac")->state(), "connected");
  EXPECT_EQ(answer("list_topics"), R"({"topics":[]})");
}

// ---- installation ----

TEST(Install, TheHandlerDoesNotKeepTheBackendAlive) {
  testing::TempDir dir;
  auto app = testing::open_local_app(dir);
  ASSERT_TRUE(app);
  const std::weak_ptr<State> weak = app->state();
  const auto slot = app->state()->probes.configure.handler;
  const auto handler = slot->get();
  ASSERT_TRUE(handler);
  EXPECT_EQ(runtime::block_on((*handler)("mac", "list_topics", Json::object())).value(), parse(R"({"topics":[]})"));

  app.reset();
  EXPECT_TRUE(weak.expired());
  const auto gone = runtime::block_on((*handler)("mac", "list_topics", Json::object()));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Quorvia is not ready to chat yet.");
}

}  // namespace
}  // namespace quorvia::browser_chat
