/*
 * Drives the topic and conversation routes of an in-process app that is signed in to a fake cloud,
 * checking status codes and, mostly, exact reply texts. Requests go through the fixture's blocking
 * `call`; tests then look behind the reply at the stored message text and at the outbox, the list
 * of rows waiting to be sent to the cloud. A topic's id doubles as the key of its conversation, so
 * several tests create a topic first and use the returned id on both routes. The heavier tests at
 * the end cover size limits and the order of overlapping saves.
 */
#include "backend/api/topics.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "backend/api/cloud_deps.hpp"
#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/store/outbox.hpp"
#include "tests/peers/fake_cloud.hpp"
#include "tests/peers/signed_in_app.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::api::topics {
namespace {

Json parse(std::string_view text) { return json::parse(text).value(); }
// Error replies are compared byte for byte, so the expected text goes through the same serializer
// instead of being typed out by hand.
std::string detail(std::string_view sentence) { return json::dump(Json::object({{"detail", sentence}})); }

// Counts pieces, not bytes: 80 times "語" is 80 characters but 240 bytes of UTF-8, which tells a
// character limit from a byte limit.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// GoogleTest builds a new fixture object for each test, so every test gets its own cloud and app
// and cannot see rows left by another.
class TopicRoutes : public ::testing::Test {
 protected:
  Reply call(std::string method, std::string target, std::string body = "{}") {
    return runtime::block_on(desktop_.app().request(std::move(method), std::move(target), std::move(body)));
  }
  // Answers the new topic's id, or an empty string after recording a failure. It uses EXPECT
  // because a fatal ASSERT cannot return from a function that has a result.
  std::string create(std::string_view name) {
    const Reply reply = call("POST", "/api/v1/topics", json::dump(Json::object({{"name", name}})));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.status == 200 ? parse(reply.body)["id"].get<std::string>() : std::string();
  }
  // Pairs of table and row key still waiting for the cloud, read straight from the local database.
  std::vector<std::pair<std::string, std::string>> waiting() { return outbox::pending(*desktop_.state()->db).value(); }
  // The raw message text as it lies in the table, empty once the row is gone. The key is pasted
  // into the SQL unescaped, so pass only keys without a single quote.
  std::string stored(std::string_view key) {
    return desktop_.text(
        fmt::format("SELECT MESSAGES FROM user_data_CONVERSATIONS WHERE CONVERSATION_KEY = '{}'", key));
  }

