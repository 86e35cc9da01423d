/*
 * Drives the relay's polling loop against a fake cloud that answers each poll from a script. Each
 * test queues answers or faults, starts the relay with the fixture's Deps, and then waits on what
 * the cloud has received or on what the fixture's callbacks have noted. Those callbacks run while
 * the test is waiting, so the notes share one lock. Pauses are recorded at the length the relay
 * asked for but last a few milliseconds, which lets the tests check minutes without waiting for
 * them. A test scripts an answer before the poll that should get it, or while that poll is held
 * open.
 */
#include "backend/mcp/mcp_relay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "backend/cloud/cloud_configs.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/core/settings.hpp"
#include "backend/net/http.hpp"
#include "tests/peers/fake_cloud.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/waits.hpp"

namespace quorvia::mcp_relay {
namespace {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

// The relay against the fake cloud, with a tool runner that notes its calls and pauses the test shrinks
// (and notes, to compare with what the relay asked for).
class McpRelayTest : public testing::DbFixture {
 protected:
  struct Paused {
    Pause why;
    // The length the relay asked for, not the shortened one it was given.
    Duration length;
  };

  ~McpRelayTest() override {
    // The loop borrows this fixture: wait until it has really ended.
    auto loop = relay_->stop();
    // A destructor's body runs before the members are destroyed, so the callbacks from deps(),
    // which hold `this`, still find the notes and the fake cloud intact.
    runtime::block_on(loop.ended());
  }

  // A failed ASSERT here ends only this helper; the test that called it goes on, already marked as
  // failed.
  void set_enabled(bool on) { ASSERT_TRUE(settings::set_field(*db_, "mcp_relay_enabled", on)); }

  Deps deps() {
    Deps d;
    d.cloud_url = cloud_.url();
    d.http = client_;
    // Looks at signed_in_ on every call, so a test can sign out while the relay is running.
    d.token = [this]() -> asio::awaitable<cloud_configs::TokenResult> {
      if (!signed_in_.load()) {
        co_return std::unexpected(cloud_configs::unavailable(CloudErrorCode::signed_out, "Signed out."));
      }
      co_return cloud_.token();
    };
    d.db = db_;
    d.offer = []() -> asio::awaitable<Offer> {
      co_return Offer{Json{{"tools", Json::array()}}, Json{{"quorvia", {{"tools", Json::array()}}}}};
    };
    // Stands in for the tool runner. The name picks the behaviour: "slow" waits for release_,
    // "failing" reports an error, and other names finish at once.
    d.call = [this](std::optional<std::string> agent, std::string tool, Json arguments) -> asio::awaitable<CallResult> {
      notes_.note([&] {
        // The order of these keys matters: the announcing test compares the dumped text.
        calls_.push_back({{"agent", agent ? Json(*agent) : Json()}, {"tool", tool}, {"arguments", arguments}});
        // The increment comes first, so the call counts itself: a lone call gives 1, and two
        // overlapping calls would give 2.
        max_running_ = std::max(max_running_, ++now_running_);
      });
      if (tool == "slow") co_await release_.wait_for(std::chrono::hours(1));
      notes_.note([&] { --now_running_; });
      co_return CallResult{Json::array({{{"type", "text"}, {"text", "ran " + tool}}}), tool == "failing"};
    };
    d.called = [this](const std::string& tool, bool is_error, std::chrono::steady_clock::time_point) {
      notes_.note([&] { counted_.push_back(tool + (is_error ? " (error)" : "")); });
    };
    // Called before the relay waits, so a noted pause may not have begun yet.
    d.pace = [this](Pause why, Duration length) {
      notes_.note([&] { paused_.push_back({why, length}); });
      return real_pauses_ ? length : Duration(5ms);
    };
    return d;
  }

  // With the notes' lock held (inside `wait_until`).
  std::size_t count(Pause why) const {
    return static_cast<std::size_t>(
        std::count_if(paused_.begin(), paused_.end(), [&](const Paused& p) { return p.why == why; }));
  }
  // Takes the notes' lock itself, so call it without holding that lock; inside a `wait_until`
  // predicate, use count() instead. The copy stays valid while the loop adds more.
  std::vector<Paused> paused(Pause why) {
    std::lock_guard lock(notes_.mutex());
    std::vector<Paused> out;
    for (const auto& p : paused_) {
      if (p.why == why) out.push_back(p);
    }
    return out;
  }
  // Matches the whole path as it was sent, so an escaped id such as "c%2F1" has to be asked for in
  // its escaped form.
  std::vector<testing::CloudRequest> requests_to(std::string_view path) const {
    std::vector<testing::CloudRequest> out;
    for (auto& r : cloud_.requests()) {
      if (r.path == path) out.push_back(std::move(r));
    }
    return out;
  }
  bool wait_until_cloud(const std::function<bool()>& pred) { return cloud_.wait_for(pred, testing::kWaitLimit); }
  // Counts polls since the fixture was made, not since the last wait. Seeing poll n also shows
  // that the relay has finished with answer n-1, which the tests use to know that a scripted
  // answer was taken in.
  bool wait_for_polls(std::size_t n) {
    return wait_until_cloud([&] { return requests_to("/api/v1/relay/poll").size() >= n; });
  }

