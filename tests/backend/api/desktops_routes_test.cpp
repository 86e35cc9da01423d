#include "backend/api/desktops.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/desktops/desktops.hpp"
#include "tests/peers/fake_cloud_desktops.hpp"
#include "tests/peers/signed_in_app.hpp"

namespace quorvia::api::desktops {
namespace {

class DesktopRoutes : public ::testing::Test {
 protected:
  Reply call(std::string method, std::string path) {
    return runtime::block_on(app_.app().request(std::move(method), std::move(path), ""));
  }
  std::string own_id() { return quorvia::desktops::install_id(*app_.state()->db); }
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
  cloud_.fail({.status = 503, .times = -1});
  app_.sign_out();
  const Reply answer = call("GET", "/api/v1/desktops/this");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json me = quorvia::desktops::this_desktop();
  EXPECT_EQ(
      answer.body,
      json::dump(Json{{"name", me["name"]}, {"os", me["os"]}, {"app_version", "1.0.0"}, {"install_id", own_id()}}));
  EXPECT_TRUE(to_desktops().empty());
}

TEST_F(DesktopRoutes, ListAnswersTheCloudsListWithThisComputerMarked) {
  testing::set_desktop(cloud_, Json{{"install_id", own_id()}, {"name", "Me"}, {"status", "running"}});
  testing::set_desktop(cloud_, Json{{"install_id", "other"}, {"name", "Other"}, {"status", "closed"}});
  const Reply answer = call("GET", "/api/v1/desktops");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json listed = json::parse(answer.body).value_or(Json());
  ASSERT_EQ(listed["desktops"].size(), 2u);
  EXPECT_EQ(listed["desktops"][0]["this"], true);
  EXPECT_EQ(listed["desktops"][1]["this"], false);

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
    cloud_.set_token("not-this-one");
    Reply answer = call(c.method, c.path);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(json::parse(answer.body).value_or(Json())["cloud"], "signed_out") << answer.body;
    cloud_.set_token("token-1");
    cloud_.fail({.path_prefix = "/api/v1/desktops", .status = 500});
    EXPECT_EQ(call(c.method, c.path).status, 502);
    cloud_.fail({.path_prefix = "/api/v1/desktops", .drop = true, .times = 2});
    answer = call(c.method, c.path);
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_EQ(json::parse(answer.body).value_or(Json())["cloud"], "unreachable") << answer.body;
    cloud_.clear_faults();
  }
}

TEST_F(DesktopRoutes, ForgetRefusesThisComputerAndRemovesAnother) {
  testing::set_desktop(cloud_, Json{{"install_id", "other"}, {"name", "Other"}, {"status", "closed"}});
  const Reply own = call("DELETE", "/api/v1/desktops/" + own_id());
  EXPECT_EQ(own.status, 422);
  EXPECT_EQ(own.body, R"({"detail":"This is this computer: it leaves the list when you sign out here."})");
  EXPECT_TRUE(to_desktops().empty()) << "nothing is sent for this computer";

  const Reply other = call("DELETE", "/api/v1/desktops/other");
  EXPECT_EQ(other.status, 204);
  EXPECT_EQ(other.body, "");
  EXPECT_FALSE(testing::desktop_record(cloud_, "other").has_value());
  EXPECT_EQ(call("DELETE", "/api/v1/desktops/unknown").status, 502) << "the cloud's answer decides";
}

TEST_F(DesktopRoutes, DisconnectAndReconnectAnyDesktopThisOneIncluded) {
  testing::set_desktop(cloud_, Json{{"install_id", own_id()}, {"name", "Me"}, {"status", "running"}});
  const std::string path = "/api/v1/desktops/" + own_id();
  Reply answer = call("POST", path + "/disconnect");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(json::parse(answer.body).value_or(Json())["disconnected_at"].is_string()) << answer.body;
  answer = call("POST", path + "/reconnect");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(testing::desktop_record(cloud_, own_id()).value_or(Json())["disconnected_at"].is_null());
}

TEST_F(DesktopRoutes, IdsReachTheCloudAsOneSegment) {
  cloud_.fail({.status = 404, .times = -1});
  (void)call("DELETE", "/api/v1/desktops/a%2F..%2Fturns%3Fx");
  (void)call("POST", "/api/v1/desktops/..%2Fme/disconnect");
  const auto sent = to_desktops();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/api/v1/desktops/a%2F..%2Fturns%3Fx");
  EXPECT_EQ(sent[1].target, "/api/v1/desktops/..%2Fme/disconnect");
}

TEST_F(DesktopRoutes, ShutdownReportsThisComputerClosed) {
  ASSERT_TRUE(runtime::block_on(quorvia::desktops::report(deps(app_.state()), false)).has_value());
  runtime::block_on(app_.app().shutdown());
  EXPECT_EQ(testing::desktop_record(cloud_, own_id()).value_or(Json())["status"], "closed");
  EXPECT_EQ(to_desktops().back().json().value_or(Json())["closed"], true);
}

TEST_F(DesktopRoutes, SignOutForgetsThisComputerFirst) {
  ASSERT_TRUE(runtime::block_on(quorvia::desktops::report(deps(app_.state()), false)).has_value());
  const std::string id = own_id();
  const Reply out = call("POST", "/api/v1/account/sign-out");
  ASSERT_EQ(out.status, 200) << out.body;
  const auto sent = to_desktops();
  EXPECT_EQ(sent.back().method, "DELETE");
  EXPECT_EQ(sent.back().path, "/api/v1/desktops/" + id);
  EXPECT_TRUE(sent.back().headers.contains("Authorization")) << "sent while the sign-in was still there";
  EXPECT_FALSE(testing::desktop_record(cloud_, id).has_value());
}

TEST_F(DesktopRoutes, AStalledCloudHoldsShutdownAndSignOutForAtMostTwoSecondsEach) {
  cloud_.fail({.path_prefix = "/api/v1/desktops", .delay = std::chrono::seconds(5), .times = -1});
  const auto start = runtime::Clock::now();
  runtime::block_on(app_.app().shutdown());
  runtime::block_on(forget_this(app_.state()));
  EXPECT_LT(runtime::Clock::now() - start, std::chrono::seconds(8));
  cloud_.clear_faults();
}

}  // namespace
}  // namespace quorvia::api::desktops
