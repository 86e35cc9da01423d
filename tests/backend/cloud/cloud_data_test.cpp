#include "backend/cloud/cloud_data.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include "backend/api/cloud_deps.hpp"
#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/core/settings.hpp"
#include "backend/folders/folders.hpp"
#include "backend/store/nav_order.hpp"
#include "backend/store/outbox.hpp"
#include "tests/peers/fake_cloud.hpp"
#include "tests/peers/flood_peer.hpp"
#include "tests/peers/signed_in_app.hpp"

namespace quorvia {
namespace {

using namespace std::chrono_literals;
using testing::CloudFault;

Json parse(std::string_view text) { return json::parse(text).value(); }

class Mirror : public ::testing::Test {
 protected:
  cloud_data::Deps mirror() { return api::cloud::mirror_deps(*desktop_.state()); }
  std::uint64_t flush() { return runtime::block_on(cloud_data::flush(mirror())); }
  void mark(std::string_view table, std::string_view key) {
    ASSERT_TRUE(outbox::mark_entry(*desktop_.state()->db, table, key).has_value());
  }
  std::vector<std::pair<std::string, std::string>> waiting() { return outbox::pending(*desktop_.state()->db).value(); }
  std::optional<Json> local(const cloud_data::MirroredTable& table, std::string_view key) {
    return cloud_data::local_row(*desktop_.state()->db, table, key).value();
  }
  bool pull_one(const cloud_data::MirroredTable& table, std::string key) {
    return runtime::block_on(cloud_data::pull_one(mirror(), table, std::move(key)));
  }
  bool pull_list(const cloud_data::MirroredTable& table,
                 std::optional<std::pair<std::string, std::string>> filter = std::nullopt) {
    return runtime::block_on(cloud_data::pull_list(mirror(), table, std::move(filter)));
  }

  testing::FakeCloud cloud_;
  testing::SignedInApp desktop_{cloud_};
};

// A conversation whose folder tool read a file, then wrote one.
constexpr std::string_view kConversation = R"({"conversation_key":"chat","messages":[
  {"role":"user","content":"read it"},
  {"role":"assistant","content":"","tool_calls":[{"id":"c1","name":"folder_read","arguments":{"path":"a.txt"}}]},
  {"role":"tool","tool_call_id":"c1","name":"folder_read","content":"secret text"},
  {"role":"assistant","content":"","tool_calls":[{"id":"c2","name":"folder_write","arguments":{"path":"b.txt","content":"new secret"}}]},
  {"role":"tool","tool_call_id":"c2","name":"folder_write","content":"wrote 10 bytes"}],"updated_at":"2026-01-01 10:00:00"})";

TEST_F(Mirror, MarkingTwiceKeepsTheFirstPlace) {
  mark("topics", "a");
  mark("reminders", "b");
  mark("topics", "a");
  EXPECT_EQ(waiting(), (std::vector<std::pair<std::string, std::string>>{{"topics", "a"}, {"reminders", "b"}}));
}