  testing::FakeCloud cloud_;
  std::shared_ptr<http::Client> client_ = *http::Client::create();
  std::shared_ptr<McpRelay> relay_ = std::make_shared<McpRelay>();
  runtime::Notify release_;
  std::atomic<bool> signed_in_{true};
  // A plain bool that the loop reads, so set it before start().
  bool real_pauses_ = false;

  testing::Notes notes_;  // guards what follows
  std::vector<Json> calls_;
  std::vector<std::string> counted_;
  std::vector<Paused> paused_;
  int now_running_ = 0;
  int max_running_ = 0;
};

TEST_F(McpRelayTest, StaysAwayFromTheCloudWhileOff) {
  set_enabled(false);
  relay_->start(deps());
  // Three pauses give the loop several rounds in which a stray request would have shown up.
  ASSERT_TRUE(notes_.wait_until([&] { return paused_.size() >= 3; }));
  for (const auto& p : paused(Pause::idle)) EXPECT_EQ(p.length, Duration(60s));
  EXPECT_EQ(cloud_.request_count(), 0U);
  EXPECT_FALSE(relay_->joined());
}

TEST_F(McpRelayTest, AnnouncesThisComputerRunsTheCallsAndPostsTheirResults) {
  set_enabled(true);
  // Two of the five calls are fit to run. A null id, an empty tool and a tool that is not a string
  // are each dropped without a result. The number 7 serves as an id, arguments that are not an
  // object become {}, and an empty agent becomes null.
  cloud_.script_relay_poll(Json::parse(R"({"calls": [
      {"id": "c/1", "tool": "browser_snapshot", "arguments": {"a": 1}, "agent": "sales"},
      {"id": 7, "tool": "failing", "arguments": [1], "agent": ""},
      {"id": null, "tool": "skipped"},
      {"id": "c4", "tool": ""},
      {"id": "c5", "tool": 5}
    ], "cancelled": [], "other": true})"));
  relay_->start(deps());
  ASSERT_TRUE(wait_until_cloud([&] { return cloud_.relay_results().size() >= 2; }));
  // A spacing pause would be noted before the second poll goes out, so this wait has to come
  // before the check at the end that there was none.
  ASSERT_TRUE(wait_for_polls(2));
  EXPECT_TRUE(relay_->joined());

  const auto poll = requests_to("/api/v1/relay/poll").front();
  EXPECT_EQ(poll.headers.get("Authorization"), "Bearer token-1");
  EXPECT_EQ(poll.client_id(), cloud_configs::instance_id());
  EXPECT_EQ(poll.body, R"({"instance_id":")" + cloud_configs::instance_id() +
                           R"(","app_version":"1.0.0","catalog":{"tools":[]},"agents":{"quorvia":{"tools":[]}}})");

  {
    std::lock_guard lock(notes_.mutex());
    ASSERT_EQ(calls_.size(), 2U);
    // The calls of one answer run one at a time, in no promised order.
    std::vector<std::string> calls = {json::dump(calls_[0]), json::dump(calls_[1])};
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{R"({"agent":"sales","tool":"browser_snapshot","arguments":{"a":1}})",
                                               R"({"agent":null,"tool":"failing","arguments":{}})"}));
    std::vector<std::string> counted = counted_;
    std::sort(counted.begin(), counted.end());
    EXPECT_EQ(counted, (std::vector<std::string>{"browser_snapshot", "failing (error)"}));
  }
  // The slash in "c/1" is escaped; left bare, it would split the id into two segments.
  const auto results = requests_to("/api/v1/relay/calls/c%2F1/result");
  ASSERT_EQ(results.size(), 1U) << "the id is one path segment";
  EXPECT_EQ(results[0].body, R"({"instance_id":")" + cloud_configs::instance_id() +
                                 R"(","content":[{"type":"text","text":"ran browser_snapshot"}],"is_error":false})");
  ASSERT_EQ(requests_to("/api/v1/relay/calls/7/result").size(), 1U);
  EXPECT_EQ(requests_to("/api/v1/relay/calls/7/result")[0].json()->at("is_error"), true);
  EXPECT_TRUE(paused(Pause::spacing).empty()) << "a poll that brought calls is followed at once";
}

