/*
 * Tests the reading of the cloud's event stream at three depths: a parser fed with raw text, a
 * handler called directly on a store without a network, and the connection loop run against a fake
 * cloud. Text leaves the parser as a name with a JSON object; the handler then moves the cursor,
 * the revision to resume from, and passes changes to the store, whose listener is a recorder here.
 * In the loop tests events arrive on another thread, so a test waits for the recorder or the fake
 * cloud before it looks at the cursor.
 */
#include "backend/cloud/cloud_events.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <future>

#include "backend/api/cloud_deps.hpp"
#include "backend/app/state.hpp"
#include "backend/cloud/cloud_store.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/store/db.hpp"
#include "tests/peers/fake_cloud.hpp"
#include "tests/peers/signed_in_app.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia {
namespace {

using namespace std::chrono_literals;
using cloud_events::Parser;

Json event_json(std::string_view text) { return json::parse(text).value(); }

TEST(CloudEventsParser, LinesBecomeEvents) {
  // Nested too deep to read: the data counts as no object, and the stream goes on.
  const std::string deep =
      "event: changes\ndata: {\"a\":" + std::string(50'000, '[') + std::string(50'000, ']') + ",\"b\":1}\n\n";
  const std::string deeper = "event: changes\ndata: " + std::string(1'000'000, '[') + "\n\n";
  struct Case {
    std::string_view label;
    // Views into the literals and into deep and deeper, so those two strings have to outlive the
    // table.
    std::vector<std::string_view> pieces;
    std::vector<std::string> want;
    // Rows that leave this out use the default bound. The row with 1,000,000 levels has to fit
    // into it: its data line is 1,000,006 bytes long and is expected to count as unreadable data,
    // not as a dropped event.
    std::size_t max_line = cloud_events::Limits{}.max_line;
    // Counts events given up because of a long line. Data that is no object still gives an event,
    // with {} in its place, and does not count.
    std::size_t dropped = 0;
  };
  // A blank line ends an event, so the row without one yields nothing, and data followed by a
  // nameless blank line is kept for the next named event. In the 16-byte rows trailing carriage
  // returns count towards the length: "event: hello" is 12 bytes, so four of them make 16 and
  // pass, while a fifth makes 17 and costs the event.
  const Case cases[] = {
      {"crlf and blanks", {"event:  changes  \r\ndata: {\"revision\": 1}\r\n\r\n"}, {"changes {\"revision\":1}"}},
      {"last data wins",
       {"event: hello\ndata: {\"revision\": 1}\ndata: {\"revision\": 2}\n\n"},
       {"hello {\"revision\":2}"}},
      {"data that is no object", {"event: hello\ndata: [1]\n\nevent: reset\ndata: nope\n\n"}, {"hello {}", "reset {}"}},
      {"empty line without a name keeps the data",
       {"data: {\"revision\": 5}\n\nevent: reset\n\n"},
       {"reset {\"revision\":5}"}},
      {"other lines and an unended event", {": ping\nid: 4\nretry: 10\nevent: hello\ndata: {}\n"}, {}},
      {"split anywhere", {"ev", "ent: hel", "lo\nda", "ta: {\"revision\":", " 3}\n", "\n"}, {"hello {\"revision\":3}"}},
      // "é" split between two pieces arrives whole; a stray byte becomes U+FFFD.
      {"utf-8 across pieces",
       {"event: changes\ndata: {\"changes\":[{\"name\":\"Caf\xC3", "\xA9 \xFF\"}]}\n\n"},
       {"changes {\"changes\":[{\"name\":\"Caf\xC3\xA9 \xEF\xBF\xBD\"}]}"}},
      {"50,000 levels", {deep}, {"changes {}"}},
      {"1,000,000 levels",
       {deeper, "event: hello\ndata: {\"revision\": 2}\n\n"},
       {"changes {}", "hello {\"revision\":2}"}},
      // With lines of at most 16 bytes: a longer one is dropped with its event, and reading goes on.
      {"a line at the bound", {"event: hello\r\r\r\r\ndata: {}\n\n"}, {"hello {}"}, 16},
      {"a line past the bound",
       {"event: hello\r\r\r\r\r\ndata: {}\n\nevent: reset\ndata: {}\n\n"},
       {"reset {}"},
       16,
       1},
      {"a long data line split over pieces",
       {"event: changes\ndata: {\"a\":\"", "0123456789", "0123456789\"}", "\n\nevent: hello\n", "\n"},
       {"hello {}"},
       16,
       1},
      {"data before the long line goes with it",
       {"data: {\"r\":1}\nevent: reset\n: 0123456789abcdef\n\nevent: hello\n\n"},
       {"hello {}"},
       16,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row gets its own parser, as the text of an unfinished event would otherwise run into
    // the next row.
    Parser parser(c.max_line);
    std::vector<std::string> got;
    for (auto piece : c.pieces) {
      parser.feed(piece, [&](std::string_view name, const Json& data) {
        // Dumping the data again removes the blanks of the input, which is why the wanted texts
        // have none after the colon.
        got.push_back(std::string(name) + " " + json::dump(data));
        return true;
      });
    }
    EXPECT_EQ(got, c.want);
    // A long line counts once, however many pieces it spans: the split one passes 16 bytes in its
    // second piece (12 + 10 = 22), and what follows is skipped up to the blank line.
    EXPECT_EQ(parser.dropped(), c.dropped);
  }
}

TEST(CloudEventsParser, ALineOf60MBInPiecesIsDroppedAndReadingGoesOn) {
  Parser parser;
  std::vector<std::string> got;
  auto on_event = [&](std::string_view name, const Json& data) {
    got.push_back(std::string(name) + " " + json::dump(data));
    return true;
  };
  ASSERT_TRUE(parser.feed("event: changes\ndata: {\"pad\":\"", on_event));
  const std::string piece(64 * 1024, 'x');
  // The loop feeds 916 pieces of 65,536 bytes, 60,030,976 in all, into one data line. Feeding has
  // to go on answering true after the bound is passed, because the parser drops the event by
  // itself and does not report a failure.
  for (std::size_t fed = 0; fed < 60'000'000; fed += piece.size()) ASSERT_TRUE(parser.feed(piece, on_event));
  // The long line ends, its event ends and a whole new event follows within one piece, so skipping
  // has to stop exactly at the right blank line.
  ASSERT_TRUE(parser.feed("\"}\n\nevent: hello\ndata: {\"revision\": 2}\n\n", on_event));
  // Compared by size first: a failure would otherwise print the 60 MB event.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "hello {\"revision\":2}");
  EXPECT_EQ(parser.dropped(), 1u);
}

TEST(CloudEventsBackoff, WaitsGrowToAMinute) {
  // The second argument picks a point between half the backoff and all of it: 0.0 gives half of
  // 1s, and 0.5 gives 2s + 1s = 3s out of 4s.
  EXPECT_EQ(cloud_events::backoff_wait(1s, 0.0), 500ms);
  EXPECT_EQ(cloud_events::backoff_wait(4s, 0.5), 3s);
  std::chrono::steady_clock::duration backoff = 1s;
  // Six doublings of 1s would give 64s, so the last step has to be held at the ceiling of 60s.
  for (int i = 0; i < 6; ++i) backoff = cloud_events::next_backoff(backoff, 60s);
  EXPECT_EQ(backoff, 60s);
}

// The store's listener, recording what reaches it.
struct Heard {
  // Guards calls, which the stream tests fill from a runtime thread while the test thread reads.
  std::mutex mutex;
  std::condition_variable changed;
  // One entry for each call of the listener. A call with no changes adds an empty entry, so a
  // reset can be told from silence.
  std::vector<std::vector<Json>> calls;
  void listen(cloud_store::CloudStore& store) {
    // The listener keeps a pointer to this object, so the recorder has to stay alive as long as
    // the store may still call it.
    store.set_change_listener([this](const std::vector<Json>& changes) {
      std::lock_guard lock(mutex);
      calls.push_back(changes);
      changed.notify_all();
    });
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    // The condition is tested before the first sleep, so calls that came in earlier count too. n
    // is the total since the start, not the number of new calls, and after 5s without it the
    // answer is false.
    return changed.wait_for(lock, 5s, [&] { return calls.size() >= n; });
  }
  // Hands out a copy, since a later call may make the vector move its entries. An index that has
  // not been recorded yet throws.
  std::vector<Json> at(std::size_t i) {
    std::lock_guard lock(mutex);
    return calls.at(i);
  }
};

// Calls the handler on the test's own thread, without a connection, so the recorded calls can be
// read here without taking the lock.
class CloudEventsHandle : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = db::Db::open(dir_ / "q.db").value();
    store_ = std::make_unique<cloud_store::CloudStore>(db_);
    heard_.listen(*store_);
  }
  testing::TempDir dir_;
  std::shared_ptr<db::Db> db_;
  std::unique_ptr<cloud_store::CloudStore> store_;
  Heard heard_;
  cloud_events::CloudEvents events_;
};

// Walks one cursor through each kind of event in turn; every step builds on the revision left by
// the one before.
TEST_F(CloudEventsHandle, EventsMoveTheCursorAndReachTheListener) {
  log::Capture log;
  events_.handle(*store_, "hello", event_json(R"({"revision": 41})"));
  EXPECT_EQ(events_.cursor(), 41);
  // A hello gives the cursor a value only while it has none. Jumping from 41 to 50 here would pass
  // over the changes in between.
  events_.handle(*store_, "hello", event_json(R"({"revision": 50})"));
  EXPECT_EQ(events_.cursor(), 41);
  EXPECT_EQ(heard_.size(), 0u);

  // A change counts as this desktop's own when the part after the slash is its instance id. Such a
  // change moves the cursor but is neither logged nor handed on.
  const std::string mine = "person/" + cloud_configs::instance_id();
  Json own = event_json(R"({"revision": 42, "changes": [{"kind": "agent", "item_id": "a"}]})");
  own["changes"][0]["changed_by"] = mine;
  events_.handle(*store_, "changes", own);
  EXPECT_EQ(events_.cursor(), 42);
  EXPECT_EQ(heard_.size(), 0u);
  EXPECT_TRUE(log.named("cloud_items_changed_elsewhere").empty());

  // Of the three entries two are handed on: the 7 is no object and is left out, and the entry
  // without changed_by counts as a change from elsewhere.
  Json theirs = event_json(R"({"revision": 43, "changes": [{"kind": "agent", "item_id": "b"}, 7, {"item_id": "c"}]})");
  theirs["changes"][0]["changed_by"] = cloud_configs::instance_id();  // without the "/": someone else
  events_.handle(*store_, "changes", theirs);
  ASSERT_EQ(heard_.size(), 1u);
  EXPECT_EQ(heard_.calls[0].size(), 2u);
  EXPECT_EQ(log.named("cloud_items_changed_elsewhere").at(0).field("changes"), "2");

  // A reset without a revision leaves the cursor at 43 and tells the listener with an empty list.
  // One with a revision sets the cursor even backwards, from 43 to 7.
  events_.handle(*store_, "reset", Json::object());
  EXPECT_EQ(events_.cursor(), 43);
  ASSERT_EQ(heard_.size(), 2u);
  EXPECT_TRUE(heard_.calls[1].empty());
  events_.handle(*store_, "reset", event_json(R"({"revision": 7})"));
  EXPECT_EQ(events_.cursor(), 7);

  // Passing true forgets the cursor, so the next hello may set it again.
  events_.kick(true);
  EXPECT_EQ(events_.cursor(), std::nullopt);
  events_.handle(*store_, "hello", event_json(R"({"revision": 9})"));
  EXPECT_EQ(events_.cursor(), 9);
}

TEST_F(CloudEventsHandle, HelloAfterAFailedFetchTellsTheListener) {
  auto failing = std::make_shared<cloud_configs::CloudClient>();
  // Just this one call is filled in, so the test may ask the store for lists and nothing else.
  failing->list_items = []() -> asio::awaitable<cloud_configs::CloudResult<std::vector<Json>>> {
    co_return std::unexpected(CloudError::failure(CloudErrorCode::unreachable, "Could not reach Quorvia Cloud."));
  };
  store_->set_client(failing);
  (void)runtime::block_on(store_->items("agent"));
  // The stored error is what makes the hello below count as news; with no error before it, a hello
  // leaves the listener alone.
  ASSERT_TRUE(store_->last_error());
  log::Capture log;
  events_.handle(*store_, "hello", event_json(R"({"revision": 1})"));
  EXPECT_EQ(log.named("cloud_reachable_again").size(), 1u);
  EXPECT_EQ(heard_.size(), 1u);
}

// The loop against the fake cloud, with a backend signed in.
class CloudEventsStream : public ::testing::Test {
 protected:
  void SetUp() override {
    // Listens before the loop starts, so that no event can arrive unrecorded. The short backoffs
    // keep reconnections well within the 5s waits, and the wait for an open stream makes sure that
    // a test's first change has someone to go to.
    heard_.listen(desktop_.state()->cloud_store);
    cloud_events::Limits limits;
    limits.first_backoff = 20ms;
    limits.max_backoff = 40ms;
    limits.healthy_after = 0ms;
    limits.max_line = kMaxLine;
    api::cloud::start_events(desktop_.state(), limits);
    ASSERT_TRUE(cloud_.wait_for_streams(1, 5s));
  }
  std::vector<testing::CloudRequest> stream_requests() {
    std::vector<testing::CloudRequest> out;
    for (auto& r : cloud_.requests()) {
      if (r.path == "/api/v1/configs/events") out.push_back(std::move(r));
    }
    return out;
  }
  // Counts from the beginning and includes the connection made in SetUp, so waiting for 2 means
  // waiting for one reconnection.
  bool wait_for_stream_requests(std::size_t n) {
    return cloud_.wait_until([&](testing::CloudData&) { return stream_requests().size() >= n; }, 5s);
  }
  cloud_events::CloudEvents& events() { return desktop_.state()->cloud_events; }
  // Sends "reset" with `revision` and `pad` bytes of padding to the open streams.
  void send_reset(std::int64_t revision, std::size_t pad) {
    Json data = Json::object();
    data["revision"] = revision;
    data["pad"] = std::string(pad, 'x');
    cloud_.with([&](testing::CloudData& cloud) { cloud.broadcast("reset", data); });
  }

