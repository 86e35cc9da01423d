#include "backend/runs/task_scheduler.hpp"

#include <unordered_set>

#include "backend/cloud/cloud_error.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/core/usage.hpp"
#include "backend/tasks/task_runs.hpp"

namespace quorvia::task_scheduler {
namespace {

namespace store = quorvia::tasks;

constexpr std::string_view kModule = "quorvia::task_scheduler";

// How much later than the fresh next run a stored one may lie and still stand: desktops that share a cloud
// task never have quite the same clock, and each rewriting the other's next run would only move it about.
constexpr auto kClockSlack = std::chrono::minutes(1);

std::optional<std::string> next_after(const Json& trigger, task_schedule::Instant now) {
  const auto next = task_schedule::next_run(trigger, now);
  if (!next) return std::nullopt;
  return task_schedule::iso(*next);
}

const CloudError* cloud_cause(const store::TaskError& error) { return std::get_if<CloudError>(&error.cause); }

// The log's sentence for a store failure.
std::string text_of(const store::TaskError& error) {
  if (const auto* cloud = cloud_cause(error)) return cloud->message;
  if (const auto* db_error = std::get_if<db::DbError>(&error.cause)) return db_error->text();
  return std::string(task_runner::kStorageText);
}

void log_unavailable(const std::string& id, const store::TaskError& error) {
  std::vector<log::Field> fields{{"task", id}};
  if (const auto* cloud = cloud_cause(error)) fields.push_back({"reason", std::string(code_name(cloud->code))});
  log::event_fields(log::Level::info, kModule, "task_schedule_cloud_unavailable", fields);
}

// A start the runner refused for want of a plan or model (or of its row) ends as a failed run at once.
std::expected<void, std::string> record_refused(const Deps& deps, const std::string& id, const std::string& kind,
                                                const task_runner::Refusal& refused) {
  auto run = store::start_run(*deps.runner.db, id, "", "schedule");
  if (!run) return std::unexpected(run.error().text());
  auto finished = store::finish_run(*deps.runner.db, json::string_at(*run, "id").value_or(""), store::kFailed,
                                    std::nullopt, std::nullopt, std::string(task_runner::sentence(refused)));
  if (!finished) return std::unexpected(finished.error().text());
  Json props = Json::object();
  props["trigger"] = "schedule";
  props["schedule"] = kind;
  props["status"] = "failed";
  props["reason"] = "not_ready";
  deps.runner.usage->track("Task Run Ended", std::move(props));
  return {};
}

// Stores the next run of a due task, then starts it.
asio::awaitable<std::expected<void, std::string>> start_due(const Deps& deps, const Json& task, const std::string& id,
                                                            const std::string& kind, task_schedule::Instant now) {
  auto stored = co_await store::set_next_run(deps.store, id, next_after(json::member_or_null(task, "trigger"), now),
                                             json::string_at(task, "next_run_at"));
  if (!stored) {
    log_unavailable(id, stored.error());
    co_return std::expected<void, std::string>();
  }
  if (*stored == store::NextRunStored::taken) {
    log::event(log::Level::info, kModule, "task_schedule_taken_elsewhere", {{"task", id}});
    co_return std::expected<void, std::string>();
  }
  task_runner::announce(deps.runner, id);
  auto begun = task_runner::begin(deps.runner, task, "schedule");
  if (begun) co_return std::expected<void, std::string>();
  if (begun.error().code == task_runner::RefusalCode::already_running) {
    log::event(log::Level::info, kModule, "task_schedule_skipped_running", {{"task", id}});
    co_return std::expected<void, std::string>();
  }
  auto recorded = record_refused(deps, id, kind, begun.error());
  if (recorded) task_runner::announce(deps.runner, id);
  co_return recorded;
}

// Whether the stored next run of a repeating task was computed on another clock or in another zone, judged
// against `fresh`, the next run its trigger gives from now. As time passes an interval's next run only moves
// later and a time of day's stays where it is, so a stored run after the fresh one came from a clock that was
// ahead when it was computed. A time of day's run that differs at all was computed in a zone the computer has
// since left (or under other daylight-saving rules); only a local task is judged so, since the desktops that
// share a cloud task may each be in a zone of their own.
bool computed_elsewhere(const Json& trigger, bool local, task_schedule::Instant stored, task_schedule::Instant fresh) {
  if (stored > fresh + kClockSlack) return true;
  const Json& repeat = json::member_or_null(trigger, "repeat");
  const bool time_of_day = repeat == Json("daily") || repeat == Json("weekly");
  return local && time_of_day && stored != fresh;
}

// A repeating task not yet due whose stored next run was computed on a clock set wrong or in another zone
// gets the next run the trigger gives from now, so it never waits longer than its period and a tick.
asio::awaitable<std::expected<void, std::string>> correct_next_run(const Deps& deps, const Json& task,
                                                                   const std::string& id, task_schedule::Instant stored,
                                                                   task_schedule::Instant now) {
  const Json& trigger = json::member_or_null(task, "trigger");
  if (json::member_or_null(trigger, "type") != Json("recurring")) co_return std::expected<void, std::string>();
  const auto fresh = task_schedule::next_run(trigger, now);
  const bool local = json::string_at(task, "location") == store::kLocal;
  if (!fresh || !computed_elsewhere(trigger, local, stored, *fresh)) co_return std::expected<void, std::string>();
  auto moved =
      co_await store::set_next_run(deps.store, id, task_schedule::iso(*fresh), json::string_at(task, "next_run_at"));
  if (!moved) {
    log_unavailable(id, moved.error());
    co_return std::expected<void, std::string>();
  }
  if (*moved == store::NextRunStored::taken) co_return std::expected<void, std::string>();
  log::event(log::Level::info, kModule, "task_schedule_recomputed",
             {{"task", id}, {"moved_by_s", std::chrono::duration_cast<std::chrono::seconds>(*fresh - stored).count()}});
  task_runner::announce(deps.runner, id);
  co_return std::expected<void, std::string>();
}

// The ids of the local tasks: a cloud task whose id also has a local row is that local task, and the local
// row is the one that runs.
std::unordered_set<std::string> local_ids(const std::vector<Json>& listed) {
  std::unordered_set<std::string> ids;
  for (const auto& task : listed) {
    if (json::string_at(task, "location") == store::kLocal) ids.insert(json::string_at(task, "id").value_or(""));
  }
  return ids;
}

// One task's turn in a tick.
asio::awaitable<std::expected<void, std::string>> look_at(const Deps& deps, const Json& task, const std::string& id,
                                                          task_schedule::Instant now) {
  const Json& trigger = json::member_or_null(task, "trigger");
  const Json& type = json::member_or_null(trigger, "type");
  const std::string kind = type.is_string() ? type.get<std::string>() : std::string("manual");
  if (kind == "manual") co_return std::expected<void, std::string>();
  if (json::member_or_null(task, "schedule_pending") == Json(true)) {
    auto stored = co_await store::set_next_run(deps.store, id, next_after(trigger, now));
    if (!stored)
      log_unavailable(id, stored.error());
    else
      task_runner::announce(deps.runner, id);
    co_return std::expected<void, std::string>();
  }
  const Json& next_run_at = json::member_or_null(task, "next_run_at");
  if (!next_run_at.is_string()) co_return std::expected<void, std::string>();
  auto due = task_schedule::parse_rfc3339(next_run_at.get_ref<const std::string&>());
  if (!due) {
    log::event(log::Level::warn, kModule, "task_schedule_unreadable", {{"task", id}});
    auto cleared = co_await store::set_next_run(deps.store, id, std::nullopt);
    if (!cleared) co_return std::unexpected(text_of(cleared.error()));
    task_runner::announce(deps.runner, id);
    co_return std::expected<void, std::string>();
  }
  if (*due > now) co_return co_await correct_next_run(deps, task, id, *due, now);
  co_return co_await start_due(deps, task, id, kind, now);
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> tick(Deps deps, task_schedule::Instant now) {
  auto listed = co_await store::list(deps.store);
  if (!listed) co_return std::unexpected(listed.error().text());
  const auto local = local_ids(*listed);
  for (const auto& task : *listed) {
    const std::string id = json::string_at(task, "id").value_or("");
    if (json::string_at(task, "location") != store::kLocal && local.contains(id)) continue;
    auto looked = co_await look_at(deps, task, id, now);
    if (!looked) co_return looked;
  }
  co_return std::expected<void, std::string>();
}

runtime::AbortHandle start(DepsFn deps, runtime::Clock::duration interval, NowFn now) {
  if (!now) now = [] { return task_schedule::Instant(std::chrono::system_clock::now()); };
  return runtime::spawn("task_scheduler", [deps = std::move(deps), interval, now]() -> asio::awaitable<void> {
    for (;;) {
      {
        auto held = deps();
        if (!held) co_return;
        auto ticked = co_await tick(std::move(*held), now());
        if (!ticked) log::event(log::Level::warn, kModule, "task_scheduler_tick_failed", {{"error", ticked.error()}});
      }
      co_await runtime::sleep_for(interval);
    }
  });
}

}  // namespace quorvia::task_scheduler