TEST_F(McpRelayTest, RunsCallsOneAtATimeAndARepeatedIdOnce) {
  set_enabled(true);
  cloud_.script_relay_poll({{"calls", {{{"id", "a"}, {"tool", "slow"}}}}});
  cloud_.script_relay_poll({{"calls", {{{"id", "a"}, {"tool", "slow"}}, {{"id", "b"}, {"tool", "fast"}}}}});
  relay_->start(deps());
  // The third poll shows that the second answer, with the repeated "a" and the new "b", has been
  // taken in. That one call has started is then the proof: "a" is held by release_, its repeat is
  // ignored and "b" is queued.
  ASSERT_TRUE(wait_for_polls(3));
  ASSERT_TRUE(notes_.wait_until([&] { return calls_.size() == 1; }));
  // Lists accepted calls, including "b", which is still waiting for its turn.
  EXPECT_EQ(relay_->running(), (std::vector<std::string>{"a", "b"}));

  release_.notify();
  ASSERT_TRUE(wait_until_cloud([&] { return cloud_.relay_results().size() >= 2; }));
  {
    std::lock_guard lock(notes_.mutex());
    ASSERT_EQ(calls_.size(), 2U);
    EXPECT_EQ(calls_[0]["tool"], "slow");
    EXPECT_EQ(calls_[1]["tool"], "fast");
    EXPECT_EQ(max_running_, 1);
  }

  // A cancellation of a finished call changes nothing.
  cloud_.script_relay_poll({{"cancelled", {"a"}}});
  // The cancellation answers the third poll, so the fourth shows that it has been handled.
  ASSERT_TRUE(wait_for_polls(4));
  EXPECT_EQ(cloud_.relay_results().size(), 2U);
}

TEST_F(McpRelayTest, ACancelledCallIsStoppedAndNeverAnswered) {
  set_enabled(true);
  cloud_.script_relay_poll({{"calls", {{{"id", "a"}, {"tool", "slow"}}}}});
  relay_->start(deps());
  // The call must have begun before the cancellation is scripted, so that a running call is
  // stopped and not a queued one.
  ASSERT_TRUE(notes_.wait_until([&] { return calls_.size() == 1; }));
  cloud_.script_relay_poll({{"cancelled", {"a", "unknown"}}, {"calls", {{{"id", "b"}, {"tool", "fast"}}}}});
  // release_ is never notified here, so "b" can run only if cancelling "a" really ended its wait.
  // The unknown id beside it must do no harm.
  ASSERT_TRUE(wait_until_cloud([&] { return cloud_.relay_results().size() >= 1; }));
  const auto running = relay_->running();
  EXPECT_EQ(std::count(running.begin(), running.end(), "a"), 0);
  ASSERT_TRUE(wait_for_polls(3));
  const auto results = cloud_.relay_results();
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0]["id"], "b") << "the next call ran once the stopped one gave up the call lock";
}

// Calls post_result directly and never starts the loop, so the pauses noted are its own.
TEST_F(McpRelayTest, PostsAResultUpToThreeTimes) {
  struct Case {
    std::string name;
    std::vector<std::uint16_t> statuses;  // injected answers before the normal 200
    bool signed_in;
    std::size_t posts;
    // The pause doubles from one second and also follows the last failed try: three failures give
    // 1s, 2s and 4s, though no fourth post comes.
    std::vector<Duration> pauses;
  };
  const Case cases[] = {
      {"accepted", {}, true, 1, {}},
      {"two 503s", {503, 503}, true, 3, {1s, 2s}},
      {"three 500s: lost", {500, 502, 503}, true, 3, {1s, 2s, 4s}},
      {"a 4xx is not retried", {404}, true, 1, {}},
      {"signed out", {}, false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto status : c.statuses) cloud_.fail({.path_prefix = "/api/v1/relay/calls/", .status = status});
    signed_in_ = c.signed_in;
    // The cases share one id and the cloud keeps its requests, so each case counts from where the
    // last one ended.
    const auto before = requests_to("/api/v1/relay/calls/c1/result").size();
    {
      std::lock_guard lock(notes_.mutex());
      paused_.clear();
    }
    runtime::block_on(post_result(deps(), "c1", Json::array(), false));
    EXPECT_EQ(requests_to("/api/v1/relay/calls/c1/result").size() - before, c.posts);
    std::vector<Duration> pauses;
    for (const auto& p : paused(Pause::result_retry)) pauses.push_back(p.length);
    EXPECT_EQ(pauses, c.pauses);
    // Keeps an injected fault that was not used up from reaching the next case.
    cloud_.clear_faults();
  }
}