  testing::FakeCloud cloud_;
  // Declared after `cloud_` because it is built from it; members are destroyed in reverse order,
  // so the cloud also outlives the app that refers to it.
  testing::SignedInApp desktop_{cloud_};
};

TEST_F(TopicRoutes, CreateChecksTheName) {
  // The name is stored without its outer spaces, and the unknown member `other` is ignored.
  const Reply ideas = call("POST", "/api/v1/topics", R"({"name":" Ideas ","other":1})");
  ASSERT_EQ(ideas.status, 200) << ideas.body;
  const Json topic = parse(ideas.body);
  EXPECT_EQ(topic["name"], "Ideas");
  EXPECT_EQ(topic["position"], 0);

  struct Case {
    std::string body;
    int status;
    // Left empty for names that are accepted: only the status is checked there, and the list read
    // at the end shows what was stored.
    std::string answer;
  };
  const Case kCases[] = {
      {R"({"name":"IDEAS"})", 409, detail("There is already a topic named 'IDEAS'.")},
      {R"({"name":"\tideas "})", 409, detail("There is already a topic named 'ideas'.")},
      {R"({"name":"été"})", 200, ""},
      {R"({"name":"ÉTÉ"})", 200, ""},
      {R"(["Array form"])", 200, ""},
      {json::dump(Json::object({{"name", repeat("語", 80)}})), 200, ""},
      {json::dump(Json::object({{"name", repeat("語", 81)}})), 422, detail("A topic's name is at most 80 characters.")},
      {R"({"name":"a\nb"})", 422, detail("A topic's name is one line.")},
      {R"({"name":" \u3000 "})", 422, detail("A topic needs a name.")},
      {R"({"title":"x"})", 422, "Failed to deserialize the JSON body into the target type: missing field `name`"},
      {R"({"name":5})", 422,
       "Failed to deserialize the JSON body into the target type: name: invalid type: integer, expected a string"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    const Reply reply = call("POST", "/api/v1/topics", c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(reply.body, c.answer);
    }
  }
  const Json listed = parse(call("GET", "/api/v1/topics").body);
  std::vector<std::string> names;
  for (const auto& t : listed["topics"]) names.push_back(t["name"]);
  // Exactly the five accepted names, in the order of creation: a refused request must leave no row
  // behind.
  EXPECT_EQ(names, (std::vector<std::string>{"Ideas", "été", "ÉTÉ", "Array form", repeat("語", 80)}));
}

// A row another program wrote in a shape this one cannot read is left out of the list, not the list.
TEST_F(TopicRoutes, AnUnreadableTopicRowIsLeftOutOfTheListAndLogged) {
  create("Plans");
  // The word 'first' stands where the other rows hold a number, which is what makes this row
  // unreadable.
  desktop_.exec("INSERT INTO config_TOPICS (ID, NAME, POSITION) VALUES ('bad', 'Broken', 'first')");
  desktop_.exec("INSERT INTO config_CLOUD_OUTBOX VALUES ('topics', 'bad')");  // so the pull keeps it
  // Created after the bad row, so creating a topic has to work beside one that cannot be read.
  create("Trips");
  // Capturing starts only now, so the single log entry expected below comes from the list request
  // and not from the creates before it.
  log::Capture capture;
  const Reply listed = call("GET", "/api/v1/topics");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const Json topics = parse(listed.body)["topics"];
  std::vector<std::string> names;
  for (const auto& t : topics) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Plans", "Trips"}));
  const auto logged = capture.named("topic_row_skipped");
  ASSERT_EQ(logged.size(), 1U);
}

TEST_F(TopicRoutes, DeleteRemovesATopicOnceAndNeverAnotherConversation) {
  const std::string id = create("Plans");
  ASSERT_EQ(call("PUT", "/api/v1/conversations/" + id, R"({"messages":[{"role":"user","content":"x"}]})").status, 200);
  ASSERT_EQ(call("PUT", "/api/v1/conversations/chat", R"({"messages":[{"role":"user","content":"hub"}]})").status, 200);
  // The saves above queued rows of their own. Emptying the outbox means that what `waiting` shows
  // below was put there by the deletes.
  ASSERT_TRUE(desktop_.state()->db->with([](db::Conn& c) { return c.exec("DELETE FROM config_CLOUD_OUTBOX"); }));

  const Reply gone = call("DELETE", "/api/v1/topics/" + id);
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, R"({"deleted":true})");
  // One delete queues two rows, the topic and the conversation stored under its id, so that both
  // removals reach the cloud.
  EXPECT_EQ(waiting(), (std::vector<std::pair<std::string, std::string>>{{"conversations", id}, {"topics", id}}));
  EXPECT_EQ(stored(id), "");
  const Reply again = call("DELETE", "/api/v1/topics/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, detail(kNoTopicText));
  // With the topic gone its id is no longer a known key, so the answer is 404 and not the empty
  // list that a known but unsaved conversation gets.
  EXPECT_EQ(call("GET", "/api/v1/conversations/" + id).body, detail(kNoConversationText));

  // "chat" is a conversation's key but no topic's id. The topic route must refuse it, leave its
  // messages alone and queue nothing more.
  const Reply hub = call("DELETE", "/api/v1/topics/chat");
  EXPECT_EQ(hub.status, 404);
  EXPECT_EQ(hub.body, detail(kNoTopicText));
  EXPECT_EQ(stored("chat"), R"([{"role":"user","content":"hub"}])");
  EXPECT_EQ(waiting().size(), 2U);
}

TEST_F(TopicRoutes, ConversationKeysAndBodies) {
  struct Case {
    std::string method;
    std::string key;
    std::string body;
    int status;
    std::string answer;
  };
  // Keys are case-sensitive: "dm:quorvia" is known, "dm:Quorvia" is not. The key is judged before
  // the body, so "dm:" with a useless body is 404, not 422. One message without a string `role`
  // refuses the whole list, and a bare array is refused here although topic creation takes one.
  const Case kCases[] = {
      {"GET", "Chat", "{}", 404, detail(kNoConversationText)},
      {"GET", "dm:Quorvia", "{}", 404, detail(kNoConversationText)},
      {"PUT", "dm:", R"({"nothing":1})", 404, detail(kNoConversationText)},
      {"DELETE", "nope", "{}", 404, detail(kNoConversationText)},
      {"GET", "dm:quorvia", "{}", 200, R"({"messages":[],"updated_at":null})"},
      {"PUT", "chat", R"({"messages":{"role":"user"}})", 422, detail(kNotListText)},
      {"PUT", "chat", R"([{"role":"user"}])", 422, detail(kNotListText)},
      {"PUT", "chat", R"({"messages":[{"role":"user"},{"content":"x"},{"role":"assistant"}]})", 422,
       detail(kNoRoleText)},
      {"PUT", "chat", R"({"messages":[{"role":"user"},"text"]})", 422, detail(kNoRoleText)},
      {"PUT", "chat", R"({"messages":[{"role":null}]})", 422, detail(kNoRoleText)},
      {"DELETE", "dm:ada", "{}", 200, R"({"cleared":true})"},  // nothing stored: cleared all the same
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.key + " " + c.body);
    const Reply reply = call(c.method, "/api/v1/conversations/" + c.key, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.answer);
  }
  EXPECT_EQ(desktop_.count("SELECT * FROM user_data_CONVERSATIONS"), 0);
  // Clearing "dm:ada" is queued even though no row existed here; the refused requests queued
  // nothing.
  EXPECT_EQ(waiting(), (std::vector<std::pair<std::string, std::string>>{{"conversations", "dm:ada"}}));

  // A role has to be a string, but an empty one will do.
  ASSERT_EQ(call("PUT", "/api/v1/conversations/chat", R"({"messages":[{"role":""}]})").body,
            R"({"kept":1,"dropped":0})");
  const Json read = parse(call("GET", "/api/v1/conversations/chat").body);
  EXPECT_EQ(json::dump(read["messages"]), R"([{"role":""}])");
  EXPECT_TRUE(read["updated_at"].is_string());
  // Saving an empty list removes the row instead of storing "[]", hence the count of zero below.
  EXPECT_EQ(call("PUT", "/api/v1/conversations/chat", R"({"messages":[]})").body, R"({"kept":0,"dropped":0})");
  EXPECT_EQ(desktop_.count("SELECT * FROM user_data_CONVERSATIONS"), 0);
}

TEST_F(TopicRoutes, ATailReadAnswersTheNewestMessagesAndTheirTotal) {
  ASSERT_EQ(call("PUT", "/api/v1/conversations/chat",
                 R"({"messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"},{"role":"user"}]})")
                .status,
            200);
  // Of three messages, `tail=2` answers the last two in their original order, while `total` still
  // counts all three.
  const Json read = parse(call("GET", "/api/v1/conversations/chat?tail=2").body);
  EXPECT_EQ(json::dump(read["messages"]), R"([{"role":"assistant","content":"b"},{"role":"user"}])");
  EXPECT_EQ(read["total"], 3);
  EXPECT_TRUE(read["updated_at"].is_string());
  // 1000 is the largest tail accepted. `total` appears because a tail was asked for; the plain
  // read of an unsaved conversation has no such member.
  EXPECT_EQ(call("GET", "/api/v1/conversations/dm:ada?tail=1000").body,
            R"({"messages":[],"updated_at":null,"total":0})");
  // 0 and 1001 sit just outside the range, "2x" starts with a valid number, and the last value is
  // too large for a 64-bit integer.
  for (const std::string bad : {"0", "1001", "", "two", "2x", "-1", "99999999999999999999999"}) {
    SCOPED_TRACE(bad);
    const Reply reply = call("GET", "/api/v1/conversations/chat?tail=" + bad);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "'tail' must be a whole number from 1 to 1000.");
  }
  // Either value alone would be valid; giving the parameter twice is what is refused.
  EXPECT_EQ(call("GET", "/api/v1/conversations/chat?tail=1&tail=2").status, 400);
  EXPECT_EQ(call("GET", "/api/v1/conversations/Chat?tail=0").status, 400);  // the query is read first
}

