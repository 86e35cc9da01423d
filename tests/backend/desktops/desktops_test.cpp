/*
 * Checks how this computer is named, how a relay desktop is picked from a list, and what the
 * report, the list and the report loop exchange with the cloud. The fixture tests drive real
 * backend code against two doubles: saving a provider through the route lets a report ask the
 * model server for its models, the report is then PUT to the fake cloud, and the test reads back
 * what the cloud received. The cache of offers outlives a single test, so providers_changed() has
 * to run before a test relies on a newly built offer. The last test lets the background loop run
 * by itself and waits on the cloud's data instead of calling report() directly.
 */
#include "backend/desktops/desktops.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "backend/api/desktops.hpp"
#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "tests/peers/fake_cloud_desktops.hpp"
#include "tests/peers/provider_peers.hpp"
#include "tests/peers/signed_in_app.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::desktops {
namespace {

TEST(DesktopNames, ComputerNameCutsLocalThenLan) {
  struct Case {
    std::optional<std::string> host;
    std::string want;
  };
  // Trimming comes first, then trailing ".local" endings are cut, then ".lan", with no second look
  // for ".local". So "box.lan.local" ends as "box", but "box.local.lan" keeps "box.local". Nothing
  // is trimmed after the cut, which leaves "a " from "a .local", and a name cut down to nothing
  // gets the fallback.
  const Case cases[] = {
      {"Mac-mini.local", "Mac-mini"}, {"studio.lan", "studio"},        {"box.local.local", "box"},
      {"box.lan.local", "box"},       {"box.local.lan", "box.local"},  {"  Mac.local \n", "Mac"},
      {".local", "This computer"},    {std::nullopt, "This computer"}, {"a .local", "a "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.value_or("<none>"));
    EXPECT_EQ(computer_name(c.host), c.want);
  }
}

TEST(DesktopNames, OsLabelKeepsTextAndFallsBackWhenBlank) {
  EXPECT_EQ(os_label(std::nullopt), "linux");
  EXPECT_EQ(os_label("   "), "linux");
  // Blankness is only a test here: a label with text in it comes back with its outer spaces
  // intact.
  EXPECT_EQ(os_label(" Debian 12 "), " Debian 12 ");

  testing::TempDir dir;
  // The quoted value loses its outer quotes and its backslash escapes, so \"GNU\" is read as "GNU"
  // in quotes. The neighbouring NAME line must not be mistaken for PRETTY_NAME.
  testing::write_file(dir / "os-release", "NAME=Debian\nPRETTY_NAME=\"Debian \\\"GNU\\\"/Linux 12\"\nID=debian\n");
  EXPECT_EQ(pretty_name((dir / "os-release").string()), "Debian \"GNU\"/Linux 12");
  testing::write_file(dir / "plain", "PRETTY_NAME=Plain\n");
  EXPECT_EQ(pretty_name((dir / "plain").string()), "Plain");
  EXPECT_EQ(pretty_name((dir / "missing").string()), std::nullopt);
}

// Builds one entry in the shape the cloud lists. The two times are Json rather than strings so
// that a case can pass null, and each offered provider becomes one object in "ai".
Json desktop(std::string id, std::string status, Json last_seen, Json disconnected_at, std::vector<std::string> offers,
             bool mine = false) {
  Json ai = Json::array();
  for (auto& provider : offers) ai.push_back(Json{{"provider", provider}, {"label", provider}});
  return Json{{"install_id", id},
              {"name", "name-" + id},
              {"status", status},
              {"last_seen", last_seen},
              {"disconnected_at", disconnected_at},
              {"ai", ai},
              {"this", mine}};
}

TEST(RelayChoice, TakesTheLatestRunningConnectedOtherDesktopThatOffersTheProvider) {
  // Most rows miss out on "gemini" for one reason each: "me" has the latest time but is this
  // computer, "closed" is not running, "cut" has a disconnect time, "no-offer" has another
  // provider, and "old" and "unseen" rank below 2026-05. The two left tie on that time, and the
  // earlier in the list wins.
  const Json list{{"desktops", Json::array({
                                   desktop("me", "running", "2026-09", nullptr, {"gemini"}, true),
                                   desktop("closed", "closed", "2026-08", nullptr, {"gemini"}),
                                   desktop("cut", "running", "2026-08", "2026-01", {"gemini"}),
                                   desktop("no-offer", "running", "2026-08", nullptr, {"mistral"}),
                                   desktop("old", "running", "2026-01", nullptr, {"gemini"}),
                                   desktop("unseen", "running", nullptr, nullptr, {"gemini"}),
                                   desktop("first-of-two", "running", "2026-05", nullptr, {"gemini", "local"}),
                                   desktop("second-of-two", "running", "2026-05", nullptr, {"gemini"}),
                               })}};
  using Pick = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(relay_in(list, "gemini"), (Pick{{"first-of-two", "name-first-of-two"}}));
  EXPECT_EQ(relay_in(list, "local"), (Pick{{"first-of-two", "name-first-of-two"}}));
  EXPECT_EQ(relay_in(list, "mistral"), (Pick{{"no-offer", "name-no-offer"}}));
  EXPECT_EQ(relay_in(list, "deepseek"), std::nullopt);
  // A null list is a normal input, since list() yields exactly that when the cloud sends no usable
  // list.
  EXPECT_EQ(relay_in(Json{{"desktops", nullptr}}, "gemini"), std::nullopt);

  // A desktop without a last_seen can still be chosen. Null ranks the same as an empty string, so
  // neither entry beats the other and position decides.
  const Json unseen_only{{"desktops", Json::array({desktop("unseen", "running", nullptr, nullptr, {"gemini"}),
                                                   desktop("seen", "running", "", nullptr, {"gemini"})})}};
  EXPECT_EQ(relay_in(unseen_only, "gemini"), (Pick{{"unseen", "name-unseen"}})) << "equal keys keep the list's order";
}

// One signed-in backend (no background work) on the fake cloud, with the local model server double.
class DesktopsCloud : public ::testing::Test {
 protected:
  // Without dropping the cache, a report could carry the offer built by an earlier test. The model
  // answer is set here so that it is in place before a report asks for it.
  void SetUp() override {
    providers_changed();  // the offer cache is process-wide
    peer_.answer(testing::Family::models, testing::model_list({"m1"}));
  }

