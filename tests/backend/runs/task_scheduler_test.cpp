#include "backend/runs/task_scheduler.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "backend/api/cloud_deps.hpp"
#include "backend/api/runs_deps.hpp"
#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/common/local_time.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/tasks/task_runs.hpp"
#include "backend/tasks/task_schedule.hpp"
#include "backend/tasks/tasks.hpp"
#include "tests/peers/fake_cloud.hpp"
#include "tests/peers/signed_in_app.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/task_run_fixture.hpp"

namespace quorvia::task_scheduler {
namespace {

using namespace std::chrono_literals;
using TaskRunRoutes = testing::TaskRunRoutes;
namespace store = quorvia::tasks;

Json parse(std::string_view text) { return json::parse(text).value(); }

// One tick of the backend's scheduler.
std::expected<void, std::string> tick_of(const std::shared_ptr<State>& state, task_schedule::Instant now) {
  return runtime::block_on(tick(api::runs::scheduler_deps(state), now));
}

TEST_F(TaskRunRoutes, StartUpRecoversAndTheFirstTickStartsWhatIsDue) {
  const auto now = task_schedule::Instant(std::chrono::system_clock::now());
  const std::string day_ago = task_schedule::iso(now - 24h);
  const Json every_5 = {{"type", "recurring"}, {"repeat", "minutes"}, {"every", 5}};
  const std::string due = add_task("due", plan({{"trigger", every_5}, {"next_run_at", day_ago}}));
  const std::string manual = add_task("manual", plan({{"trigger", {{"type", "manual"}}}, {"next_run_at", day_ago}}));
  // Only the form the scheduler writes is read: a bare date or a local time is no stored instant.
  std::vector<std::string> garbled;
  for (const char* written : {"tomorrow", "2020-01-01", "2020-01-01 10:00", "2020-01-01T10:00:00"}) {
    garbled.push_back(
        add_task(fmt::format("garbled {}", written), plan({{"trigger", every_5}, {"next_run_at", written}})));
  }
  const std::string planless =
      add_task("planless", {{"chat_model", "local:stub"}, {"trigger", every_5}, {"next_run_at", day_ago}});
  const std::string stale =
      store::start_run(*state().db, manual, "local:stub", "manual").value()["id"].get<std::string>();

  task_runner::recover(*state().db, state().task_runs);
  EXPECT_EQ(run_of(stale)["status"], "interrupted");
  EXPECT_EQ(run_of(stale)["error"], "The app was closed while this run was in progress.");
  log::Capture capture;
  ASSERT_TRUE(tick_of(app_->state(), now));
  ASSERT_TRUE(wait_ended(2));

  const auto due_runs = store::list_runs(*state().db, due, 10).value();
  ASSERT_EQ(due_runs.size(), 1u);
  EXPECT_EQ(due_runs[0]["trigger"], "schedule");
  EXPECT_EQ(config_of(due)["next_run_at"], task_schedule::iso(*task_schedule::next_run(every_5, now)));
  EXPECT_EQ(store::list_runs(*state().db, manual, 10).value().size(), 1u);
  EXPECT_EQ(config_of(manual)["next_run_at"], day_ago);
  for (const auto& id : garbled) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(config_of(id)["next_run_at"].is_null());
    EXPECT_TRUE(store::list_runs(*state().db, id, 10).value().empty());
  }
  std::vector<std::string> unreadable;
  for (const auto& line : capture.named("task_schedule_unreadable")) unreadable.push_back(line.field("task"));
  std::ranges::sort(unreadable);
  std::ranges::sort(garbled);
  EXPECT_EQ(unreadable, garbled);

  const auto failed = store::list_runs(*state().db, planless, 10).value();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["status"], "failed");
  EXPECT_EQ(failed[0]["trigger"], "schedule");
  EXPECT_EQ(failed[0]["model"], "");
  EXPECT_EQ(failed[0]["error"], task_runner::kNoPlanText);
  bool refused = false;
  for (const auto& [name, props] : events()) {
    if (name == "Task Run Ended" && props.contains("reason")) {
      refused = true;
      EXPECT_EQ(props.dump(),
                R"({"trigger":"schedule","schedule":"recurring","status":"failed","reason":"not_ready"})");
    }
  }
  EXPECT_TRUE(refused);

  // The next tick finds nothing due.
  ASSERT_TRUE(tick_of(app_->state(), now + 1s));
  EXPECT_EQ(store::list_runs(*state().db, due, 10).value().size(), 1u);
}