// A chart message of 1.1 million numbers (3.3 MB): more values than any outside door takes, well within
// the route's 16 MiB.
TEST_F(TopicRoutes, AConversationOfMillionsOfValuesSavesAndReadsBackWhole) {
  std::string numbers;
  // `i % 100` gives 190 digits per hundred numbers, plus 100 commas: 290 bytes, or about 3.19
  // million for the whole run, clear of the three million asserted below.
  for (int i = 0; i < 1'100'000; ++i) numbers += fmt::format("{}{}", i ? "," : "", i % 100);
  const std::string messages = R"([{"role":"assistant","content":"chart","points":[)" + numbers + "]}]";
  const std::string body = R"({"messages":)" + messages + "}";
  ASSERT_GT(body.size(), 3'000'000U);
  const Reply saved = call("PUT", "/api/v1/conversations/dm:quorvia", body);
  ASSERT_EQ(saved.status, 200) << saved.body.substr(0, 200);
  EXPECT_EQ(saved.body, R"({"kept":1,"dropped":0})");
  const Reply read = call("GET", "/api/v1/conversations/dm:quorvia");
  ASSERT_EQ(read.status, 200);
  const auto answer = json::parse(read.body, json::kStoredText);
  ASSERT_TRUE(answer);
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print megabytes of text on a mismatch.
  EXPECT_TRUE(json::dump((*answer)["messages"]) == messages) << "the conversation read back differs";
  // Saved again as it was read: what was once saved can always be saved again.
  EXPECT_EQ(call("PUT", "/api/v1/conversations/dm:quorvia", body).status, 200);
}