  Deps deps() { return api::desktops::deps(app_.state()); }
  std::string own_id() { return install_id(*app_.state()->db); }
  // Blocks until the route has answered, so a test can check the effects of the request on the
  // next line.
  Reply call(std::string method, std::string path, std::string body = "") {
    return runtime::block_on(app_.app().request(std::move(method), std::move(path), std::move(body)));
  }
  // A failed ASSERT leaves only this helper, not the calling test, so a refused save shows up as
  // this failure followed by others in the test body.
  void set_up_local() {
    ASSERT_EQ(
        call("PUT", "/api/v1/config/ai-providers/local", json::dump(Json{{"base_url", peer_.local_base()}})).status,
        200);
  }
  // The cloud requests so far of this method whose path starts with `prefix`.
  std::vector<testing::CloudRequest> received(std::string_view method, std::string_view prefix) {
    // The result covers everything since the fixture was built, so a test that wants the requests
    // of one step has to subtract an earlier count.
    std::vector<testing::CloudRequest> out;
    for (auto& request : cloud_.requests()) {
      if (request.method == method && request.path.starts_with(prefix)) out.push_back(std::move(request));
    }
    return out;
  }
  // Gives null when no report has arrived or its body is not JSON, which keeps back() from being
  // called on an empty vector.
  Json last_record() {
    auto puts = received("PUT", "/api/v1/desktops/");
    return puts.empty() ? Json() : puts.back().json().value_or(Json());
  }