// What the page hears of a scheduled run: the next run moved before the run starts, then its start and its
// end, each as a change of the task's runs; a task that is not due says nothing.
TEST_F(TaskRunRoutes, AScheduledRunTellsThePageOfItsNextRunStartAndEnd) {
  const auto now = task_schedule::Instant(std::chrono::system_clock::now());
  const Json every_5 = {{"type", "recurring"}, {"repeat", "minutes"}, {"every", 5}};
  const std::string due = add_task("due", plan({{"trigger", every_5}, {"next_run_at", task_schedule::iso(now - 1s)}}));
  add_task("later", plan({{"trigger", every_5}, {"next_run_at", task_schedule::iso(now + 4min)}}));
  // What the task looked like at each change: its next run, and the status of its newest run ("" for none).
  struct Heard {
    Json change;
    Json next_run_at;
    std::string status;
  };
  std::mutex mutex;
  std::vector<Heard> heard;
  state().cloud_store.set_change_listener([&](const std::vector<Json>& changes) {
    for (const auto& change : changes) {
      const auto runs = store::list_runs(*state().db, due, 10).value();
      Heard one{change, config_of(due)["next_run_at"], runs.empty() ? "" : runs[0]["status"].get<std::string>()};
      std::lock_guard lock(mutex);
      heard.push_back(std::move(one));
    }
  });

  ASSERT_TRUE(tick_of(app_->state(), now));
  ASSERT_TRUE(wait_ended(1));
  state().cloud_store.set_change_listener({});

  const Json next = task_schedule::iso(*task_schedule::next_run(every_5, now));
  ASSERT_EQ(heard.size(), 3u);
  for (const auto& one : heard) {
    EXPECT_EQ(one.change, Json({{"kind", std::string(api::runs::kTaskRunChange)}, {"item_id", due}}));
    EXPECT_EQ(one.next_run_at, next);
  }
  EXPECT_EQ(heard.front().status, "");
  EXPECT_NE(heard[1].status, "");
  EXPECT_NE(heard.back().status, "");
  EXPECT_NE(heard.back().status, "running");
}

// A task that ran while the clock was a day ahead has its next run a day out; once the clock is set right, the
// next tick brings it back within one period, and it runs then. A next run within its period stands.
TEST_F(TaskRunRoutes, ANextRunComputedOnAClockThatWasAheadIsComputedAgain) {
  testing::ScopedEnv zone("TZ", "UTC");
  const auto now = task_schedule::Instant(std::chrono::system_clock::now());
  const auto ahead = now + 24h;
  const Json every_5 = {{"type", "recurring"}, {"repeat", "minutes"}, {"every", 5}};
  // Daily at a time of day six hours from now, so that it is not due during the test.
  const auto later = std::chrono::floor<std::chrono::minutes>(now + 6h);
  const std::chrono::hh_mm_ss time_of_day{later - std::chrono::floor<std::chrono::days>(later)};
  const Json daily = {{"type", "recurring"},
                      {"repeat", "daily"},
                      {"time", fmt::format("{:02}:{:02}", time_of_day.hours().count(), time_of_day.minutes().count())}};
  const std::string wrong = add_task("wrong", plan({{"trigger", every_5}, {"next_run_at", task_schedule::iso(ahead)}}));
  // A daily task that ran while the clock was ahead has its next run past the one the trigger gives now.
  const std::string daily_id = add_task(
      "daily", plan({{"trigger", daily}, {"next_run_at", task_schedule::iso(*task_schedule::next_run(daily, ahead))}}));

  ASSERT_TRUE(tick_of(app_->state(), ahead));
  ASSERT_TRUE(wait_ended(1));
  EXPECT_EQ(config_of(wrong)["next_run_at"], task_schedule::iso(ahead + 5min));
  const std::string fine_next = task_schedule::iso(now + 3min);
  const std::string fine = add_task("fine", plan({{"trigger", every_5}, {"next_run_at", fine_next}}));

  log::Capture capture;
  ASSERT_TRUE(tick_of(app_->state(), now));
  EXPECT_EQ(config_of(wrong)["next_run_at"], task_schedule::iso(now + 5min));
  EXPECT_EQ(config_of(fine)["next_run_at"], fine_next);
  EXPECT_EQ(config_of(daily_id)["next_run_at"], task_schedule::iso(later));
  EXPECT_EQ(capture.named("task_schedule_recomputed").size(), 2u);
  EXPECT_EQ(store::list_runs(*state().db, wrong, 10).value().size(), 1u);

  // A tick after the corrected next run starts the task again (and the one that was fine).
  ASSERT_TRUE(tick_of(app_->state(), now + 5min + kTickInterval));
  ASSERT_TRUE(wait_ended(3));
  EXPECT_EQ(store::list_runs(*state().db, wrong, 10).value().size(), 2u);
  EXPECT_TRUE(store::list_runs(*state().db, daily_id, 10).value().empty());
}

