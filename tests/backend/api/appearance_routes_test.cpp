/*
 * Runs the theme route through a whole App, with a fake cloud holding the agent item and a fake
 * browser recording the settings it is sent. Tests write an item straight into the cloud, call GET
 * or PUT, then compare three places: the reply text, the item the cloud now holds, and the themes
 * the browser received. The theme is one key in the item's shared settings, so much of the
 * checking is that a PUT leaves the rest of the item alone. The last test repeats the basics with
 * nobody signed in.
 */
#include "backend/api/appearance.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/core/settings.hpp"
#include "tests/peers/fake_cloud.hpp"
#include "tests/peers/fake_probe.hpp"
#include "tests/peers/signed_in_app.hpp"
#include "tests/support/local_app.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::api::appearance {
namespace {

constexpr std::string_view kPath = "/api/v1/config/appearance";
constexpr std::string_view kLightAnswer = R"({"theme":"light"})";
constexpr std::string_view kDarkAnswer = R"({"theme":"dark"})";

// The theme of each configure request the host received; the first is the one sent on connecting.
std::vector<std::string> themes(const testing::FakeProbe& probe) {
  std::vector<std::string> out;
  for (const Json& args : probe.configures()) out.push_back(args["theme"].get<std::string>());
  return out;
}

// Blocks until the reply is complete, so calls made one after another in a test never overlap.
Reply call(App& app, std::string method, std::string body = "") {
  return runtime::block_on(app.request(std::move(method), std::string(kPath), std::move(body)));
}

// Member order matters: the cloud is built before the desktop that is constructed from it, and is
// destroyed after it.
class AppearanceRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pairing comes before any request, so the configure sent on connecting, with an empty theme,
    // is the first one in every recorded list.
    chrome_.pair(desktop_.state()->probes);
    install_id_ = settings::get(*desktop_.state()->db).value()["install_id"].get<std::string>();
  }

  Reply get() { return call(desktop_.app(), "GET"); }
  Reply put(std::string body) { return call(desktop_.app(), "PUT", std::move(body)); }

  // The built-in agent's item as another desktop left it: shared settings and two desktops' own.
  void seed(const Json& config) {
    Json devices = Json::object();
    devices[install_id_] = Json::object({{"folders", Json::array({"/home/ana/notes"})}});
    devices["other-desktop"] = Json::object({{"browser", "Chrome"}});
    Json data = Json::object();
    data["AGENT_NAME"] = "quorvia";
    // CONFIG is stored as JSON text inside the item, while DEVICES is a nested object. That is why
    // shared_config() has to parse a second time.
    data["CONFIG"] = json::dump(config);
    data["DESCRIPTION"] = "The assistant";
    data["DEVICES"] = std::move(devices);
    cloud_.put_item_as("other-desktop",
                       Json::object({{"kind", "agent"}, {"item_id", "quorvia"}, {"name", "quorvia"}, {"data", data}}));
  }
  Json data() { return cloud_.item("agent", "quorvia").value_or(Json::object())["data"]; }
  // Needs an item to exist: without one data() has no CONFIG text to read.
  Json shared_config() { return json::parse(data()["CONFIG"].get<std::string>()).value(); }

  testing::FakeCloud cloud_;
  testing::SignedInApp desktop_{cloud_};
  testing::FakeProbe chrome_{"chrome"};
  std::string install_id_;
};

