/*
 * Drives the local MCP server through a whole app opened on a temporary folder, and checks that it
 * starts, moves, stays put and stops as the stored settings change. Changes arrive in two ways:
 * through the settings route, after which the status already reflects them, or straight into the
 * database, which needs a sync by hand. The outcome is read back as addresses and an error text,
 * and in places over a raw connection to the port.
 */
#include "backend/mcp/mcp_local.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "backend/app/state.hpp"
#include "backend/common/runtime.hpp"
#include "backend/core/settings.hpp"
#include "tests/support/local_app.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia {
namespace {

using testing::free_port;
using testing::TempDir;
using tcp = asio::ip::tcp;

// Content-Length must equal the size of the body in bytes, 40 here, so a change to the JSON needs
// a new count.
constexpr std::string_view kPing =
    "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nAccept: application/json\r\n"
    "Content-Length: 40\r\n\r\n{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}";

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = testing::open_local_app(dir_);
    ASSERT_TRUE(app_);
  }
  // Runs even when the assertion in SetUp failed, hence the check for a null app_. It closes a
  // server that the test left running.
  void TearDown() override {
    if (app_) runtime::block_on(app_->state()->mcp_local.aclose());
  }
  // Saves settings through the page's route, as the settings screen does; answers its status.
  int save(const Json& changes) {
    return runtime::block_on(app_->request("PUT", "/api/v1/config/system-settings", json::dump(changes))).first;
  }
  Json status() {
    const auto [code, body] = runtime::block_on(app_->request("GET", "/api/v1/config/mcp-local", ""));
    EXPECT_EQ(code, 200);
    return Json::parse(body);
  }
  // The dumped texts are compared, so the order of the four members counts as well as their
  // values.
  static std::string doc(std::string_view url, std::string_view base, std::string_view local, std::string_view error) {
    return json::dump(Json{{"url", url}, {"base", base}, {"local", local}, {"error", error}});
  }
  TempDir dir_;
  std::shared_ptr<App> app_;
};

TEST_F(Lifecycle, FollowsTheSettingsAndKeepsARunningServerWhenNothingChanged) {
  EXPECT_EQ(json::dump(status()), doc("", "", "", ""));
  const std::uint16_t port = free_port();
  const std::string local = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(save(Json{{"mcp_local_enabled", true}, {"mcp_local_port", port}, {"mcp_local_auth", false}}), 200);
  EXPECT_EQ(json::dump(status()), doc(local + "/mcp", local, local, ""));

  testing::RawConnection kept(port);
  kept.write(kPing);
  ASSERT_EQ(kept.read().value().status, 200);
  ASSERT_EQ(save(Json{{"mcp_local_enabled", true}, {"mcp_local_port", port}}), 200);
  kept.write(kPing);  // the same connection still works: the server was not restarted
  ASSERT_EQ(kept.read().value().status, 200);

  // One value goes in and two change: the address gets https, lower case and no trailing slash,
  // then serves as base and, with /mcp added, as url. The local address still names the listener
  // on this machine.
  ASSERT_EQ(save(Json{{"mcp_local_forward", "MCP.example.com/"}}), 200);
  EXPECT_EQ(json::dump(status()), doc("https://mcp.example.com/mcp", "https://mcp.example.com", local, ""));

  const std::uint16_t next = free_port();
  ASSERT_EQ(save(Json{{"mcp_local_port", next}}), 200);
  // The old listener and its connections are gone (whoever may take the freed port next).
  EXPECT_FALSE(testing::listens_on(port));
  EXPECT_TRUE(testing::listens_on(next));
  EXPECT_TRUE(kept.closed_by_server());
  EXPECT_EQ(status()["local"], "http://127.0.0.1:" + std::to_string(next));

  ASSERT_EQ(save(Json{{"mcp_local_enabled", false}}), 200);
  EXPECT_EQ(json::dump(status()), doc("", "", "", ""));
  EXPECT_EQ(save(Json{{"mcp_local_forward", "localhost"}}), 422);
}

TEST_F(Lifecycle, AHeldPortIsReportedAndTriedAgain) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, and the acceptor holds it until held.reset(), so the
  // save below meets a port already in use.
  auto held = std::make_unique<tcp::acceptor>(io, tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
  const auto port = held->local_endpoint().port();
  const std::string message =
      "Port " + std::to_string(port) + " could not be opened — another program may be using it. Choose another port.";
  // The save answers 200 although the port cannot be opened; the failure shows only in the status,
  // as an error with the addresses left empty.
  ASSERT_EQ(save(Json{{"mcp_local_enabled", true}, {"mcp_local_port", port}}), 200);
  EXPECT_EQ(json::dump(status()), doc("", "", "", message));

  held.reset();
  runtime::block_on(app_->state()->mcp_local.sync(app_->state()));  // the same settings try again
  EXPECT_EQ(status()["error"], "");
  EXPECT_EQ(status()["local"], "http://127.0.0.1:" + std::to_string(port));

  // A stored port outside the range fails without binding; turning the server off clears the message.
  ASSERT_TRUE(settings::write(*app_->state()->db, Json{{"mcp_local_port", 70000}}));
  runtime::block_on(app_->state()->mcp_local.sync(app_->state()));
  // The number is reported as stored; cut down to 16 bits, 70000 would read 4464.
  EXPECT_EQ(status()["error"],
            "Port 70000 could not be opened — another program may be using it. Choose another port.");
  ASSERT_EQ(save(Json{{"mcp_local_enabled", false}}), 200);
  EXPECT_EQ(status()["error"], "");
}

TEST_F(Lifecycle, APortOfZeroShowsThePortBound) {
  ASSERT_TRUE(settings::write(*app_->state()->db, Json{{"mcp_local_enabled", true}, {"mcp_local_port", 0}}));
  runtime::block_on(app_->state()->mcp_local.sync(app_->state()));
  const std::string local = status()["local"];
  ASSERT_TRUE(local.starts_with("http://127.0.0.1:"));
  EXPECT_NE(local, "http://127.0.0.1:0");
  // The setting is still 0 while the bound port is not, so a sync that compared those two would
  // see a change and move the server.
  runtime::block_on(app_->state()->mcp_local.sync(app_->state()));
  EXPECT_EQ(status()["local"], local);  // the same setting of 0 keeps it
}

TEST(LifecycleShutdown, SignOutResetAndShutdownStopTheServer) {
  TempDir dir;
  auto app = testing::open_local_app(dir);
  ASSERT_TRUE(app);
  const auto state = app->state();
  ASSERT_TRUE(settings::write(*state->db, Json{{"mcp_local_enabled", true}, {"mcp_local_port", 0}}));
  runtime::block_on(state->mcp_local.sync(state));
  ASSERT_NE(state->mcp_local.status("").local, "");
  ASSERT_EQ(runtime::block_on(app->request("POST", "/api/v1/account/sign-out", "{}")).first, 200);
  EXPECT_EQ(state->mcp_local.status("").local, "");  // the wiped settings are the defaults: off

  // Sign-out wiped the settings, so both must be written again before the second start.
  ASSERT_TRUE(settings::write(*state->db, Json{{"mcp_local_enabled", true}, {"mcp_local_port", 0}}));
  runtime::block_on(state->mcp_local.sync(state));
  ASSERT_NE(state->mcp_local.status("").local, "");
  // The test does not turn the setting off this time, so the empty address has to come from the
  // shutdown itself.
  runtime::block_on(app->shutdown());
  EXPECT_EQ(state->mcp_local.status("").local, "");
}

}  // namespace
}  // namespace quorvia