  static constexpr std::size_t kMaxLine = 64 * 1024;
  testing::FakeCloud cloud_;
  // Outlives the desktop, whose event stream may still call the listener while it shuts down.
  Heard heard_;
  testing::SignedInApp desktop_{cloud_};
};

Json task(std::string_view id) {
  Json item = Json::object();
  item["kind"] = "task";
  item["item_id"] = id;
  item["name"] = "Task " + std::string(id);
  item["data"] = Json::object();
  return item;
}

TEST_F(CloudEventsStream, ChangesElsewhereArriveAndReconnectionsResume) {
  const auto first = stream_requests();
  ASSERT_EQ(first.size(), 1u);
  // With no cursor yet there is nothing to resume from, so the parameter is left out altogether.
  EXPECT_FALSE(first[0].query_param("since"));
  EXPECT_EQ(first[0].headers.get("Accept"), std::optional<std::string_view>("text/event-stream"));
  EXPECT_EQ(first[0].client_id(), cloud_configs::instance_id());

  (void)cloud_.put_item_as("other-desktop", task("t1"));
  ASSERT_TRUE(heard_.wait_for(1));
  EXPECT_EQ(heard_.at(0).at(0)["item_id"], "t1");

  // A change this desktop made is not handed on; the next change from elsewhere is.
  auto own = runtime::block_on(desktop_.state()->cloud_store.put("task", "t2", "Mine", Json::object(), std::nullopt));
  ASSERT_TRUE(own.has_value());
  (void)cloud_.put_item_as("other-desktop", task("t3"));
  ASSERT_TRUE(heard_.wait_for(2));
  EXPECT_EQ(heard_.at(1).at(0)["item_id"], "t3");
  // The three writes took revisions 1, 2 and 3. The cursor counts the own write as well, or a
  // reconnection would ask for it again.
  EXPECT_EQ(events().cursor(), 3);

  // A cut connection is opened again from where it was.
  cloud_.drop_streams();
  ASSERT_TRUE(wait_for_stream_requests(2));
  EXPECT_EQ(stream_requests().at(1).query_param("since"), std::optional<std::string>("3"));
}

TEST_F(CloudEventsStream, RefusedConnectionsAreLoggedAndTriedAgain) {
  log::Capture log;
  // The fault is set before the stream ends, as the loop could otherwise reconnect before it
  // applies. The three requests are the first connection, the refused one and the one that
  // succeeds.
  cloud_.fail({.path_prefix = "/api/v1/configs/events", .status = 503});
  cloud_.end_streams();
  ASSERT_TRUE(wait_for_stream_requests(3));
  ASSERT_TRUE(cloud_.wait_for_streams(1, 5s));
  ASSERT_EQ(log.named("cloud_events_refused").size(), 1u);
  EXPECT_EQ(log.named("cloud_events_refused")[0].field("status"), "503");
}

TEST_F(CloudEventsStream, SigningOutEndsTheStreamAtOnce) {
  (void)cloud_.put_item_as("other-desktop", task("t1"));
  ASSERT_TRUE(heard_.wait_for(1));
  // Makes sure there is a cursor to lose. The check can follow the wait directly if the cursor
  // moves before the listener is called.
  ASSERT_EQ(events().cursor(), 1);

  desktop_.sign_out();
  EXPECT_EQ(events().cursor(), std::nullopt);
  // Nothing of the old account arrives any more, and no new connection is made without a token.
  (void)cloud_.put_item_as("other-desktop", task("t2"));
  EXPECT_EQ(events().cursor(), std::nullopt);
  EXPECT_EQ(heard_.size(), 1u);
  EXPECT_EQ(stream_requests().size(), 1u);
}

TEST_F(CloudEventsStream, AResetEndsTheOpenConnection) {
  // A second reader next to the fixture's loop, on the same store. It makes a single connection
  // through stream_once, so the outcome can be read from the future; with two streams open, one
  // change reaches the listener twice.
  cloud_events::CloudEvents events;
  cloud_events::Deps deps;
  deps.client = desktop_.state()->client;
  deps.base = cloud_.url();
  deps.store = &desktop_.state()->cloud_store;
  auto connection = asio::co_spawn(runtime::io(), events.stream_once(deps, cloud_.token()), asio::use_future);
  ASSERT_TRUE(cloud_.wait_for_streams(2, 5s));
  (void)cloud_.put_item_as("other-desktop", task("t1"));
  ASSERT_TRUE(heard_.wait_for(2));  // both connections heard it
  EXPECT_EQ(events.cursor(), 1);
  events.kick(true);
  ASSERT_EQ(connection.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(connection.get(), cloud_events::Outcome::reset);
  EXPECT_EQ(events.cursor(), std::nullopt);
}

TEST_F(CloudEventsStream, TheBoundHoldsForEachEventNotForTheConnection) {
  log::Capture log;
  // Twenty events of half the bound: ten times the bound over one connection.
  for (int i = 1; i <= 20; ++i) send_reset(i, kMaxLine / 2);
  ASSERT_TRUE(heard_.wait_for(20));
  EXPECT_EQ(events().cursor(), 20);
  EXPECT_EQ(stream_requests().size(), 1u);
  EXPECT_EQ(cloud_.open_streams(), 1u);

  // One event past the bound ends the connection unread, with a sentence, and the next one resumes.
  send_reset(21, kMaxLine);
  ASSERT_TRUE(wait_for_stream_requests(2));
  // The cursor stayed at 20, as the event with revision 21 was not handled, so the reconnection
  // asks for everything after 20.
  EXPECT_EQ(stream_requests().at(1).query_param("since"), std::optional<std::string>("20"));
  const auto ended = log.named("cloud_event_too_long");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].field("error"),
            "An event from the cloud has a line longer than 65536 bytes; the connection was ended and will be "
            "opened again.");
}

TEST_F(CloudEventsStream, AnotherPersonSigningInStartsAfresh) {
  (void)cloud_.put_item_as("other-desktop", task("t1"));
  ASSERT_TRUE(heard_.wait_for(1));
  desktop_.sign_in("person-2");
  ASSERT_TRUE(wait_for_stream_requests(2));
  // The cursor of 1 belongs to the first person's items and would mean nothing for the second, so
  // signing in as someone else drops it.
  EXPECT_FALSE(stream_requests().at(1).query_param("since"));
}

}  // namespace
}  // namespace quorvia
