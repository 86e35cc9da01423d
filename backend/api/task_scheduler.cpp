/*
 * Runs scheduled tasks by polling: a spawned loop calls `scheduler_tick`, which lists the tasks
 * and decides for each whether to skip it, plan its next run, clear it or start it through
 * `start_due`. A pass measures every task against the one `now` it was given. Tasks are handled
 * one after another, so an error that is returned ends the pass, while one that is only logged
 * lets it go on. A refused start still leaves a trace, as a run row opened and at once finished as
 * failed.
 */
#include "backend/api/task_scheduler.hpp"

#include <unordered_set>
#include <variant>

#include "backend/api/cloud_deps.hpp"
#include "backend/api/task_runs.hpp"
#include "backend/api/tasks.hpp"
#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/tasks/task_runs.hpp"
#include "backend/tasks/tasks.hpp"

namespace quorvia::api::tasks {
namespace {

namespace store = quorvia::tasks;

constexpr std::string_view kModule = "quorvia::api::tasks";

// No next run gives `nullopt`, which is handed to the store in place of a time.
std::optional<std::string> next_after(const Json& trigger, task_schedule::Instant now) {
  const auto next = task_schedule::next_run(trigger, now);
  if (!next) return std::nullopt;
  return task_schedule::iso(*next);
}

void log_unavailable(const std::string& id, const store::TaskError& error) {
  const ApiError api = task_error(error);
  std::vector<log::Field> fields{{"task", id}};
  // Without a cloud reason the event carries the task id alone.
  if (api.cloud) fields.push_back({"reason", std::string(*api.cloud)});
  log::event_fields(log::Level::info, kModule, "task_schedule_cloud_unavailable", fields);
}

// Stores the next run of a due task, then starts it.
asio::awaitable<std::expected<void, ApiError>> start_due(std::shared_ptr<State> state, const Json& task,
                                                         const std::string& id, const std::string& kind,
                                                         task_schedule::Instant now) {
  // The "next_run_at" seen in the listing goes along with the new time. When the store answers
  // `taken`, this pass leaves the occurrence alone.
  auto stored =
      co_await store::set_next_run(cloud::move_deps(state), id, next_after(json::member_or_null(task, "trigger"), now),
                                   json::string_at(task, "next_run_at"));
  // Logged and answered as success, so that one task whose time cannot be stored does not hold up
  // the tasks after it. Nothing is started, because the next run must be stored first.
  if (!stored) {
    log_unavailable(id, stored.error());
    co_return std::expected<void, ApiError>();
  }
  if (*stored == store::NextRunStored::taken) {
    log::event(log::Level::info, kModule, "task_schedule_taken_elsewhere", {{"task", id}});
    co_return std::expected<void, ApiError>();
  }
  auto begun = begin(state, task, "schedule");
  // The next time is already stored here, so an occurrence that meets a run still in progress is
  // dropped, not queued.
  if (std::holds_alternative<AlreadyRunning>(begun)) {
    log::event(log::Level::info, kModule, "task_schedule_skipped_running", {{"task", id}});
    co_return std::expected<void, ApiError>();
  }
  const auto* refused = std::get_if<ApiError>(&begun);
  if (refused == nullptr) co_return std::expected<void, ApiError>();

  // The refusal's text is kept as the error of a failed run, so that the task's history shows why
  // nothing ran at that time.
  auto run = store::start_run(*state->db, id, "", "schedule");
  if (!run) co_return std::unexpected(ApiError::from(run.error()));
  auto finished = store::finish_run(*state->db, json::string_at(*run, "id").value_or(""), store::kFailed, std::nullopt,
                                    std::nullopt, refused->detail);
  if (!finished) co_return std::unexpected(ApiError::from(finished.error()));
  Json props = Json::object();
  props["trigger"] = "schedule";
  props["schedule"] = kind;
  props["status"] = "failed";
  props["reason"] = "not_ready";
  state->usage.track("Task Run Ended", std::move(props));
  co_return std::expected<void, ApiError>();
}

}  // namespace

asio::awaitable<std::expected<void, ApiError>> scheduler_tick(std::shared_ptr<State> state,
                                                              task_schedule::Instant now) {
  auto listed = co_await store::list(cloud::move_deps(state));
  if (!listed) co_return std::unexpected(ApiError::from(listed.error()));
  // A cloud task whose id also has a local row is that local task: the local row is the one that runs.
  std::unordered_set<std::string> local_ids;
  for (const auto& task : *listed) {
    if (json::string_at(task, "location") == store::kLocal) local_ids.insert(json::string_at(task, "id").value_or(""));
  }

  for (const auto& task : *listed) {
    const std::string id = json::string_at(task, "id").value_or("");
    if (json::string_at(task, "location") != store::kLocal && local_ids.contains(id)) continue;
    const Json& trigger = json::member_or_null(task, "trigger");
    const Json& type = json::member_or_null(trigger, "type");
    // A missing trigger or a type that is not text counts as manual, so such a task is left out of
    // scheduling.
    const std::string kind = type.is_string() ? type.get<std::string>() : std::string("manual");
    if (kind == "manual") continue;

    // A pending task only gets its next time worked out from `now`; it is not started in this
    // pass, even if an older "next_run_at" has gone by.
    if (json::member_or_null(task, "schedule_pending") == Json(true)) {
      auto stored = co_await store::set_next_run(cloud::move_deps(state), id, next_after(trigger, now));
      if (!stored) log_unavailable(id, stored.error());
      continue;
    }
    const Json& next_run_at = json::member_or_null(task, "next_run_at");
    if (!next_run_at.is_string()) continue;
    auto due = task_schedule::parse_rfc3339(next_run_at.get_ref<const std::string&>());
    if (!due) {
      log::event(log::Level::warn, kModule, "task_schedule_unreadable", {{"task", id}});
      // Cleared so that the same bad text is not met and logged again at every tick; from then on
      // the task has no time and is skipped above.
      auto cleared = co_await store::set_next_run(cloud::move_deps(state), id, std::nullopt);
      if (!cleared) co_return std::unexpected(task_error(cleared.error()));
      continue;
    }
    // A time equal to `now` is due. With a task due at 10:00:00 and a tick at 10:00:15, the run
    // starts now and the following time is worked out from 10:00:15, not from 10:00:00.
    if (*due > now) continue;
    auto started = co_await start_due(state, task, id, kind, now);
    if (!started) co_return started;
  }
  co_return std::expected<void, ApiError>();
}

runtime::AbortHandle start_scheduler(const std::shared_ptr<State>& state, runtime::Clock::duration interval,
                                     NowFn now) {
  if (!now) now = [] { return task_schedule::Instant(std::chrono::system_clock::now()); };
  return runtime::spawn(
      "task_scheduler", [weak = std::weak_ptr<State>(state), interval, now]() -> asio::awaitable<void> {
        for (;;) {
          {
            // The loop keeps only a weak pointer between ticks. The inner block ends before the
            // sleep, so `held` is released there and does not keep the state alive for a whole
            // interval.
            auto held = weak.lock();
            if (!held) co_return;
            auto ticked = co_await scheduler_tick(held, now());
            if (!ticked) {
              log::event(log::Level::warn, kModule, "task_scheduler_tick_failed", {{"error", ticked.error().detail}});
            }
          }
          co_await runtime::sleep_for(interval);
        }
      });
}

}  // namespace quorvia::api::tasks