// The stored theme goes from dark to light and nothing else moves. Comparing the dumped text also
// fixes the key order: label, instructions, theme.
TEST_F(AppearanceRoutes, AThemeSetHereIsSharedAndKeepsEverythingElse) {
  seed(Json::object({{"label", "Quorvia"}, {"instructions", "Be brief."}, {"theme", "dark"}}));
  const Json devices_before = data()["DEVICES"];

  const Reply reply = put(R"({"theme":"light"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, kLightAnswer);
  EXPECT_EQ(json::dump(shared_config()), R"({"label":"Quorvia","instructions":"Be brief.","theme":"light"})");
  EXPECT_EQ(data()["DEVICES"], devices_before);
  EXPECT_EQ(data()["DESCRIPTION"], "The assistant");
  EXPECT_EQ(get().body, kLightAnswer);

  // A second desktop on the same cloud has none of the first one's memory, so its light answer
  // must come from the shared item.
  testing::SignedInApp other(cloud_);
  EXPECT_EQ(call(other.app(), "GET").body, kLightAnswer);
}

TEST_F(AppearanceRoutes, OnlyExactlyDarkOrLightIsStoredOrRead) {
  seed(Json::object({{"label", "Quorvia"}}));
  // No trimming and no case folding: "Light" and " dark" are refused just as "blue" and the empty
  // string are.
  for (const char* body : {R"({"theme":"Light"})", R"({"theme":" dark"})", R"({"theme":"blue"})", R"({"theme":""})"}) {
    SCOPED_TRACE(body);
    const Reply reply = put(body);
    EXPECT_EQ(reply.status, 422);
    EXPECT_EQ(reply.body, R"({"detail":"'theme' is dark or light."})");
  }
  // Four refused PUTs later the item still has no theme key, so a refusal writes nothing.
  EXPECT_EQ(json::dump(shared_config()), R"({"label":"Quorvia"})");

  struct Case {
    Json stored;
    std::string_view want;
  };
  // Reading is lenient where writing is strict: a stored "Light", 5 or null does not fail the GET,
  // it answers dark.
  const Case cases[] = {
      {"light", kLightAnswer}, {"dark", kDarkAnswer}, {"Light", kDarkAnswer}, {5, kDarkAnswer}, {nullptr, kDarkAnswer}};
  for (const auto& c : cases) {
    SCOPED_TRACE(json::dump(c.stored));
    seed(Json::object({{"label", "Quorvia"}, {"theme", c.stored}}));
    // seed() writes to the cloud behind the desktop's back. Without dropping the cached list, the
    // second case could still answer light from the first.
    desktop_.state()->cloud_store.forget();  // the cached list is 15 s fresh
    EXPECT_EQ(get().body, c.want);
  }
}

// These refusals concern the shape of the body and carry a plain sentence after a fixed prefix,
// unlike a well-formed but unknown theme, which gets a JSON detail.
TEST_F(AppearanceRoutes, BodiesOfTheWrongShapeAreRefusedByTheTable) {
  constexpr std::string_view kPrefix = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string body, reason;
  };
  // A repeated key is an error rather than the last one winning, and an array stands for the
  // fields by position, so it must hold exactly one element.
  const Case cases[] = {
      {"{}", "missing field `theme`"},
      {R"({"theme":"light","theme":"dark"})", "duplicate field `theme`"},
      {"[]", "invalid length 0, expected struct Request with 1 element"},
      {R"(["light","dark"])", "invalid length 2, expected struct Request with 1 element"},
      {R"({"theme":null})", "theme: invalid type: null, expected a string"},
      {"true", "invalid type: boolean, expected struct Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply reply = put(c.body);
    EXPECT_EQ(reply.status, 422);
    EXPECT_EQ(reply.body, std::string(kPrefix) + c.reason);
  }
  // The one-element array is the accepted counterpart of the two array cases above: position 0 is
  // the theme.
  const Reply array = put(R"(["light"])");
  EXPECT_EQ(array.status, 200) << array.body;
  EXPECT_EQ(array.body, kLightAnswer);
}

// With no item a GET still answers dark, and the PUT starts from the fallback settings, label and
// browser_access, and appends the theme to them.
TEST_F(AppearanceRoutes, WithoutAnItemThePutCreatesItFromTheFallback) {
  EXPECT_EQ(get().body, kDarkAnswer);
  const Reply reply = put(R"({"theme":"light"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(json::dump(shared_config()), R"({"label":"Quorvia","browser_access":false,"theme":"light"})");
}

TEST_F(AppearanceRoutes, AFailedReadNeverPutsTheFallbackInPlaceOfTheItem) {
  seed(Json::object({{"label", "Ana's helper"}, {"instructions", "Be brief."}}));
  const Json before = data();
  // Only the first read fails: a second one would find the item and take the fallback's settings for its own.
  cloud_.fail({.method = "GET", .path_prefix = "/api/v1/configs", .status = 503});
  const Reply reply = put(R"({"theme":"light"})");
  EXPECT_EQ(reply.status, 502) << reply.body;
  EXPECT_EQ(json::parse(reply.body).value()["cloud"], "refused");
  // The refused PUT must leave both sides untouched: the item is as it was, and the browser has
  // only its connecting configure, with no light theme for a save that failed.
  EXPECT_EQ(data(), before);
  EXPECT_EQ(themes(chrome_), std::vector<std::string>{""});

  // The retry finds the real item, so "Ana's helper" and its instructions survive and only the
  // theme is added.
  EXPECT_EQ(put(R"({"theme":"light"})").status, 200);
  EXPECT_EQ(json::dump(shared_config()), R"({"label":"Ana's helper","instructions":"Be brief.","theme":"light"})");
}

// Counting runs as follows: connecting sends "", the first GET sends "dark", the second GET and
// the PUT of dark send nothing, and the PUT of light makes the third.
TEST_F(AppearanceRoutes, BrowsersAreToldOnlyWhenTheThemeChanges) {
  seed(Json::object({{"label", "Quorvia"}, {"theme", "dark"}}));
  ASSERT_EQ(get().body, kDarkAnswer);
  ASSERT_EQ(get().body, kDarkAnswer);
  ASSERT_EQ(put(R"({"theme":"dark"})").status, 200);  // already held: saved, nothing re-sent
  ASSERT_TRUE(chrome_.wait_configures(2));

  ASSERT_EQ(put(R"({"theme":"light"})").status, 200);
  ASSERT_EQ(get().body, kLightAnswer);
  // A refused theme comes after the change on purpose: had it been passed on, the list below would
  // hold a fourth entry.
  ASSERT_EQ(put(R"({"theme":"Dark"})").status, 422);
  ASSERT_TRUE(chrome_.wait_configures(3));
  EXPECT_EQ(themes(chrome_), (std::vector<std::string>{"", "dark", "light"}));
  EXPECT_EQ(desktop_.state()->probes.configure.theme->get(), "light");
}

// Signed out, reading falls back to dark and still tells the browser so, while the PUT stops at
// 401 and its light theme never reaches the browser.
TEST(AppearanceSignedOut, GetReadsDarkAndPutIsRefused) {
  testing::FakeCloud cloud;
  testing::TempDir dir;
  auto app = testing::open_local_app(dir, {.cloud_url = cloud.url()});
  ASSERT_TRUE(app);
  testing::FakeProbe chrome("chrome");
  chrome.pair(app->state()->probes);

  EXPECT_EQ(call(*app, "GET").body, kDarkAnswer);
  const Reply reply = call(*app, "PUT", R"({"theme":"light"})");
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(json::parse(reply.body).value()["cloud"], "signed_out");
  ASSERT_TRUE(chrome.wait_configures(2));
  EXPECT_EQ(themes(chrome), (std::vector<std::string>{"", "dark"}));
}

}  // namespace
}  // namespace quorvia::api::appearance