TEST_F(TopicRoutes, ReadsPullTheCloudsCopyFirst) {
  // Both rows exist only in the cloud, so the reads below can answer them only by pulling first.
  cloud_.set_row("topics", "t1", parse(R"({"id":"t1","name":"From the laptop","position":0,"created_at":null})"));
  cloud_.set_row("conversations", "t1",
                 parse(R"({"conversation_key":"t1","messages":[{"role":"user","content":"hello"}],
                           "updated_at":"2026-01-01 10:00:00"})"));
  const Json listed = parse(call("GET", "/api/v1/topics").body);
  EXPECT_EQ(listed["topics"][0]["name"], "From the laptop");
  const Reply read = call("GET", "/api/v1/conversations/t1");
  // The cloud's timestamp has a space between date and time; the route answers it with a "T".
  EXPECT_EQ(read.body, R"({"messages":[{"role":"user","content":"hello"}],"updated_at":"2026-01-01T10:00:00"})");
  std::vector<std::string> asked;
  for (const auto& r : cloud_.requests()) asked.push_back(r.method + " " + r.path);
  // One pull for each read, and no wider than needed: the conversation read asks for its single
  // row and does not fetch the topics again.
  EXPECT_EQ(asked, (std::vector<std::string>{"GET /api/v1/data/topics", "GET /api/v1/data/conversations/t1"}));
}

// Conversations of several megabytes, built by Python, which also writes the bytes it expects stored:
// compact, keys in the order given, non-ASCII as is, control characters escaped.
constexpr std::string_view kBuildConversations = R"PY(
import json, os, sys
out = sys.argv[1]
LIMIT = 8388608

def dump(x):
    return json.dumps(x, separators=(',', ':'), ensure_ascii=False)

def write(name, messages, kept):
    # The body is sent with every non-ASCII character escaped; the stored text has them raw.
    with open(os.path.join(out, name + '.body'), 'w', encoding='ascii') as f:
        f.write(json.dumps({'messages': messages}))
    with open(os.path.join(out, name + '.want'), 'w', encoding='utf-8') as f:
        f.write(dump(messages[len(messages) - kept:]))