TEST_F(Mirror, PushSendsEachRowAsItIsNow) {
  desktop_.exec("INSERT INTO config_TOPICS VALUES ('t1', 'Plans', 2, '2026-01-01 09:00:00')");
  desktop_.exec(
      "INSERT INTO config_TASK_RUNS (RUN_ID, TASK_ID, STATUS, MESSAGES) VALUES ('r1', 'k1', 'done', 'not json')");
  desktop_.exec("INSERT INTO config_NAV_ORDER VALUES ('agents', '{\"order\":[\"b\",\"a\"]}', NULL)");
  ASSERT_TRUE(cloud_data::store_local(*desktop_.state()->db, cloud_data::kConversations, parse(kConversation)));
  cloud_.set_row("reminders", "gone", parse(R"({"id":"gone"})"));
  ASSERT_TRUE(settings::write(*desktop_.state()->db, parse(R"({"language":"fr","mcp_local_port":9000})")));
  for (auto [table, key] : {std::pair{"topics", "t1"},
                            {"task_runs", "r1"},
                            {"nav_order", "agents"},
                            {"conversations", "chat"},
                            {"reminders", "gone"},
                            {"settings", "shared"},
                            {"old", "x"}}) {
    mark(table, key);
  }

  EXPECT_EQ(flush(), 0u);
  EXPECT_TRUE(waiting().empty());
  EXPECT_EQ(json::dump(*cloud_.row("topics", "t1")),
            R"({"id":"t1","name":"Plans","position":2,"created_at":"2026-01-01 09:00:00"})");
  EXPECT_EQ(json::dump((*cloud_.row("task_runs", "r1"))["messages"]), R"("not json")");
  EXPECT_EQ(json::dump((*cloud_.row("nav_order", "agents"))["config"]), R"({"order":["b","a"]})");
  EXPECT_FALSE(cloud_.row("reminders", "gone"));  // deleted here, so deleted there
  EXPECT_EQ(
      json::dump(*cloud_.row("settings", "shared")),
      R"({"config":{"language":"fr","telemetry_enabled":true,"update_check_enabled":true,"recording_enabled":false}})");
  // What folder tools read or wrote stays here; the local row keeps it.
  const Json sent = *cloud_.row("conversations", "chat");
  EXPECT_EQ(sent, folders::kept_local(parse(kConversation)));
  EXPECT_EQ(sent["messages"][2]["content"], folders::kKeptLocalText);
  EXPECT_EQ(*local(cloud_data::kConversations, "chat"), parse(kConversation));
  // A table that is not mirrored is dropped without a request.
  for (const auto& request : cloud_.requests()) EXPECT_EQ(request.path.find("/old/"), std::string::npos);
}

TEST_F(Mirror, RefusedChangesAreDroppedOthersStopThePass) {
  struct Case {
    std::uint16_t status;
    bool dropped;
  };
  for (const Case c : {Case{400, true},
                       {403, true},
                       {422, true},
                       {401, false},
                       {404, false},
                       {408, false},
                       {429, false},
                       {500, false}}) {
    SCOPED_TRACE(c.status);
    desktop_.exec("DELETE FROM config_CLOUD_OUTBOX");
    desktop_.exec("INSERT OR REPLACE INTO config_TOPICS VALUES ('a', 'A', 0, NULL), ('b', 'B', 1, NULL)");
    mark("topics", "a");
    mark("topics", "b");
    cloud_.fail(CloudFault{.method = "PUT", .path_prefix = "/api/v1/data/topics/a", .status = c.status});
    log::Capture log;
    const auto left = flush();
    const bool logged = c.status != 401;  // signed out: nothing is logged
    if (c.dropped) {
      EXPECT_EQ(left, 0u);
      EXPECT_EQ(log.named("cloud_data_push_refused").size(), 1u);
      EXPECT_TRUE(cloud_.row("topics", "b"));
    } else {
      EXPECT_EQ(left, 2u);
      EXPECT_EQ(waiting().size(), 2u);
      EXPECT_EQ(log.named("cloud_data_push_failed").size(), logged ? 1u : 0u);
    }
    cloud_.clear_faults();
    cloud_.remove_row("topics", "b");
  }
}

TEST_F(Mirror, NoChangeIsLostWhenTheNetworkFailsMidPush) {
  desktop_.exec("INSERT INTO config_REMINDERS VALUES ('m1', 'Call', '2026-02-01T09:00:00Z', NULL, NULL)");
  desktop_.exec("INSERT INTO config_REMINDERS VALUES ('m2', 'Write', '2026-02-02T09:00:00Z', NULL, NULL)");
  mark("reminders", "m1");
  mark("reminders", "m2");

  // The cloud stores the first row but its answer never arrives (nor that of the client's one retry):
  // both rows keep waiting.
  cloud_.lose_data_answers(2);
  EXPECT_EQ(flush(), 2u);
  cloud_.lose_data_answers(0);
  EXPECT_TRUE(cloud_.row("reminders", "m1"));
  EXPECT_EQ(waiting().size(), 2u);

  // The connection drops before anything reaches the cloud.
  cloud_.fail(CloudFault{.method = "PUT", .path_prefix = "/api/v1/data/reminders", .drop = true, .times = 2});
  EXPECT_EQ(flush(), 2u);
  EXPECT_FALSE(cloud_.row("reminders", "m2"));

  // Once the network is back, everything arrives and nothing waits.
  cloud_.clear_faults();
  EXPECT_EQ(flush(), 0u);
  EXPECT_TRUE(waiting().empty());
  EXPECT_EQ((*cloud_.row("reminders", "m2"))["text"], "Write");
}

