/*
 * Runs the relay on the dependencies built from a signed-in app's state, against a fake cloud, and
 * checks what it answers, what it counts, how the account shows it and what wakes it. The fixture
 * swaps in its own pace function, which notes the reason for each pause and can shorten it, and
 * its own usage tracker. A test scripts a poll answer if it needs one, starts the relay, and turns
 * it on through the settings route. It then waits for cloud requests or noted events, which arrive
 * while the test itself is waiting.
 */
#include "backend/api/relay_deps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

#include "backend/api/account_hooks.hpp"
#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "tests/peers/fake_cloud.hpp"
#include "tests/peers/signed_in_app.hpp"
#include "tests/support/waits.hpp"

namespace quorvia::api::mcp {
namespace {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;
using mcp_relay::Pause;

// The relay of a signed-in desktop, wired to its state as App::open wires it, with its pauses noted.
class RelayOfTheAppTest : public ::testing::Test {
 protected:
  // The tracker is in place before any test starts the relay, so no tool call goes unnoted. Events
  // with other names are dropped.
  RelayOfTheAppTest() : desktop_(cloud_) {
    desktop_.state()->usage.set_tracker([this](std::string_view name, Json props) {
      if (name == "Tool Called") notes_.note([&] { tool_calls_.push_back(std::move(props)); });
    });
  }
  // The loop has to be over before the members go: its pace function and the tracker capture
  // `this` and write to the vectors, which are destroyed before `desktop_`.
  ~RelayOfTheAppTest() override {
    auto loop = desktop_.state()->mcp_relay->stop();
    runtime::block_on(loop.ended());
  }

  // `shrink`: pauses last 5 ms instead of what the relay asks for.
  void start(bool shrink) {
    auto deps = relay_deps(desktop_.state());
    deps.pace = [this, shrink](Pause why, Duration length) {
      notes_.note([&] { paused_.push_back(why); });
      return shrink ? Duration(5ms) : length;
    };
    desktop_.state()->mcp_relay->start(std::move(deps));
  }
  Reply request(std::string method, std::string target, std::string body = "") {
    return runtime::block_on(desktop_.app().request(std::move(method), std::move(target), std::move(body)));
  }
  // Takes no lock itself, so it belongs inside a predicate given to `notes_.wait_until`.
  std::size_t idle_pauses() const {
    return static_cast<std::size_t>(std::count(paused_.begin(), paused_.end(), Pause::idle));
  }
  // Waits for `pred`, looking again after each request the cloud gets.
  template <typename P>
  bool wait_until_cloud(P pred) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      // The count is read before `pred` runs. A request that arrives between the check and the
      // wait then already satisfies `seen + 1`, so the wait returns at once instead of missing it.
      const auto seen = cloud_.request_count();
      if (pred()) return true;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return pred();
      (void)cloud_.wait_for_requests(seen + 1, left);
    }
  }
  std::vector<testing::CloudRequest> polls() const {
    std::vector<testing::CloudRequest> out;
    for (auto& r : cloud_.requests()) {
      if (r.path == "/api/v1/relay/poll") out.push_back(std::move(r));
    }
    return out;
  }

  testing::FakeCloud cloud_;
  testing::SignedInApp desktop_;
  testing::Notes notes_;  // guards what follows
  std::vector<Pause> paused_;
  std::vector<Json> tool_calls_;  // the properties of each "Tool Called"
};

TEST_F(RelayOfTheAppTest, AnswersCallsAsThePersonsAgentsAndCountsThem) {
  // Both calls are meant to fail, each in its own way: n1 names an agent that does not exist, and
  // s1 names no agent but a tool that is not offered. Each must still get a result, marked as an
  // error.
  cloud_.script_relay_poll(Json::parse(R"({"calls": [
      {"id": "n1", "tool": "load_skill", "arguments": {"name": "x"}, "agent": "nobody"},
      {"id": "s1", "tool": "skill_run_script", "arguments": {}}
    ]})"));
  start(true);
  ASSERT_EQ(request("PUT", "/api/v1/config/system-settings", R"({"mcp_relay_enabled": true})").status, 200);
  ASSERT_TRUE(wait_until_cloud([&] { return cloud_.relay_results().size() >= 2; }));

  std::map<std::string, Json> by_id;  // the calls run one at a time, in no promised order
  for (const auto& r : cloud_.relay_results()) by_id[r["id"].get<std::string>()] = r["body"];
  EXPECT_EQ(json::dump(by_id["n1"]["content"]), R"([{"type":"text","text":"Quorvia Desktop has no agent @nobody."}])");
  EXPECT_EQ(by_id["n1"]["is_error"], true);
  EXPECT_EQ(json::dump(by_id["s1"]["content"]), R"([{"type":"text","text":"Unknown tool: 'skill_run_script'"}])");
  EXPECT_EQ(by_id["s1"]["is_error"], true);

  const auto poll = polls().front().json();
  ASSERT_TRUE(poll);
  EXPECT_TRUE((*poll)["catalog"].contains("tools"));
  EXPECT_TRUE((*poll)["agents"].contains("quorvia")) << poll->dump();

  // The events are waited for separately, as results reaching the cloud do not show that the
  // tracker has run. The lock is then taken for reading the vector directly.
  ASSERT_TRUE(notes_.wait_until([&] { return tool_calls_.size() >= 2; }));
  std::lock_guard lock(notes_.mutex());
  for (const auto& props : tool_calls_) {
    EXPECT_EQ(props["via"], "mcp");
    EXPECT_EQ(props["is_error"], true);
  }
}

TEST_F(RelayOfTheAppTest, TheAccountShowsTheRelayJoined) {
  cloud_.script_relay_poll(Json::object());
  start(true);
  EXPECT_EQ(json::parse(request("GET", "/api/v1/account").body)->at("mcp_connected"), false);
  ASSERT_EQ(request("PUT", "/api/v1/config/system-settings", R"({"mcp_relay_enabled": true})").status, 200);
  // One recorded poll shows only that a request was sent. A second one means the relay has dealt
  // with the answer to the first, so the account can show it as connected.
  ASSERT_TRUE(wait_until_cloud([&] { return polls().size() >= 2; }));
  EXPECT_EQ(json::parse(request("GET", "/api/v1/account").body)->at("mcp_connected"), true);
}

TEST_F(RelayOfTheAppTest, TheSettingsRouteAndTheKickHookWakeTheIdleRelay) {
  start(false);  // the idle minute is a real minute here
  // The relay is still switched off, so it goes idle. Waiting for that first makes sure the kick
  // has a pause to end.
  ASSERT_TRUE(notes_.wait_until([&] { return idle_pauses() >= 1; }));
  api::kick_hook(desktop_.state())();
  ASSERT_TRUE(notes_.wait_until([&] { return idle_pauses() >= 2; })) << "the kick ends the idle minute";

  ASSERT_EQ(request("PUT", "/api/v1/config/system-settings", R"({"mcp_relay_enabled": true})").status, 200);
  // The wait gives up after 10 seconds, well short of the idle minute, so a poll seen here cannot
  // come from the pause simply running out.
  EXPECT_TRUE(wait_until_cloud([&] { return !polls().empty(); })) << "turning the relay on polls at once";
}

}  // namespace
}  // namespace quorvia::api::mcp
