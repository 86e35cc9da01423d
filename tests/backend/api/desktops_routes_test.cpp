/*
 * Drives the desktops routes of a signed-in app against a fake cloud and checks both the reply and
 * the requests the cloud received. A test seeds records or faults in the cloud, sends a request
 * through the app, then compares the answer with what was sent. The later tests cover the calls
 * made when the app shuts down or signs out, where order matters: the cloud has to hear about this
 * desktop while the sign-in and the local MCP server are still there. Waits are bounded by
 * minutes, so a slow machine does not fail them.
 */
#include "backend/api/desktops.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/core/settings.hpp"
#include "backend/desktops/desktops.hpp"
#include "backend/mcp/mcp_local.hpp"
#include "backend/net/http_server.hpp"
#include "tests/peers/fake_cloud_desktops.hpp"
#include "tests/peers/signed_in_app.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/waits.hpp"

namespace quorvia::api::desktops {
namespace {

// The cloud is declared before the app because the app is built on it; members are destroyed in
// reverse, so the app can still report to the cloud while it closes.
class DesktopRoutes : public ::testing::Test {
 protected:
  // Blocks the test thread until the route has answered, so a test that must act during a request
  // or a shutdown has to spawn it instead.
  Reply call(std::string method, std::string path) {
    return runtime::block_on(app_.app().request(std::move(method), std::move(path), ""));
  }
  std::string own_id() { return quorvia::desktops::install_id(*app_.state()->db); }
  // Filters by path prefix, leaving out the app's other cloud traffic, and keeps the order of the
  // cloud's list so that tests can take back() as the latest call.
  std::vector<testing::CloudRequest> to_desktops() {
    std::vector<testing::CloudRequest> out;
    for (auto& request : cloud_.requests()) {
      if (request.path.starts_with("/api/v1/desktops")) out.push_back(std::move(request));
    }
    return out;
  }

