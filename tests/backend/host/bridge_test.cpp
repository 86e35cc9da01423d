/*
 * Runs the bridge between a browser extension and a desktop with both ends replaced by in-memory
 * ones. `Sent` collects what goes to the extension and `FakeConnection` holds the frames queued
 * for a desktop; the tests play the other side by passing replies to `on_message` and `on_reply`.
 * An operation runs to its end through `block_on`, or in the background through `started` so that
 * the test can answer it. Ids count up from 1, so the expected texts depend on the order of calls.
 */
#include "backend/host/bridge.hpp"

#include <gtest/gtest.h>

#include <future>

#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/host/native.hpp"
#include "tests/support/waits.hpp"

namespace quorvia::host {
namespace {

using namespace std::chrono_literals;

// The messages a bridge sent to the extension, shared with its tasks.
struct Sent {
  testing::Notes notes;
  std::vector<Json> messages;  // guarded by `notes`

  // The returned function keeps a pointer to this object, which must therefore stay in place and
  // outlive every use of it. Returning true reports each message as sent.
  ExtensionBridge::Send sender() {
    return [this](Json message) {
      notes.note([&] { messages.push_back(std::move(message)); });
      return true;
    };
  }
  // The first message sent, in order, for which `match` holds.
  std::optional<Json> wait(const std::function<bool(const Json&)>& match) {
    // A copy, since `messages` can grow or be cleared once the wait is over. It stays empty when
    // nothing matches in 10 seconds, so the wait's own result can be dropped.
    std::optional<Json> found;
    (void)notes.wait_until(
        [&] {
          for (const auto& m : messages) {
            if (match(m)) {
              found = m;
              return true;
            }
          }
          return false;
        },
        10s);
    return found;
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(notes.mutex());
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(json::dump(m));
    return out;
  }
};

// A desktop's outgoing queue as the channel sees it.
struct FakeConnection {
  std::shared_ptr<OutQueue> queue = std::make_shared<OutQueue>();
  OutSender sender = OutSender::sending_end(queue);
  // The next frame queued, within a few seconds.
  std::optional<Json> next_frame() {
    // Two layers can be empty: the outer one when the time runs out, the inner one when the queue
    // is closed and drained. Both come back as nullopt.
    auto next = runtime::block_on(runtime::with_timeout(queue->receive(), 5s));
    if (!next || !*next) return std::nullopt;
    return json::parse((*next)->text);
  }
  // The frames queued and not taken yet; nothing can be queued after.
  std::vector<std::string> frames() {
    std::vector<std::string> out;
    // Closing first lets the loop end: `receive` hands out what is left and then returns empty,
    // where an open queue would keep it waiting.
    queue->close();
    while (auto next = runtime::block_on(queue->receive())) out.push_back(next->text);
    return out;
  }
};

template <typename T>
auto started(asio::awaitable<T> op) {
  // An awaitable does nothing until it is spawned. This starts it while the test goes on, and the
  // future's `get` later waits for the result.
  return asio::co_spawn(runtime::io(), std::move(op), asio::use_future);
}

TEST(ExtensionBridge, RepliesCompleteTheirRequestsByIdText) {
  Sent sent;
  auto bridge = ExtensionBridge::create(sent.sender(), DesktopChannel::create({}));
  struct Case {
    Json reply;  // "id" is added
    std::string want;
  };
  // Only a boolean true counts as success, so "yes" is refused. A missing or null result becomes
  // an empty object, and an error that is missing or not a string gives way to the default text.
  const Case cases[] = {
      {{{"ok", true}, {"result", {{"tabs", 2}}}}, R"({"tabs":2})"},
      {{{"ok", true}}, "{}"},
      {{{"ok", true}, {"result", nullptr}}, "{}"},
      {{{"ok", "yes"}}, "error: The browser refused."},
      {{{"ok", false}}, "error: The browser refused."},
      {{{"ok", false}, {"error", 5}}, "error: The browser refused."},
      {{{"ok", false}, {"error", "no tab"}}, "error: no tab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto answer = started(bridge->request("browser_tabs", Json::object()));
    auto request = sent.wait([](const Json& m) { return m.contains("op"); });
    ASSERT_TRUE(request);
    Json reply = c.reply;
    reply["id"] = (*request)["id"];
    bridge->on_message(Json{{"id", "nobody"}, {"ok", true}});  // waited for by no request: dropped
    bridge->on_message(reply);
    auto got = answer.get();
    EXPECT_EQ(got ? json::dump(*got) : "error: " + got.error(), c.want);
    // Without the clearing, the next round would find the old request and answer an id that is
    // already done. The lock ends with the round, before the next wait needs it.
    std::lock_guard lock(sent.notes.mutex());
    sent.messages.clear();
  }
}

TEST(ExtensionBridge, RequestsFailByTimeSizeOrClosing) {
  Sent sent;
  auto bridge = ExtensionBridge::create(sent.sender(), DesktopChannel::create({}));
  auto late = bridge->request_within("browser_tabs", Json::object(), 50ms);
  auto timed_out = runtime::block_on(std::move(late));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "The browser did not answer in time.");
  bridge->on_message(Json{{"id", "1"}, {"ok", true}});  // too late: dropped

  // 2 << 20 is 2,097,152 characters, more than one message may hold. The request is refused unsent
  // but still uses up id 2.
  auto huge = runtime::block_on(bridge->request("browser_type", Json{{"text", std::string(2 << 20, 'x')}}));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), native::kTooLarge);

