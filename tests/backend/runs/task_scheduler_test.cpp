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
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/tasks/task_runs.hpp"
#include "backend/tasks/task_schedule.hpp"
#include "backend/tasks/tasks.hpp"
#include "tests/peers/fake_cloud.hpp"
#include "tests/peers/signed_in_app.hpp"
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
  add_task("later", plan({{"trigger", every_5}, {"next_run_at", task_schedule::iso(now + 1h)}}));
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

}  // namespace
}  // namespace quorvia::task_scheduler
