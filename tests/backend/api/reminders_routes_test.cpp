/*
 * Exercises closing, cancelling and listing reminders on a desktop joined to a fake cloud. A
 * reminder is created in the local table and reaches the cloud when `flush` pushes the waiting
 * changes, whereas the lists pull the cloud's rows before they answer. Closing a reminder first
 * asks the cloud whether this desktop is the one to show it; `delivered` in the reply carries that
 * verdict, and the local row is closed either way. Tests change the fake cloud's rows or make it
 * fail between these steps, then check the reply and the recorded requests.
 */
#include "backend/api/reminders.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "backend/api/cloud_deps.hpp"
#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/home/reminders.hpp"
#include "tests/peers/fake_cloud.hpp"
#include "tests/peers/signed_in_app.hpp"
#include "tests/support/local_app.hpp"

namespace quorvia::api::reminders {
namespace {

using namespace std::chrono_literals;

Json parse(std::string_view text) { return json::parse(text).value(); }
std::string detail(std::string_view sentence) { return json::dump(Json::object({{"detail", sentence}})); }

class ReminderRoutes : public ::testing::Test {
 protected:
  Reply call(std::string method, std::string target) {
    return runtime::block_on(desktop_.app().request(std::move(method), std::move(target), "{}"));
  }
  // A reminder due a minute ago; pushed to the cloud unless `push` is false.
  std::string make(bool push = true) {
    // A due time in the past puts the reminder on the due list at once, so no test has to wait for
    // the clock.
    const auto due = std::chrono::system_clock::now() - 1min;
    const std::string id = quorvia::reminders::create(*desktop_.state()->db, "Stretch", due).value()["id"];
    if (push) flush();
    return id;
  }
  // Pushes right now, so that a test decides when the cloud learns of a change. Any result other
  // than 0 fails the test.
  void flush() { EXPECT_EQ(runtime::block_on(cloud_data::flush(cloud::mirror_deps(*desktop_.state()))), 0U); }
  std::vector<std::string> listed(std::string_view target) {
    const Reply reply = call("GET", std::string(target));
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::vector<std::string> ids;
    const Json body = parse(reply.body);
    for (const auto& r : body["reminders"]) ids.push_back(r["id"]);
    return ids;
  }
  std::vector<std::string> cloud_paths(std::string_view method) {
    std::vector<std::string> out;
    for (const auto& r : cloud_.requests()) {
      if (r.method == method) out.push_back(r.path);
    }
    return out;
  }

  testing::FakeCloud cloud_;
  testing::SignedInApp desktop_{cloud_};
};

TEST_F(ReminderRoutes, DeliveredFollowsTheCloudsClaim) {
  struct Case {
    std::string_view name;
    bool push;
    // Runs after the reminder was made and possibly pushed, just before the claim, so it sets what
    // the claim will find in the cloud.
    std::function<void(const std::string& id)> script;
    std::string_view want;
  };
  // Only a clear no from the cloud gives false; a failing cloud leaves the reminder to this
  // desktop. A row missing in the cloud can mean two things, and the outbox tells them apart: if
  // the reminder was pushed, it has since been removed there and is not shown, but if it is still
  // waiting to be pushed, the cloud cannot know it yet and it is shown.
  const Case kCases[] = {
      {"the cloud gives this desktop the reminder", true, [](const std::string&) {}, R"({"delivered":true})"},
      {"another desktop has posted it", true,
       [&](const std::string& id) { cloud_.with([&](testing::CloudData& d) { d.delivered.insert(id); }); },
       R"({"delivered":false})"},
      {"the cloud fails", true,
       [&](const std::string& id) {
         cloud_.fail({.path_prefix = "/api/v1/data/reminders/" + id + "/deliver", .status = 500});
       },
       R"({"delivered":true})"},
      {"the cloud no longer has a pushed reminder", true,
       [&](const std::string& id) { cloud_.remove_row("reminders", id); }, R"({"delivered":false})"},
      {"the cloud has not seen a reminder still in the outbox", false, [](const std::string&) {},
       R"({"delivered":true})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = make(c.push);
    c.script(id);
    // Counted after the push, so the single POST added below is the claim itself. The number is
    // the same when the cloud fails, which rules out a retry.
    const std::size_t asked = cloud_paths("POST").size();
    const Reply first = call("POST", "/api/v1/reminders/" + id + "/delivered");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, c.want);
    EXPECT_EQ(cloud_paths("POST").size(), asked + 1);
    // Whatever the claim said, the reminder is closed here and leaves the due list.
    const Reply again = call("POST", "/api/v1/reminders/" + id + "/delivered");
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.body, detail(kNotWaitingText));
    // Listing pulls from the cloud first, so this also shows that the pull does not bring a closed
    // reminder back, even where the claim failed and the cloud never marked it.
    EXPECT_TRUE(listed("/api/v1/reminders/due").empty());
  }
}

// With no cloud there is nobody to ask, so closing a due reminder answers true directly.
TEST_F(ReminderRoutes, WithoutCloudEveryDueReminderIsThisDesktops) {
  testing::TempDir dir;
  auto app = testing::open_local_app(dir);
  ASSERT_TRUE(app);
  const std::string id =
      quorvia::reminders::create(*app->state()->db, "Tea", std::chrono::system_clock::now() - 1s).value()["id"];
  const Reply reply = runtime::block_on(app->request("POST", "/api/v1/reminders/" + id + "/delivered", "{}"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"delivered":true})");
}

TEST_F(ReminderRoutes, AnIdReachesTheCloudOnlyAsOneSegmentOfTheDeliverPath) {
  // Decoded, the id is "../../profile". Put into the cloud path unescaped, it would climb out of
  // the reminders and lead to /api/v1/profile/deliver.
  const Reply reply = call("POST", "/api/v1/reminders/..%2F..%2Fprofile/delivered");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, detail(kNotWaitingText));
  // Compares the raw targets, where the escapes are still visible. The claim is sent even for an
  // id this desktop does not hold, and the reply is 404 all the same.
  std::vector<std::string> targets;
  for (const auto& r : cloud_.requests()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/api/v1/data/reminders/..%2F..%2Fprofile/deliver"}));
}

TEST_F(ReminderRoutes, CancelRemovesOnlyAWaitingReminderAndThePushDeletesItInTheCloud) {
  const std::string waiting = make();
  const std::string delivered = make();
  ASSERT_EQ(call("POST", "/api/v1/reminders/" + delivered + "/delivered").status, 200);

  // A delivered reminder can no longer be cancelled. Its row has to stay, which the count of 1
  // confirms.
  const Reply refused = call("DELETE", "/api/v1/reminders/" + delivered);
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, detail(kNotToComeText));
  EXPECT_EQ(desktop_.count("SELECT ID FROM config_REMINDERS WHERE ID = '" + delivered + "'"), 1);