TEST_F(Mirror, AChangeMadeWhileItsPushIsInFlightStaysWaiting) {
  desktop_.exec("INSERT INTO config_TOPICS VALUES ('t1', 'Old', 0, NULL)");
  mark("topics", "t1");
  cloud_.fail(CloudFault{.method = "PUT", .path_prefix = "/api/v1/data/topics/t1", .delay = 1500ms});
  const auto before = cloud_.request_count();
  auto pass = asio::co_spawn(runtime::io(), cloud_data::flush(mirror()), asio::use_future);
  ASSERT_TRUE(cloud_.wait_for_requests(before + 1, 5s));
  desktop_.exec("UPDATE config_TOPICS SET NAME = 'New' WHERE ID = 't1'");
  mark("topics", "t1");
  EXPECT_EQ(pass.get(), 0u);

  EXPECT_EQ(waiting().size(), 1u);
  // A pull meanwhile leaves the newer local row alone.
  EXPECT_TRUE(pull_one(cloud_data::kTopics, "t1"));
  EXPECT_EQ((*local(cloud_data::kTopics, "t1"))["name"], "New");
  EXPECT_EQ(flush(), 0u);
  EXPECT_EQ((*cloud_.row("topics", "t1"))["name"], "New");
  EXPECT_TRUE(waiting().empty());
}

TEST_F(Mirror, PullsTakeTheOtherDesktopsRowsButNeverOneThatWaits) {
  // Rows written by another desktop.
  cloud_.set_row("task_runs", "r1",
                 parse(R"({"run_id":"r1","task_id":"k1","status":"done","output":true,"model":1.5})"));
  cloud_.set_row("task_runs", "r2", parse(R"({"run_id":"r2","task_id":"k2","status":"running"})"));
  desktop_.exec("INSERT INTO config_TASK_RUNS (RUN_ID, TASK_ID, STATUS) VALUES ('r3', 'k1', 'old')");
  desktop_.exec("INSERT INTO config_TASK_RUNS (RUN_ID, TASK_ID, STATUS) VALUES ('r4', 'k1', 'mine')");
  desktop_.exec("INSERT INTO config_TASK_RUNS (RUN_ID, TASK_ID, STATUS) VALUES ('r5', 'k2', 'other task')");
  mark("task_runs", "r4");

  EXPECT_TRUE(pull_list(cloud_data::kTaskRuns, std::pair<std::string, std::string>{"TASK_ID", "k1"}));
  EXPECT_EQ(desktop_.text("SELECT OUTPUT || '|' || MODEL FROM config_TASK_RUNS WHERE RUN_ID = 'r1'"), "true|1.5");
  EXPECT_EQ(desktop_.count("SELECT 1 FROM config_TASK_RUNS WHERE RUN_ID = 'r3'"), 0);           // gone in the cloud
  EXPECT_EQ(desktop_.text("SELECT STATUS FROM config_TASK_RUNS WHERE RUN_ID = 'r4'"), "mine");  // waits
  EXPECT_EQ(desktop_.count("SELECT 1 FROM config_TASK_RUNS WHERE RUN_ID IN ('r2', 'r5')"), 1);  // other filter

  // A conflicting change: both sides changed r4; the change waiting here is not overwritten and wins.
  cloud_.set_row("task_runs", "r4", parse(R"({"run_id":"r4","task_id":"k1","status":"theirs"})"));
  EXPECT_TRUE(pull_one(cloud_data::kTaskRuns, "r4"));
  EXPECT_EQ(desktop_.text("SELECT STATUS FROM config_TASK_RUNS WHERE RUN_ID = 'r4'"), "mine");
  EXPECT_EQ(flush(), 0u);
  EXPECT_EQ((*cloud_.row("task_runs", "r4"))["status"], "mine");

  // Once nothing waits, the cloud's deletion and the cloud's changes come through.
  cloud_.remove_row("task_runs", "r4");
  EXPECT_TRUE(pull_one(cloud_data::kTaskRuns, "r4"));
  EXPECT_EQ(desktop_.count("SELECT 1 FROM config_TASK_RUNS WHERE RUN_ID = 'r4'"), 0);

  // A row answered under another key is not stored; a failing cloud changes nothing.
  cloud_.set_row("task_runs", "r6", parse(R"({"run_id":"r7","task_id":"k1","status":"x"})"));
  EXPECT_TRUE(pull_one(cloud_data::kTaskRuns, "r6"));
  EXPECT_EQ(desktop_.count("SELECT 1 FROM config_TASK_RUNS WHERE RUN_ID IN ('r6', 'r7')"), 0);
  cloud_.fail(CloudFault{.path_prefix = "/api/v1/data", .status = 503});
  EXPECT_FALSE(pull_list(cloud_data::kTaskRuns));
  EXPECT_EQ(desktop_.count("SELECT 1 FROM config_TASK_RUNS WHERE RUN_ID = 'r5'"), 1);
}