def exact(extra):
    messages = [
        {'role': 'user', 'content': 'Plan the trip — 日本 ✈', 'z': 1, 'a': [True, None, {'y': 'x'}]},
        {'content': 'ctrl \x01\x1f\x7f "quoted" back\\slash\ttab\nline é', 'role': 'assistant', 'pad': ''},
        {'role': 'user', 'content': 'next'},
        {'role': 'assistant', 'content': 'ok'},
    ]
    messages[1]['pad'] = 'p' * (LIMIT - len(dump(messages).encode('utf-8')) + extra)
    assert len(dump(messages).encode('utf-8')) == LIMIT + extra
    return messages

big = 'x' * 8400000
write('cut', [{'role': 'user', 'content': 'a'}, {'role': 'assistant', 'content': big},
              {'role': 'user', 'content': 'ünïcode'}, {'role': 'assistant', 'content': 'b'}], 2)
write('exact', exact(0), 4)
write('over', exact(1), 2)
write('first', [{'role': 'user', 'content': 'a'}, {'role': 'assistant', 'content': 'y' * 9000000}], 2)
)PY";

TEST_F(TopicRoutes, SavesKeepTheNewestExchangesWithin8MiB) {
  testing::TempDir work;
  {
    // The inner block closes the script, and so flushes it, before Python opens it.
    std::ofstream script(work / "build.py");
    script << kBuildConversations;
  }
  const std::string command =
      fmt::format("/usr/bin/python3 '{}' '{}'", (work / "build.py").string(), work.path().string());
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  struct Case {
    std::string_view name;
    std::string_view answer;
  };
  // The limit is 8388608 bytes of stored text, not of the request body. "exact" meets it and keeps
  // all four messages; "over" is one byte longer and loses its oldest exchange, a question with
  // its answer. In "cut" the 8.4 million byte answer goes together with the question before it.
  // "first" holds a single exchange of over nine million bytes, which is kept whole because the
  // newest exchange is never dropped.
  const Case kCases[] = {
      {"cut", R"({"kept":2,"dropped":2})"},
      {"exact", R"({"kept":4,"dropped":0})"},
      {"over", R"({"kept":2,"dropped":2})"},
      {"first", R"({"kept":2,"dropped":0})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string body = testing::read_file(work / (std::string(c.name) + ".body"));
    ASSERT_FALSE(body.empty());
    const Reply reply = call("PUT", "/api/v1/conversations/chat", body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.answer);
    const std::string want = testing::read_file(work / (std::string(c.name) + ".want"));
    const std::string got = stored("chat");
    // The sizes are compared separately so that a failure shows two numbers, since the text itself
    // is never printed.
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "stored text differs from Python's";
  }
}

// Two PUTs of one long conversation per round, the second handed over as soon as the first was: the list
// sent last is the one kept, every round.
TEST_F(TopicRoutes, SavesOfOneKeyLandInTheOrderTheyArrived) {
  Json older = Json::array();
  for (int i = 0; i < 8000; ++i) {
    older.push_back(
        Json::object({{"role", i % 2 == 0 ? "user" : "assistant"}, {"content", fmt::format("line {}", i)}}));
  }
  // One message longer than `older`, so the stored text shows which of the two saves landed last.
  Json newer = older;
  newer.push_back(Json::object({{"role", "assistant"}, {"content", "reminder: tea"}}));
  const std::string first = json::dump(Json::object({{"messages", older}}));
  const std::string second = json::dump(Json::object({{"messages", newer}}));
  const std::string want = json::dump(newer);

  const App& app = desktop_.app();
  // Counted instead of failing at once, so that the result tells how often the order was lost in
  // 100 rounds.
  int lost = 0;
  for (int round = 0; round < 100; ++round) {
    auto first_done =
        asio::co_spawn(runtime::io(), app.request("PUT", "/api/v1/conversations/chat", first), asio::use_future);
    // Started before the first save is waited for; waiting in between would put the two in order
    // and test nothing.
    auto second_done =
        asio::co_spawn(runtime::io(), app.request("PUT", "/api/v1/conversations/chat", second), asio::use_future);
    ASSERT_EQ(first_done.get().first, 200);
    ASSERT_EQ(second_done.get().first, 200);
    if (stored("chat") != want) ++lost;
  }
  EXPECT_EQ(lost, 0) << "rounds that kept the older list";
}

}  // namespace
}  // namespace quorvia::api::topics