  // Makes sure the row was in the cloud to begin with; otherwise its absence at the end would
  // prove nothing.
  ASSERT_TRUE(cloud_.row("reminders", waiting).has_value());
  const Reply cancelled = call("DELETE", "/api/v1/reminders/" + waiting);
  EXPECT_EQ(cancelled.status, 204);
  EXPECT_EQ(cancelled.body, "");
  EXPECT_EQ(call("DELETE", "/api/v1/reminders/" + waiting).status, 404);
  EXPECT_TRUE(cloud_paths("DELETE").empty());  // the route itself does not call the cloud
  flush();
  EXPECT_EQ(cloud_paths("DELETE"), (std::vector<std::string>{"/api/v1/data/reminders/" + waiting}));
  EXPECT_FALSE(cloud_.row("reminders", waiting).has_value());
}

TEST_F(ReminderRoutes, ListsPullTheCloudsRowsFirst) {
  EXPECT_TRUE(listed("/api/v1/reminders").empty());
  // Set by another desktop: one due, one to come, one already delivered there.
  cloud_.set_row("reminders", "due1", parse(R"({"id":"due1","text":"a","due_at":"2020-01-01T00:00:00+00:00",
                                                "created_at":null,"delivered_at":null})"));
  cloud_.set_row("reminders", "later", parse(R"({"id":"later","text":"b","due_at":"2999-01-01T00:00:00+00:00",
                                                 "created_at":null,"delivered_at":null})"));
  cloud_.set_row("reminders", "done", parse(R"({"id":"done","text":"c","due_at":"2020-01-01T00:00:00+00:00",
                                                "created_at":null,"delivered_at":"2020-01-01T00:00:01+00:00"})"));
  EXPECT_EQ(listed("/api/v1/reminders/due"), (std::vector<std::string>{"due1"}));
  EXPECT_EQ(listed("/api/v1/reminders"), (std::vector<std::string>{"due1", "later"}));
  // One pull for each of the three lists so far: the empty one at the start, the due list and the
  // full list.
  EXPECT_EQ(cloud_paths("GET"), (std::vector<std::string>(3, "/api/v1/data/reminders")));

  // The cloud unreachable: the local table is answered as it is.
  cloud_.fail({.path_prefix = "/api/v1/data/reminders", .status = 503, .times = -1});
  EXPECT_EQ(listed("/api/v1/reminders"), (std::vector<std::string>{"due1", "later"}));
}

}  // namespace
}  // namespace quorvia::api::reminders