// A daily task saved in Paris, on a computer that then moves to New York: its next run becomes 09:00 New York
// time at the next tick, not once the Paris one has passed. A task already at 09:00 New York time stands.
TEST_F(TaskRunRoutes, ADailyNextRunFollowsTheComputersZone) {
  const auto now = task_schedule::Instant(std::chrono::system_clock::now());
  const Json daily = {{"type", "recurring"}, {"repeat", "daily"}, {"time", "09:00"}};
  std::string paris;
  {
    testing::ScopedEnv zone("TZ", "Europe/Paris");
    const Reply made = call("POST", "/api/v1/tasks", json::dump(plan({{"name", "Digest"}, {"trigger", daily}})));
    ASSERT_EQ(made.status, 201) << made.body;
    paris = json::parse(made.body).value()["id"].get<std::string>();
  }
  testing::ScopedEnv zone("TZ", "America/New_York");
  const std::string new_york_next = task_schedule::iso(*task_schedule::next_run(daily, now));
  const std::string settled = add_task("settled", plan({{"trigger", daily}, {"next_run_at", new_york_next}}));
  ASSERT_NE(config_of(paris)["next_run_at"], new_york_next);

  ASSERT_TRUE(tick_of(app_->state(), now));
  const Json moved = config_of(paris)["next_run_at"];
  EXPECT_EQ(moved, new_york_next);
  const auto at = task_schedule::parse_rfc3339(moved.get<std::string>());
  ASSERT_TRUE(at);
  const auto wall =
      local_time::wall_time(std::chrono::time_point_cast<std::chrono::system_clock::duration>(*at), "America/New_York");
  const auto time_of_day = wall.time - std::chrono::floor<std::chrono::days>(wall.time);
  EXPECT_EQ(time_of_day, 9h);
  EXPECT_EQ(config_of(settled)["next_run_at"], new_york_next);
  EXPECT_TRUE(store::list_runs(*state().db, paris, 10).value().empty());
}

// Cloud tasks: two signed-in backends on one fake cloud play two desktops of the same person.
Json cloud_task(std::string_view id, const Json& config) {
  Json data = {{"ID", id},
               {"TASK_NAME", id},
               {"CONFIG", json::dump(config)},
               {"CREATOR", "x"},
               {"CREATED_AT", "2025-01-01 00:00:00"},
               {"UPDATED_AT", "2025-01-01 00:00:00"}};
  return Json{{"kind", "task"}, {"item_id", id}, {"name", id}, {"data", data}};
}
Json cloud_config(testing::FakeCloud& cloud, std::string_view id) {
  return parse(cloud.item("task", id).value()["data"]["CONFIG"].get<std::string>());
}

TEST(CloudTaskSchedule, APendingItemGetsItsNextRunAndADueOneStartsOnOneDesktop) {
  testing::FakeCloud cloud;
  testing::SignedInApp here(cloud);
  testing::SignedInApp there(cloud);
  const auto now = task_schedule::Instant(std::chrono::system_clock::now());
  const Json daily = {{"type", "recurring"}, {"repeat", "daily"}, {"time", "09:00"}};
  // Planless, so a start that gets through writes its failed run at once.
  cloud.put_item_as("elsewhere", cloud_task("pending", {{"trigger", daily}, {"schedule_pending", true}}));
  cloud.put_item_as("elsewhere",
                    cloud_task("due", {{"trigger", daily}, {"next_run_at", task_schedule::iso(now - 1h)}}));

  // The second desktop has read the list before the first one stores the next run.
  ASSERT_TRUE(runtime::block_on(quorvia::tasks::list(api::cloud::move_deps(there.state()))));
  ASSERT_TRUE(tick_of(here.state(), now));
  ASSERT_TRUE(tick_of(there.state(), now));

  const std::string next = task_schedule::iso(*task_schedule::next_run(daily, now));
  const Json pending = cloud_config(cloud, "pending");
  EXPECT_EQ(pending["next_run_at"], next);
  EXPECT_FALSE(pending.contains("schedule_pending"));
  EXPECT_EQ(cloud_config(cloud, "due")["next_run_at"], next);
  const std::string runs = "SELECT RUN_ID FROM config_TASK_RUNS WHERE TASK_ID = 'due'";
  EXPECT_EQ(here.count(runs) + there.count(runs), 1);
  EXPECT_EQ(here.count("SELECT RUN_ID FROM config_TASK_RUNS WHERE TASK_ID = 'pending'"), 0);
}

// The desktops that share a cloud task may each be in a zone of their own: a time of day's next run stored by a
// desktop in Paris stands on one in New York, while a next run a day out is brought back on either.
TEST(CloudTaskSchedule, AnotherDesktopsZoneStandsButAClockThatWasAheadDoesNot) {
  testing::FakeCloud cloud;
  testing::SignedInApp here(cloud);
  testing::ScopedEnv zone("TZ", "America/New_York");
  // Noon or one o'clock in New York: the next 09:00 in Paris comes before the next one in New York.
  const auto now =
      task_schedule::Instant(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) + 17h);
  const Json daily = {{"type", "recurring"}, {"repeat", "daily"}, {"time", "09:00"}};
  const std::string paris = task_schedule::iso(*task_schedule::next_run(daily, now, "Europe/Paris"));
  cloud.put_item_as("elsewhere", cloud_task("paris", {{"trigger", daily}, {"next_run_at", paris}}));
  const auto ahead = *task_schedule::next_run(daily, now + 48h, "Europe/Paris");
  cloud.put_item_as("elsewhere", cloud_task("ahead", {{"trigger", daily}, {"next_run_at", task_schedule::iso(ahead)}}));

  ASSERT_TRUE(tick_of(here.state(), now));
  EXPECT_EQ(cloud_config(cloud, "paris")["next_run_at"], paris);
  EXPECT_EQ(cloud_config(cloud, "ahead")["next_run_at"], task_schedule::iso(*task_schedule::next_run(daily, now)));
}

}  // namespace
}  // namespace quorvia::task_scheduler