  auto waiting = started(bridge->request("browser_tabs", Json::object()));
  // The request must be out before the bridge closes, or the test would not show that `close` ends
  // a waiting request with its own text.
  ASSERT_TRUE(sent.wait([](const Json& m) { return m.value("id", "") == "3"; }));
  bridge->close("Chrome disconnected.");
  auto closed = waiting.get();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "Chrome disconnected.");
  // Ids count every request, the refused one too; nothing too large was sent.
  EXPECT_EQ(sent.texts(), (std::vector<std::string>{R"({"id":"1","op":"browser_tabs","args":{}})",
                                                    R"({"id":"3","op":"browser_tabs","args":{}})"}));
}

TEST(BrowserHandler, AnswersPingConfigureAndShutdownItself) {
  Sent sent;
  auto bridge = ExtensionBridge::create(sent.sender(), DesktopChannel::create({}));
  auto stopped = std::make_shared<std::promise<runtime::Clock::time_point>>();
  auto handler = browser_handler(bridge, [stopped] { stopped->set_value(runtime::Clock::now()); });
  auto dispatch = [&](std::string op, Json args) {
    auto got = runtime::block_on(handler->dispatch(std::move(op), std::move(args)));
    return got ? json::dump(*got) : "error: " + got.error();
  };
  EXPECT_EQ(dispatch("ping", Json::object()), "{}");
  EXPECT_EQ(dispatch("ping", Json("x")), "error: Arguments must be an object.");
  EXPECT_EQ(dispatch("browser_tabs", Json::array()), "error: Arguments must be an object.");
  EXPECT_EQ(dispatch("configure", Json::object()), "{}");
  EXPECT_EQ(dispatch("configure", Json{{"language", 5}}), "{}");
  // Three calls lead to two messages: the empty object and the language 5 together account for one
  // with an empty language, and this call adds the other, with the unknown `x` left out.
  EXPECT_EQ(dispatch("configure", Json{{"theme", "dark"}, {"x", 1}, {"language", "fr"}}), "{}");
  EXPECT_EQ(sent.texts(), (std::vector<std::string>{R"({"type":"settings","language":""})",
                                                    R"({"type":"settings","language":"fr","theme":"dark"})"}));

  // Taken before the call, so the gap covers the whole delay: the stop callback must not run
  // sooner than 300 ms after the request.
  const auto asked = runtime::Clock::now();
  EXPECT_EQ(dispatch("shutdown", Json::object()), "{}");
  auto when = stopped->get_future();
  ASSERT_EQ(when.wait_for(5s), std::future_status::ready);
  EXPECT_GE(when.get() - asked, 300ms);
}