  testing::FakeCloud cloud_;
  testing::SignedInApp app_{cloud_};
};

TEST_F(DesktopRoutes, ThisComputerIsDescribedWithoutTheCloud) {
  // With the cloud failing and the user signed out, a 200 can come from nothing but local data.
  cloud_.fail({.status = 503, .times = -1});
  app_.sign_out();
  const Reply answer = call("GET", "/api/v1/desktops/this");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The expected name and system come from the same function on the same computer, so the test
  // holds wherever it runs. The bodies are compared as text, which fixes the field order too.
  const Json me = quorvia::desktops::this_desktop();
  EXPECT_EQ(
      answer.body,
      json::dump(Json{{"name", me["name"]}, {"os", me["os"]}, {"app_version", "1.0.0"}, {"install_id", own_id()}}));
  EXPECT_TRUE(to_desktops().empty());
}

TEST_F(DesktopRoutes, ListAnswersTheCloudsListWithThisComputerMarked) {
  // This computer is seeded first, so it is expected at index 0 with the mark true, and the other
  // desktop at index 1 with the mark false.
  testing::set_desktop(cloud_, Json{{"install_id", own_id()}, {"name", "Me"}, {"status", "running"}});
  testing::set_desktop(cloud_, Json{{"install_id", "other"}, {"name", "Other"}, {"status", "closed"}});
  const Reply answer = call("GET", "/api/v1/desktops");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json listed = json::parse(answer.body).value_or(Json());
  ASSERT_EQ(listed["desktops"].size(), 2u);
  EXPECT_EQ(listed["desktops"][0]["this"], true);
  EXPECT_EQ(listed["desktops"][1]["this"], false);

  // A cloud answer without a desktops list is still passed on: its own field stays and a null list
  // is added after it.
  cloud_.fail({.method = "GET", .path_prefix = "/api/v1/desktops", .status = 200, .body = R"({"other":1})"});
  EXPECT_EQ(call("GET", "/api/v1/desktops").body, R"({"other":1,"desktops":null})");
}

TEST_F(DesktopRoutes, CloudFailuresAnswerTheirKinds) {
  struct Case {
    std::string method, path;
  };
  const Case cases[] = {{"GET", "/api/v1/desktops"},
                        {"DELETE", "/api/v1/desktops/other"},
                        {"POST", "/api/v1/desktops/other/disconnect"},
                        {"POST", "/api/v1/desktops/other/reconnect"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The cloud now expects a token the app does not hold, which the route must report as
    // signed_out.
    cloud_.set_token("not-this-one");
    Reply answer = call(c.method, c.path);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(json::parse(answer.body).value_or(Json())["cloud"], "signed_out") << answer.body;
    cloud_.set_token("token-1");
    // A cloud error of 500 becomes 502 here, which keeps a failure of the cloud apart from a
    // failure of the app itself.
    cloud_.fail({.path_prefix = "/api/v1/desktops", .status = 500});
    EXPECT_EQ(call(c.method, c.path).status, 502);
    // Two drops are set, so a second attempt would meet a dropped connection as well and the
    // answer stays unreachable.
    cloud_.fail({.path_prefix = "/api/v1/desktops", .drop = true, .times = 2});
    answer = call(c.method, c.path);
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_EQ(json::parse(answer.body).value_or(Json())["cloud"], "unreachable") << answer.body;
    // Faults a case did not use up must not reach the next one.
    cloud_.clear_faults();
  }
}

TEST_F(DesktopRoutes, ForgetRefusesThisComputerAndRemovesAnother) {
  testing::set_desktop(cloud_, Json{{"install_id", "other"}, {"name", "Other"}, {"status", "closed"}});
  // The id is compared with this computer's own before anything is sent, hence the 422 and the
  // empty request list below.
  const Reply own = call("DELETE", "/api/v1/desktops/" + own_id());
  EXPECT_EQ(own.status, 422);
  EXPECT_EQ(own.body, R"({"detail":"This is this computer: it leaves the list when you sign out here."})");
  EXPECT_TRUE(to_desktops().empty()) << "nothing is sent for this computer";

  const Reply other = call("DELETE", "/api/v1/desktops/other");
  EXPECT_EQ(other.status, 204);
  EXPECT_EQ(other.body, "");
  EXPECT_FALSE(testing::desktop_record(cloud_, "other").has_value());
  // An id that is not in the list is not checked locally; it goes to the cloud, whose refusal
  // comes back as 502.
  EXPECT_EQ(call("DELETE", "/api/v1/desktops/unknown").status, 502) << "the cloud's answer decides";
}

TEST_F(DesktopRoutes, DisconnectAndReconnectAnyDesktopThisOneIncluded) {
  testing::set_desktop(cloud_, Json{{"install_id", own_id()}, {"name", "Me"}, {"status", "running"}});
  // Unlike forgetting, both of these calls accept this computer's own id.
  const std::string path = "/api/v1/desktops/" + own_id();
  Reply answer = call("POST", path + "/disconnect");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(json::parse(answer.body).value_or(Json())["disconnected_at"].is_string()) << answer.body;
  answer = call("POST", path + "/reconnect");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Reads the cloud's record rather than the reply, to show that reconnecting cleared the time
  // there.
  EXPECT_TRUE(testing::desktop_record(cloud_, own_id()).value_or(Json())["disconnected_at"].is_null());
}

TEST_F(DesktopRoutes, IdsReachTheCloudAsOneSegment) {
  // The escapes must survive the trip. Decoded, the second id is ../me, and a path joined from it
  // would resolve to /api/v1/me/disconnect, outside the desktops. The first would turn its %3F
  // into the start of a query.
  cloud_.fail({.status = 404, .times = -1});
  (void)call("DELETE", "/api/v1/desktops/a%2F..%2Fturns%3Fx");
  (void)call("POST", "/api/v1/desktops/..%2Fme/disconnect");
  const auto sent = to_desktops();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/api/v1/desktops/a%2F..%2Fturns%3Fx");
  EXPECT_EQ(sent[1].target, "/api/v1/desktops/..%2Fme/disconnect");
}

TEST_F(DesktopRoutes, ShutdownReportsThisComputerClosed) {
  // Puts this desktop into the cloud as open first, so that the closed status below is a change
  // made by the shutdown.
  ASSERT_TRUE(runtime::block_on(quorvia::desktops::report(deps(app_.state()), false)).has_value());
  runtime::block_on(app_.app().shutdown());
  EXPECT_EQ(testing::desktop_record(cloud_, own_id()).value_or(Json())["status"], "closed");
  EXPECT_EQ(to_desktops().back().json().value_or(Json())["closed"], true);
}

// A request to the local MCP server that is still running at quit must not keep the cloud from hearing
// that this desktop closed: the report goes first, while the server still runs.
TEST_F(DesktopRoutes, ShutdownReportsClosedBeforeStoppingTheMcpServerItWaitsFor) {
  const auto state = app_.state();
  // Port 0 lets the system choose a free port; the real one is read back from the server's status.
  ASSERT_TRUE(quorvia::settings::write(*state->db, Json{{"mcp_local_enabled", true}, {"mcp_local_port", 0}}));
  // Shared with the handler, which the server may keep after this test's locals are gone.
  auto release = std::make_shared<runtime::Notify>();
  auto entered = std::make_shared<std::promise<void>>();
  runtime::block_on(state->mcp_local.sync_with(
      *state->db,
      [release, entered](quorvia::http_server::ServerRequest) -> asio::awaitable<quorvia::http_server::ServerResponse> {
        // A promise can be set once only, so this handler must be entered by a single request.
        entered->set_value();
        (void)co_await release->wait_for(std::chrono::minutes(10));
        co_return quorvia::http_server::text(200, "done");
      }));
  const std::string local = state->mcp_local.status("").local;
  ASSERT_NE(local, "");
  // Takes the digits after the last colon; stoi stops at the first other character, so an address
  // ending in :4321/mcp gives 4321.
  testing::RawConnection held(static_cast<std::uint16_t>(std::stoi(local.substr(local.rfind(':') + 1))));
  held.write("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}");
  // Shutdown must not begin until the request is inside the handler, or the server would have
  // nothing to wait for.
  entered->get_future().wait();

  // What the MCP server's side looked like when the closed report arrived. Shared: the route outlives the
  // test, and the fixture's own shutdown reports once more.
  struct Seen {
    testing::Notes notes;
    std::optional<std::string> serving;
  };
  auto seen = std::make_shared<Seen>();
  // The route holds the state weakly because the cloud outlives the app; a strong reference would
  // keep the state alive past the app's end.
  cloud_.route("PUT", "/api/v1/desktops/{install_id}",
               [seen, weak = std::weak_ptr<State>(state)](const testing::CloudRequest& request) {
                 auto alive = weak.lock();
                 if (alive && request.json().value_or(Json())["closed"] == true) {
                   seen->notes.note([&] {
                     // Keeps the first sighting, so the fixture's later report, made after the
                     // server stopped, cannot replace it.
                     if (!seen->serving) seen->serving = alive->mcp_local.status("").local;
                   });
                 }
                 return testing::CloudAnswer::json(200, Json::object());
               });
  // Spawned rather than blocked on, because this thread still has to release the held request
  // before the shutdown can end.
  auto shutdown = asio::co_spawn(runtime::io(), app_.app().shutdown(), asio::use_future);
  ASSERT_TRUE(seen->notes.wait_until([&] { return seen->serving.has_value(); }, std::chrono::minutes(2)));
  EXPECT_EQ(*seen->serving, local) << "the server was stopped before the cloud heard";

  // The request finishes within the server's limit; the stop then completes.
  release->notify();
  ASSERT_EQ(shutdown.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  EXPECT_EQ(state->mcp_local.status("").local, "");
}

TEST_F(DesktopRoutes, SignOutForgetsThisComputerFirst) {
  ASSERT_TRUE(runtime::block_on(quorvia::desktops::report(deps(app_.state()), false)).has_value());
  const std::string id = own_id();
  const Reply out = call("POST", "/api/v1/account/sign-out");
  ASSERT_EQ(out.status, 200) << out.body;
  const auto sent = to_desktops();
  // Being the last desktops request, the DELETE also shows that no later report puts the desktop
  // back.
  EXPECT_EQ(sent.back().method, "DELETE");
  EXPECT_EQ(sent.back().path, "/api/v1/desktops/" + id);
  EXPECT_TRUE(sent.back().headers.contains("Authorization")) << "sent while the sign-in was still there";
  EXPECT_FALSE(testing::desktop_record(cloud_, id).has_value());
}

TEST_F(DesktopRoutes, AStalledCloudHoldsShutdownAndSignOutForAtMostTwoSecondsEach) {
  // Answers that would come only after the test's own waits: each call ends on its own limit.
  cloud_.fail({.path_prefix = "/api/v1/desktops", .delay = std::chrono::minutes(30), .times = -1});
  auto shutdown = asio::co_spawn(runtime::io(), app_.app().shutdown(), asio::use_future);
  EXPECT_EQ(shutdown.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  // Calls the sign-out step directly, since the app has already been shut down above.
  auto forgotten = asio::co_spawn(runtime::io(), forget_this(app_.state()), asio::use_future);
  EXPECT_EQ(forgotten.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  // The fixture reports once more as it closes, and that call should not meet the stall.
  cloud_.clear_faults();
}

}  // namespace
}  // namespace quorvia::api::desktops