// An order's placed elements are folded into its document before the mirror sends or replaces it.
TEST_F(Mirror, PlacedOrderElementsTravelInsideTheirDocument) {
  const auto place = [this](std::string_view id) {
    ASSERT_TRUE(desktop_.state()->db->with(
        [id](db::Conn& conn) { return nav_order::place_last_in(conn, "tasks", "root", "i", id); }));
  };
  desktop_.exec(R"(INSERT INTO config_NAV_ORDER VALUES ('tasks', '{"root":[{"k":"i","id":"a"}]}', NULL))");
  place("b");
  mark("nav_order", "tasks");
  EXPECT_EQ(flush(), 0u);
  EXPECT_TRUE(waiting().empty());
  EXPECT_EQ(json::dump((*cloud_.row("nav_order", "tasks"))["config"]),
            R"({"root":[{"k":"i","id":"a"},{"k":"i","id":"b","t":1}]})");
  EXPECT_EQ(desktop_.count("SELECT 1 FROM config_NAV_ORDER_PLACED"), 0);

  // Another desktop's copy waits behind a placement made here, which then goes out with it.
  cloud_.set_row("nav_order", "tasks", parse(R"({"scope":"tasks","config":{"root":[{"k":"i","id":"z"}]}})"));
  place("c");
  mark("nav_order", "tasks");
  EXPECT_TRUE(pull_one(cloud_data::kNavOrder, "tasks"));
  EXPECT_EQ(flush(), 0u);
  EXPECT_EQ(json::dump((*cloud_.row("nav_order", "tasks"))["config"]),
            R"({"root":[{"k":"i","id":"a"},{"k":"i","id":"b","t":1},{"k":"i","id":"c","t":1}]})");

  // Once nothing waits, the cloud's copy replaces the document and what was placed on it.
  cloud_.set_row("nav_order", "tasks", parse(R"({"scope":"tasks","config":{"root":[{"k":"i","id":"z"}]}})"));
  place("d");
  EXPECT_TRUE(pull_one(cloud_data::kNavOrder, "tasks"));
  EXPECT_EQ(json::dump((*local(cloud_data::kNavOrder, "tasks"))["config"]), R"({"root":[{"k":"i","id":"z"}]})");
  EXPECT_EQ(desktop_.count("SELECT 1 FROM config_NAV_ORDER_PLACED"), 0);
}