TEST(BrowserHandler, StatusReadsTheLastState) {
  struct Case {
    std::string state;
    std::string extension;
  };
  // Missing, null and false give `paused` false, while 1 and even an empty string give true.
  // `pending` is kept when it is a whole number that fits 64 signed bits: -3 and
  // 9223372036854775807 pass, 2.5 and 9223372036854775808 become 0.
  const Case cases[] = {
      {"{}", R"({"version":null,"paused":false,"pending_approvals":0})"},
      {R"({"version":"1.2","paused":1,"pending":-3})", R"({"version":"1.2","paused":true,"pending_approvals":-3})"},
      {R"({"paused":false,"pending":2.5})", R"({"version":null,"paused":false,"pending_approvals":0})"},
      {R"({"paused":null,"pending":9223372036854775808})", R"({"version":null,"paused":false,"pending_approvals":0})"},
      {R"({"paused":"","pending":9223372036854775807})",
       R"({"version":null,"paused":true,"pending_approvals":9223372036854775807})"},
  };
  const auto started_at = runtime::Clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(json::dump(status_report(*json::parse(c.state), started_at, started_at + 2500ms)),
              R"({"type":"status","uptime":2,"extension":)" + c.extension + "}");
  }

  Sent sent;
  auto bridge = ExtensionBridge::create(sent.sender(), DesktopChannel::create({}));
  bridge->on_message(Json{{"type", "state"}, {"version", "1"}, {"paused", true}});
  bridge->on_message(Json{{"type", "state"}, {"pending", 2}});
  // A state message replaces the one before it as a whole: `version` and `paused` are gone, and
  // `type` is not kept.
  EXPECT_EQ(json::dump(bridge->state()), R"({"pending":2})");
}

TEST(ExtensionBridge, SidePanelCallsGoThroughTheDesktopChannel) {
  Sent sent;
  auto channel = DesktopChannel::create({});
  auto bridge = ExtensionBridge::create(sent.sender(), channel, 5s, 5s);
  auto result_of = [&](std::string id) {
    return sent.wait([id](const Json& m) { return m["type"] == "call_result" && m["id"] == id; });
  };
  // The panel's id comes back as text, 12 as "12", and a missing one as an empty string. Of these
  // three calls only the first takes a desktop id; the unknown operation and the array are refused
  // before that, so the next frame below has id 2.
  bridge->on_message(Json{{"type", "call"}, {"id", 12}, {"op", "list_tasks"}, {"args", Json::object()}});
  bridge->on_message(Json{{"type", "call"}, {"id", "f"}, {"op", "foo"}, {"args", Json::object()}});
  bridge->on_message(Json{{"type", "call"}, {"op", "list_tasks"}, {"args", Json::array()}});
  EXPECT_EQ(
      json::dump(*result_of("12")),
      R"({"type":"call_result","id":"12","ok":false,"error":"Quorvia is not connected to this browser. Open the Quorvia app."})");
  EXPECT_EQ(json::dump(*result_of("f")), R"({"type":"call_result","id":"f","ok":false,"error":"Unknown call 'foo'."})");
  EXPECT_EQ(json::dump(*result_of("")),
            R"({"type":"call_result","id":"","ok":false,"error":"Arguments must be an object."})");

  FakeConnection desktop;
  channel->attach(1, desktop.sender);
  bridge->on_message(Json{{"type", "call"}, {"id", "c"}, {"op", "chat_turn"}, {"args", Json::object()}});
  auto call = desktop.next_frame();
  ASSERT_TRUE(call);
  EXPECT_EQ(json::dump(*call), R"({"type":"call","id":"2","op":"chat_turn","args":{}})");  // "1" was refused
  bridge->on_message(Json{{"type", "cancel_call"}, {"id", "nothing"}});  // not running: nothing happens
  // The panel's id c is translated into the id 2 that the desktop knows, and the cancelled call
  // gets no result.
  bridge->on_message(Json{{"type", "cancel_call"}, {"id", "c"}});
  auto cancel = desktop.next_frame();
  ASSERT_TRUE(cancel);
  EXPECT_EQ(json::dump(*cancel), R"({"type":"cancel","id":"2"})");
  for (const auto& text : sent.texts()) EXPECT_EQ(text.find(R"("id":"c")"), std::string::npos) << text;

  bridge->on_message(Json{{"type", "call"}, {"id", "d"}, {"op", "chat_turn"}, {"args", Json::object()}});
  ASSERT_TRUE(desktop.next_frame());
  channel->on_reply(
      Json{{"type", "reply"}, {"id", "3"}, {"ok", true}, {"result", {{"text", std::string(400000, 'a')}}}});
  // The 400,000 characters go out in pieces whose index counts from 0, so index 2 is the last of
  // three.
  auto pieces = sent.wait([](const Json& m) { return m["type"] == "call_chunk" && m["index"] == 2; });
  ASSERT_TRUE(pieces);
  EXPECT_EQ((*pieces)["total"], 3);
}