TEST_F(McpRelayTest, RestsAMinuteAfterARefusalAndBacksOffAfterErrors) {
  set_enabled(true);
  cloud_.fail({.path_prefix = "/api/v1/relay/poll", .status = 401});
  // Faults are used in the order added: poll 1 gets the 401, polls 2 and 3 the 500s, and poll 4 a
  // normal answer.
  cloud_.fail({.path_prefix = "/api/v1/relay/poll", .status = 500, .times = 2});
  relay_->start(deps());
  ASSERT_TRUE(wait_for_polls(4));
  ASSERT_TRUE(notes_.wait_until([&] { return paused_.size() >= 3; }));
  // Held to the end of the test because paused_ is read directly; it is released before the
  // fixture's destructor stops the loop.
  std::lock_guard lock(notes_.mutex());
  EXPECT_EQ(paused_[0].why, Pause::refused);
  EXPECT_EQ(paused_[0].length, Duration(60s));
  EXPECT_EQ(paused_[1].why, Pause::backoff);
  // A range, since the length is not fixed: the first backoff lies from 500ms up to 1s, and the
  // second doubles both ends.
  EXPECT_GE(paused_[1].length, Duration(500ms));
  EXPECT_LT(paused_[1].length, Duration(1s));
  EXPECT_EQ(paused_[2].why, Pause::backoff);
  EXPECT_GE(paused_[2].length, Duration(1s));
  EXPECT_LT(paused_[2].length, Duration(2s));
}

TEST_F(McpRelayTest, SpacesEmptyPollsAndLeavesOnceWhenTurnedOff) {
  set_enabled(true);
  cloud_.script_relay_poll(Json::object());
  relay_->start(deps());
  ASSERT_TRUE(wait_for_polls(2));
  EXPECT_TRUE(relay_->joined());
  {
    auto spacing = paused(Pause::spacing);
    // Exactly one, because the second poll is still open and has brought no answer to pause after.
    ASSERT_EQ(spacing.size(), 1U) << "an empty answer at once is followed by a pause";
    EXPECT_LE(spacing[0].length, Duration(1s));
  }

  // Written before the wake, so that the woken loop finds the new value.
  set_enabled(false);
  relay_->wake();
  cloud_.script_relay_poll(Json::object());  // the poll in flight returns
  ASSERT_TRUE(wait_until_cloud([&] { return cloud_.relay_leaves() == 1; }));
  // Further idle rounds give a second leave the chance to appear before the count is checked
  // again.
  ASSERT_TRUE(notes_.wait_until([&] { return count(Pause::idle) >= 3; }));
  EXPECT_EQ(cloud_.relay_leaves(), 1U);
  EXPECT_FALSE(relay_->joined());
  EXPECT_EQ(requests_to("/api/v1/relay/leave")[0].body, R"({"instance_id":")" + cloud_configs::instance_id() + "\"}");
}

TEST_F(McpRelayTest, SigningOutLeavesTheRelayWithoutALeave) {
  set_enabled(true);
  cloud_.script_relay_poll(Json::object());
  relay_->start(deps());
  ASSERT_TRUE(wait_for_polls(2));
  EXPECT_TRUE(relay_->joined());
  signed_in_ = false;
  // Ends the open poll, so that the loop comes round to asking for a token and is told it is
  // signed out.
  cloud_.script_relay_poll(Json::object());
  ASSERT_TRUE(notes_.wait_until([&] { return count(Pause::idle) >= 2; }));
  EXPECT_FALSE(relay_->joined());
  EXPECT_EQ(cloud_.relay_leaves(), 0U);
}

TEST_F(McpRelayTest, AWakeEndsTheIdleMinute) {
  // With shortened pauses the loop would poll soon even if wake() did nothing. The test proves
  // something only while testing::kWaitLimit is shorter than the idle minute.
  real_pauses_ = true;
  set_enabled(false);
  relay_->start(deps());
  // The pause is noted just before the wait begins, so the wake may arrive first and must not be
  // lost.
  ASSERT_TRUE(notes_.wait_until([&] { return !paused_.empty(); }));
  set_enabled(true);
  relay_->wake();
  EXPECT_TRUE(wait_for_polls(1)) << "the poll starts without waiting out the minute";
}

}  // namespace
}  // namespace quorvia::mcp_relay