TEST_F(Mirror, APulledConversationKeepsLocalFolderContent) {
  ASSERT_TRUE(cloud_data::store_local(*desktop_.state()->db, cloud_data::kConversations, parse(kConversation)));
  mark("conversations", "chat");
  ASSERT_EQ(flush(), 0u);

  // The cloud holds only what was sent: pulling it back changes nothing here.
  EXPECT_TRUE(pull_one(cloud_data::kConversations, "chat"));
  EXPECT_EQ(*local(cloud_data::kConversations, "chat"), parse(kConversation));

  // Another desktop added a message: it arrives, and the folder contents stay.
  Json theirs = *cloud_.row("conversations", "chat");
  theirs["messages"].push_back(parse(R"({"role":"user","content":"thanks"})"));
  theirs["updated_at"] = "2026-01-01 11:00:00";
  cloud_.set_row("conversations", "chat", theirs);
  EXPECT_TRUE(pull_list(cloud_data::kConversations));
  const Json now = *local(cloud_data::kConversations, "chat");
  Json want = parse(kConversation);
  want["messages"].push_back(parse(R"({"role":"user","content":"thanks"})"));
  want["updated_at"] = "2026-01-01 11:00:00";
  EXPECT_EQ(now, want);
}

TEST_F(Mirror, SharedSettingsArePulledUnlessTheyWait) {
  auto& db = *desktop_.state()->db;
  cloud_.set_row("settings", "shared", parse(R"({"config":{"language":"ja","telemetry_enabled":false,"other":1}})"));
  runtime::block_on(cloud_data::pull_settings(mirror()));
  auto document = settings::get(db).value();
  EXPECT_EQ(document["language"], "ja");
  EXPECT_EQ(document["telemetry_enabled"], false);
  EXPECT_FALSE(settings::stored(db).value().contains("other"));

  // The settings route pulls before it answers, and answers what it pulled.
  cloud_.set_row("settings", "shared", parse(R"({"config":{"language":"zh-TW"}})"));
  const Reply shown = runtime::block_on(desktop_.app().request("GET", "/api/v1/config/system-settings", ""));
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(parse(shown.body)["language"], "zh-TW");
  EXPECT_EQ(parse(shown.body)["telemetry_enabled"], false);

  ASSERT_TRUE(settings::update(db, parse(R"({"language":"fr"})")));
  cloud_.set_row("settings", "shared", parse(R"({"config":{"language":"zh-CN"}})"));
  runtime::block_on(cloud_data::pull_settings(mirror()));
  EXPECT_EQ(settings::get(db).value()["language"], "fr");

  desktop_.exec("DELETE FROM config_CLOUD_OUTBOX");
  cloud_.set_row("settings", "shared", parse(R"({"config":"language"})"));
  runtime::block_on(cloud_data::pull_settings(mirror()));
  EXPECT_EQ(settings::get(db).value()["language"], "fr");
}

// 1.1 million numbers as JSON text (3.3 MB): more values than a reader of outside text takes.
std::string million_numbers() {
  std::string out = "[";
  for (int i = 0; i < 1'100'000; ++i) out += fmt::format("{}{}", i ? "," : "", i % 100);
  return out + "]";
}

// What this desktop stored travels as the JSON it is, however many values it holds, and another desktop
// reads it back whole; the stored settings are read whole too, and a pull keeps what it does not change.
TEST_F(Mirror, StoredJsonOfMillionsOfValuesReachesTheOtherDesktopAsJson) {
  const std::string messages = R"([{"role":"assistant","content":"chart","points":)" + million_numbers() + "}]";
  const Reply saved = runtime::block_on(
      desktop_.app().request("PUT", "/api/v1/conversations/dm:quorvia", R"({"messages":)" + messages + "}"));
  ASSERT_EQ(saved.status, 200) << saved.body.substr(0, 200);
  EXPECT_EQ(flush(), 0u);
  const auto pushed = cloud_.row("conversations", "dm:quorvia");
  ASSERT_TRUE(pushed);
  EXPECT_TRUE(json::find(*pushed, "messages")->is_array());

  testing::SignedInApp other(cloud_);
  const Reply read = runtime::block_on(other.app().request("GET", "/api/v1/conversations/dm:quorvia", ""));
  ASSERT_EQ(read.status, 200);
  const auto answer = json::parse(read.body, json::kStoredText);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(json::dump((*answer)["messages"]) == messages) << "the other desktop read another conversation";

  // Settings whose document holds a long list of this desktop's own.
  desktop_.exec("DELETE FROM config_CLOUD_OUTBOX");
  desktop_.exec(R"(UPDATE config_SYSTEM_SETTINGS SET CONFIG = '{"language":"fr","points":)" + million_numbers() +
                "}' WHERE SETTINGS_ID = 'default'");
  mark("settings", "shared");
  EXPECT_EQ(flush(), 0u);
  EXPECT_EQ(json::dump(cloud_.row("settings", "shared").value()["config"]["language"]), R"("fr")");
  cloud_.set_row("settings", "shared", parse(R"({"config":{"language":"ja"}})"));
  runtime::block_on(cloud_data::pull_settings(mirror()));
  EXPECT_EQ(desktop_.text("SELECT json_extract(CONFIG, '$.language') FROM config_SYSTEM_SETTINGS"), "ja");
  EXPECT_EQ(desktop_.text("SELECT json_array_length(CONFIG, '$.points') FROM config_SYSTEM_SETTINGS"), "1100000");
}