TEST(DesktopChannel, CallsWaitForTheirReplyOnTheAttachedDesktop) {
  std::vector<bool> seen;
  // Records true for an attach and false for a detach that takes effect. The list is compared
  // without waiting, so the callback must have run before those calls return.
  auto channel = DesktopChannel::create([&seen](bool c) { seen.push_back(c); });
  auto refused = runtime::block_on(channel->call("list_tasks", Json::object(), 1s));
  EXPECT_EQ(refused.error(), kNotConnected);

  FakeConnection first;
  channel->attach(5, first.sender);
  // One at a time, so that each takes the next id; a number id in a reply matches its decimal text.
  auto replied = started(channel->call("list_tasks", Json{{"a", 1}}, 5s));
  EXPECT_EQ(json::dump(*first.next_frame()), R"({"type":"call","id":"2","op":"list_tasks","args":{"a":1}})");
  auto failed = started(channel->call("get_person", Json::object(), 5s));
  ASSERT_TRUE(first.next_frame());
  auto refusal = started(channel->call("list_topics", Json::object(), 5s));
  ASSERT_TRUE(first.next_frame());
  auto replaced = started(channel->call("list_agents", Json::object(), 5s));
  ASSERT_TRUE(first.next_frame());
  channel->on_reply(Json{{"type", "reply"}, {"id", 2}, {"ok", true}});
  channel->on_reply(Json{{"type", "reply"}, {"id", "2"}, {"ok", true}, {"result", 1}});  // a second reply: ignored
  channel->on_reply(Json{{"type", "reply"}, {"id", "3"}, {"ok", "true"}});
  channel->on_reply(Json{{"type", "reply"}, {"id", "4"}, {"ok", false}, {"error", "No such topic."}});
  EXPECT_EQ(json::dump(*replied.get()), "{}");
  EXPECT_EQ(failed.get().error(), "Quorvia refused.");
  EXPECT_EQ(refusal.get().error(), "No such topic.");

  FakeConnection second;
  // Attaching 6 while 5 is still attached ends the one unanswered call, list_agents, and reports a
  // second true with no false in between.
  channel->attach(6, second.sender);
  EXPECT_EQ(replaced.get().error(), kReplaced);
  channel->detach(5);  // the older connection: nothing changes
  EXPECT_TRUE(channel->connected());
  EXPECT_EQ(seen, (std::vector<bool>{true, true}));

  // Nothing answers, so this ends after 50 ms, but its frame stays in the queue. That is why two
  // frames are taken below: the second shows that the call to be closed is under way.
  auto timed_out = runtime::block_on(channel->call("track", Json::object(), 50ms));
  EXPECT_EQ(timed_out.error(), kDesktopTimedOut);
  auto closing = started(channel->call("track", Json::object(), 5s));
  ASSERT_TRUE(second.next_frame());
  ASSERT_TRUE(second.next_frame());
  channel->detach(6);
  EXPECT_EQ(closing.get().error(), kConnectionClosed);
  EXPECT_EQ(seen, (std::vector<bool>{true, true, false}));
  // Calls that ended by themselves (time-out, detach) send no cancel.
  EXPECT_TRUE(second.frames().empty());
}

}  // namespace
}  // namespace quorvia::host