  // The order matters: app_ is built from cloud_, so the cloud must be declared first. Members are
  // destroyed in reverse, so the app is also gone before the doubles it talks to.
  testing::FakeCloud cloud_;
  testing::ProviderPeer peer_;
  testing::SignedInApp app_{cloud_};
};

TEST_F(DesktopsCloud, ReportCarriesTheOfferAndTheClosedReportNone) {
  set_up_local();
  ASSERT_TRUE(runtime::block_on(report(deps(), false)).has_value());
  const Json record = last_record();
  const Json me = this_desktop();
  ASSERT_TRUE(record.is_object());
  // Comparing the keys as a vector checks their order as well as their presence, which works
  // because this Json type keeps insertion order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "os", "app_version", "closed", "ai"}));
  EXPECT_EQ(record["name"], me["name"]);
  EXPECT_EQ(record["app_version"], "1.0.0");
  EXPECT_EQ(record["closed"], false);
  // One provider was saved, so one offer is expected, and its models are what the model server
  // listed: the single "m1" from SetUp().
  ASSERT_EQ(record["ai"].size(), 1u) << json::dump(record);
  EXPECT_EQ(record["ai"][0]["provider"], "local");
  ASSERT_EQ(record["ai"][0]["models"].size(), 1u);
  EXPECT_EQ(record["ai"][0]["models"][0]["id"], "m1");
  EXPECT_EQ(received("PUT", "/api/v1/desktops/").back().path, "/api/v1/desktops/" + own_id());

  ASSERT_TRUE(runtime::block_on(report(deps(), true)).has_value());
  // Comparing the whole dump proves that the closed report has no "ai" key at all, not merely an
  // empty one.
  EXPECT_EQ(json::dump(last_record()),
            json::dump(Json{{"name", me["name"]}, {"os", me["os"]}, {"app_version", "1.0.0"}, {"closed", true}}));
  EXPECT_EQ(testing::desktop_record(cloud_, own_id()).value_or(Json())["status"], "closed");
}

TEST_F(DesktopsCloud, OfferIsReusedUntilAProviderKeyChanges) {
  set_up_local();
  ASSERT_TRUE(runtime::block_on(report(deps(), false)).has_value());
  // The number of requests the model server has seen so far is the baseline: if it has not moved
  // after the next report, the offer came from the cache.
  const std::size_t listings = peer_.requests().size();

  // The server would now list two models, yet the next report must still carry one. That shows the
  // cached content is sent, not just that no request was made.
  peer_.answer(testing::Family::models, testing::model_list({"m1", "m2"}));
  ASSERT_TRUE(runtime::block_on(report(deps(), false)).has_value());
  EXPECT_EQ(peer_.requests().size(), listings) << "a fresh offer is not built every minute";
  EXPECT_EQ(last_record()["ai"][0]["models"].size(), 1u);

  // Removing the key goes through the provider route, which drops the cached offer.
  ASSERT_EQ(call("DELETE", "/api/v1/config/ai-providers/local").status, 200);
  ASSERT_TRUE(runtime::block_on(report(deps(), false)).has_value());
  // With no provider left, an open report sends an empty array, unlike the closed report, which
  // leaves the key out.
  EXPECT_EQ(json::dump(last_record()["ai"]), "[]");
}

TEST_F(DesktopsCloud, ListMarksThisComputerAndFillsAMissingList) {
  ASSERT_TRUE(runtime::block_on(report(deps(), false)).has_value());
  // The cloud's record claims "this": true for a foreign desktop. list() has to overwrite that
  // flag by comparing install ids, so the claim must come back false.
  testing::set_desktop(cloud_, Json{{"install_id", "other"}, {"name", "Other"}, {"status", "running"}, {"this", true}});
  auto listed = runtime::block_on(list(deps()));
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ((*listed)["desktops"].size(), 2u);
  for (const auto& entry : (*listed)["desktops"]) {
    EXPECT_EQ(entry["this"], entry["install_id"] == own_id()) << json::dump(entry);
  }

  // All three bodies arrive with status 200 but hold no list: an object without the key, a null,
  // and an array. Each counts as a successful read with a null list, not as an error.
  for (const std::string body : {"{}", "null", "[1]"}) {
    SCOPED_TRACE(body);
    cloud_.fail({.method = "GET", .path_prefix = "/api/v1/desktops", .status = 200, .body = body});
    auto empty = runtime::block_on(list(deps()));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(json::dump(*empty), R"({"desktops":null})");
  }

  // The cloud now expects a different token from the one the app holds, so the request is refused.
  // list() reports this as signed_out, while relay_for() turns the same failure into having no
  // relay.
  cloud_.set_token("another");
  auto refused = runtime::block_on(list(deps()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, CloudErrorCode::signed_out);
  EXPECT_EQ(runtime::block_on(relay_for(deps(), "local")), std::nullopt);
}

// The loop's passes, each followed by the checks of what reached the cloud in it.
TEST_F(DesktopsCloud, ReportLoopIntroducesEachSignedInPersonOnce) {
  // One turn of the loop: `before` sets the scene, and the two numbers are how many PUTs to the
  // desktop record and to /me the cloud should see in that turn. Requests that the cloud fails are
  // counted too.
  struct Pass {
    std::string name;
    std::function<void()> before;
    int records;
    int introductions;
  };
  auto sign_in = [this](std::string subject) { return [this, subject] { app_.sign_in(subject); }; };
  // The rows build on each other and cannot be reordered. The fourth expects an introduction
  // because the third one's failed, and the last expects one for the same person because the
  // signed-out pass made the loop forget whom it had introduced.
  const std::vector<Pass> passes = {
      {"a failed report still introduces",
       [this] { cloud_.fail({.method = "PUT", .path_prefix = "/api/v1/desktops/", .status = 503}); }, 1, 1},
      {"the same person is not introduced again", [] {}, 1, 0},
      {"a new person is introduced; the cloud fails it",
       [this, sign_in] {
         sign_in("person-2")();
         cloud_.fail({.method = "PUT", .path_prefix = "/api/v1/me", .status = 503});
       },
       1, 1},
      {"so the next pass tries again", [] {}, 1, 1},
      {"signed out: nothing is sent", [this] { ASSERT_TRUE(app_.state()->account.core().store(std::nullopt)); }, 0, 0},
      {"signed in again: the same person is introduced again", sign_in("person-2"), 1, 1},
  };
  std::size_t next = 0;
  std::size_t records = 0;
  std::size_t introductions = 0;
  auto check_pass = [&] {
    // `next` was already advanced when the pass began, so the pass that has just finished is at
    // next - 1.
    const auto& pass = passes[next - 1];
    SCOPED_TRACE(pass.name);
    EXPECT_EQ(received("PUT", "/api/v1/desktops/").size() - records, static_cast<std::size_t>(pass.records));
    EXPECT_EQ(received("PUT", "/api/v1/me").size() - introductions, static_cast<std::size_t>(pass.introductions));
  };
  Loop loop;
  // The loop asks for its deps once per pass, which makes this the hook between passes: it checks
  // the pass before, takes new baselines and prepares the next. For six rows it is called seven
  // times; the first call has nothing to check, and the seventh checks row six and returns
  // nullopt, which ends the loop.
  loop.deps = [&]() -> std::optional<Deps> {
    if (next > 0) check_pass();
    if (next == passes.size()) return std::nullopt;
    // The baselines are read ahead of before(), so a request caused by that step would count
    // towards the pass as well.
    records = received("PUT", "/api/v1/desktops/").size();
    introductions = received("PUT", "/api/v1/me").size();
    passes[next++].before();
    return deps();
  };
  // Returns at once in place of the real pause, so the passes follow each other without delay.
  loop.wait = [](runtime::Clock::duration) -> asio::awaitable<bool> { co_return true; };
  runtime::block_on(run(loop));
  // The checks run inside the hook, so a loop that stopped early would skip the remaining rows
  // silently; this catches that.
  EXPECT_EQ(next, passes.size());
  EXPECT_EQ(json::dump(received("PUT", "/api/v1/me").back().json().value_or(Json())), R"({"email":"","name":""})");
}

TEST(DesktopReports, ASavedKeyIsReportedAtOnceWithItsOffer) {
  providers_changed();
  testing::FakeCloud cloud;
  testing::ProviderPeer peer;
  peer.answer(testing::Family::models, testing::model_list({"m1"}));
  testing::SignedInApp app(cloud, "person-1", /*background=*/true);
  const std::string own = install_id(*app.state()->db);
  KICK().notify();  // the sign-in is complete only now; a real one kicks once its token is there
  // Makes a condition on the cloud's stored data: the record must exist and hold an "ai" array
  // whose emptiness is the opposite of `any`. offered(false) therefore waits for an empty offer
  // and offered(true) for a filled one.
  auto offered = [&](bool any) {
    return [&, any](testing::CloudData& data) {
      const Json* record = json::find(data.areas["desktops"], own);
      return record != nullptr && (*record)["ai"].is_array() && (*record)["ai"].empty() != any;
    };
  };
  // Waiting for the empty offer first shows that the loop has already reported once, so a filled
  // offer later must come from a new pass after the key was saved.
  ASSERT_TRUE(cloud.wait_until(offered(false), std::chrono::seconds(10)));
  const Reply saved = runtime::block_on(
      app.app().request("PUT", "/api/v1/config/ai-providers/local", json::dump(Json{{"base_url", peer.local_base()}})));
  ASSERT_EQ(saved.status, 200) << saved.body;
  // The loop waits 60 s between passes; only the wake-up of the key route brings the new offer this soon.
  EXPECT_TRUE(cloud.wait_until(offered(true), std::chrono::seconds(20)));
}

}  // namespace
}  // namespace quorvia::desktops