// A cloud answer with a row longer than any row a desktop can store (60 MB of tiny values), or a list past
// what the HTTP client reads, is refused with a sentence, without building it, while the backend goes on
// answering other requests.
TEST_F(Mirror, ARowAnswerLongerThanADesktopStoresIsRefusedWhileOthersAreServed) {
  using Result = std::optional<CloudError>;  // the failure, if any
  struct Case {
    std::string name;
    std::string pattern;
    std::string lead;
    std::string tail;
    std::function<asio::awaitable<Result>(cloud_data::Deps)> call;
  };
  const Case cases[] = {
      {"a row", "/api/v1/data/conversations/{key}", R"({"conversation_key":"big","messages":[)", "0]}",
       [](cloud_data::Deps deps) -> asio::awaitable<Result> {
         auto got = co_await deps.data->get("conversations", "big");
         co_return got ? Result() : Result(got.error());
       }},
      {"a list with a row too long", "/api/v1/data/topics", R"({"rows":[{"id":"t","name":[)", "0]}]}",
       [](cloud_data::Deps deps) -> asio::awaitable<Result> {
         auto got = co_await deps.data->list("topics", {});
         co_return got ? Result() : Result(got.error());
       }},
      {"a list past what the client reads", "/api/v1/data/reminders", R"({"rows":[)", R"({"id":"r"}]})",
       [](cloud_data::Deps deps) -> asio::awaitable<Result> {
         auto got = co_await deps.data->list("reminders", {});
         co_return got ? Result() : Result(got.error());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.route("GET", c.pattern, [&c](const testing::CloudRequest&) {
      testing::CloudAnswer answer;
      answer.headers.add("Content-Type", "application/json");
      answer.body = c.lead.ends_with("[") && c.tail.starts_with("{") ? R"({"id":"r"},)" : "0,";
      answer.lead = c.lead;
      answer.tail = c.tail;
      answer.repeated_to = c.tail.starts_with("{") ? 70'000'000 : 60'000'000;
      return answer;
    });
    ASSERT_TRUE(testing::reset_peak_memory());
    const std::uint64_t before = testing::peak_memory();
    const std::size_t asked = cloud_.request_count();
    auto pending = std::async(std::launch::async, [&] { return runtime::block_on(c.call(mirror())); });
    ASSERT_TRUE(cloud_.wait_for_requests(asked + 1, 10s));
    const auto start = std::chrono::steady_clock::now();
    const Reply health = runtime::block_on(desktop_.app().request("GET", "/health", ""));
    EXPECT_EQ(health.status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    const Result failed = pending.get();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->code, CloudErrorCode::refused);
    EXPECT_EQ(failed->message, cloud_configs::kRowTooLargeText);
#if !defined(__SANITIZE_ADDRESS__)  // the address sanitizer keeps freed memory in quarantine
    EXPECT_LT(testing::peak_memory() - before, std::uint64_t{200} << 20);
#else
    (void)before;
#endif
  }
  EXPECT_FALSE(pull_one(cloud_data::kConversations, "big"));
  EXPECT_FALSE(local(cloud_data::kConversations, "big"));
}

// A list answer is bounded row by row: rows that each fit what a desktop stores are taken however many
// there are, their documents stored as the cloud wrote them; one row past it refuses the list, and the pull
// then changes nothing.
TEST_F(Mirror, AListIsBoundedRowByRow) {
  const auto row = [](std::string_view key, std::size_t bytes) {
    Json out = Json::object();
    out["conversation_key"] = key;
    out["messages"] = parse(R"([{"role":"user","content":"","parts":[1.5,{"a":"\u00e9\n"},[]]}])");
    out["messages"][0]["content"] = std::string(bytes, 'a');
    out["updated_at"] = "2026-01-01 10:00:00";
    return out;
  };
  cloud_.set_row("conversations", "one", row("one", 12 << 20));
  cloud_.set_row("conversations", "two", row("two", 12 << 20));
  ASSERT_TRUE(pull_list(cloud_data::kConversations));
  for (const auto* key : {"one", "two"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(desktop_.text(fmt::format("SELECT MESSAGES FROM user_data_CONVERSATIONS WHERE CONVERSATION_KEY = '{}'",
                                          key)) == json::dump(row(key, 12 << 20)["messages"]));
  }

  cloud_.set_row("conversations", "huge", row("huge", 17 << 20));
  const auto listed = runtime::block_on(mirror().data->list("conversations", {}));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().code, CloudErrorCode::refused);
  EXPECT_EQ(listed.error().message, cloud_configs::kRowTooLargeText);
  cloud_.remove_row("conversations", "one");
  EXPECT_FALSE(pull_list(cloud_data::kConversations));
  EXPECT_TRUE(local(cloud_data::kConversations, "one"));
  EXPECT_FALSE(local(cloud_data::kConversations, "huge"));
}

// A pulled row near what a desktop stores, made of tiny values, costs a small multiple of its text: its
// document goes to the database as text, never built.
TEST_F(Mirror, APulledRowOfTinyValuesCostsAFewTimesItsText) {
  const std::string lead = R"({"conversation_key":"big","messages":[)";
  const std::string tail = R"(0],"updated_at":"2026-01-01 10:00:00"})";
  const std::uint64_t bytes = lead.size() + tail.size() + 2 * 8'000'000;  // 16 MB
  cloud_.route("GET", "/api/v1/data/conversations/{key}", [&](const testing::CloudRequest&) {
    testing::CloudAnswer answer;
    answer.headers.add("Content-Type", "application/json");
    answer.body = "0,";
    answer.lead = lead;
    answer.tail = tail;
    answer.repeated_to = bytes;
    return answer;
  });
  ASSERT_TRUE(testing::reset_peak_memory());
  const std::uint64_t before = testing::peak_memory();
  ASSERT_TRUE(pull_one(cloud_data::kConversations, "big"));
  const std::uint64_t rise = testing::peak_memory() - before;
  EXPECT_EQ(desktop_.text("SELECT json_array_length(MESSAGES) FROM user_data_CONVERSATIONS"), "8000001");
  // The answer's text, the kept text as it grows, and the copies the database makes as it writes it: a few
  // times the bytes, where a tree of its values took about thirty.
#if !defined(__SANITIZE_ADDRESS__)  // the address sanitizer keeps freed memory in quarantine
  EXPECT_LT(rise, bytes * 10);
#else
  (void)rise;
#endif
}

TEST_F(Mirror, PassCountsWithoutCloud) {
  EXPECT_EQ(flush(), 0u);
  mark("topics", "a");
  mark("topics", "b");
  desktop_.state()->cloud_store.set_data_client(nullptr);
  EXPECT_EQ(flush(), 2u);
  desktop_.exec("DROP TABLE config_CLOUD_OUTBOX");
  EXPECT_EQ(flush(), cloud_data::kOutboxUnreadable);
}

TEST_F(Mirror, ThePushLoopSendsWithinOnePeriodAndAtOnceWhenWoken) {
  api::cloud::start_outbox(desktop_.state(), 300ms);
  // Marked through the writers' call: the loop is woken.
  desktop_.exec("INSERT INTO config_TOPICS VALUES ('t1', 'Woken', 0, NULL)");
  mark("topics", "t1");
  EXPECT_TRUE(cloud_.wait_until([](testing::CloudData& d) { return d.tables["topics"].contains("t1"); }, 5s));
  // Marked without waking the loop: the next period sends it.
  desktop_.exec("INSERT INTO config_TOPICS VALUES ('t2', 'Later', 1, NULL)");
  desktop_.exec("INSERT INTO config_CLOUD_OUTBOX VALUES ('topics', 't2')");
  EXPECT_TRUE(cloud_.wait_until([](testing::CloudData& d) { return d.tables["topics"].contains("t2"); }, 5s));
  api::cloud::stop_outbox(*desktop_.state());
}

// The whole round with the backend's own background work: this desktop's changes go up through the
// outbox, the other desktop's changes come down through the event stream and the pulls.
TEST(MirrorBackground, BothDesktopsStayInStep) {
  testing::FakeCloud cloud;
  // Declared before the desktop, whose event stream may call the listener until it has shut down.
  std::mutex mutex;
  std::condition_variable heard;
  std::vector<Json> changes;
  testing::SignedInApp desktop(cloud, "person-1", /*background=*/true);
  desktop.state()->cloud_store.set_change_listener([&](const std::vector<Json>& got) {
    std::lock_guard lock(mutex);
    changes.insert(changes.end(), got.begin(), got.end());
    heard.notify_all();
  });
  ASSERT_TRUE(cloud.wait_for_streams(1, 5s));

  desktop.exec("INSERT INTO config_TOPICS VALUES ('t1', 'Mine', 0, NULL)");
  ASSERT_TRUE(outbox::mark_entry(*desktop.state()->db, "topics", "t1"));
  EXPECT_TRUE(cloud.wait_until([](testing::CloudData& d) { return d.tables["topics"].contains("t1"); }, 5s));

  Json item = Json::object();
  item["kind"] = "task";
  item["item_id"] = "k9";
  item["name"] = "Theirs";
  item["data"] = Json::object();
  (void)cloud.put_item_as("other-desktop", item);
  cloud.set_row("topics", "t2", parse(R"({"id":"t2","name":"Theirs","position":1})"));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(heard.wait_for(lock, 5s, [&] { return !changes.empty(); }));
    EXPECT_EQ(changes[0]["item_id"], "k9");
  }
  EXPECT_TRUE(runtime::block_on(
      cloud_data::pull_list(api::cloud::mirror_deps(*desktop.state()), cloud_data::kTopics, std::nullopt)));
  EXPECT_EQ(desktop.count("SELECT 1 FROM config_TOPICS"), 2);
}

TEST(MirrorValues, ColumnsAndJsonConvertBothWays) {
  using cloud_data::Value;
  EXPECT_EQ(json::dump(cloud_data::to_json(Value{std::string("[1, 2]")}, true)), "[1,2]");
  EXPECT_EQ(json::dump(cloud_data::to_json(Value{std::string("[1, 2]")}, false)), R"("[1, 2]")");
  EXPECT_EQ(json::dump(cloud_data::to_json(Value{std::nan("")}, false)), "null");
  EXPECT_EQ(json::dump(cloud_data::to_json(Value{cloud_data::Blob{"a\xff"}}, false)), "\"a\xEF\xBF\xBD\"");
  struct Case {
    std::string_view json;
    bool json_column;
    Value want;
  };
  const Case cases[] = {
      {"null", false, std::monostate{}},
      {"7", false, std::int64_t{7}},
      {"-9223372036854775808", false, std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", false, std::string("9223372036854775808")},
      {"1.5", false, std::string("1.5")},
      {"true", false, std::string("true")},
      {R"("text")", false, std::string("text")},
      {R"("text")", true, std::string(R"("text")")},
      {R"({"a": [1]})", false, std::string(R"({"a":[1]})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Json value = parse(c.json);
    EXPECT_EQ(cloud_data::to_sql(&value, c.json_column), c.want);
  }
  EXPECT_EQ(cloud_data::to_sql(nullptr, false), Value{std::monostate{}});
}

}  // namespace
}  // namespace quorvia
