#pragma once
// The task scheduler: one background loop that looks at every task, local and cloud, keeps each task's
// "next_run_at" up to date and starts the due ones with the trigger "schedule". Its only store is the
// "next_run_at" member (and the cloud's "schedule_pending" flag) of the tasks' CONFIG documents. The next
// run is stored before a run starts, so an interruption between the two loses that occurrence rather than
// running it twice.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "backend/common/async.hpp"
#include "backend/runs/task_runner.hpp"
#include "backend/tasks/task_schedule.hpp"
#include "backend/tasks/tasks.hpp"

namespace quorvia::task_scheduler {

inline constexpr runtime::Clock::duration kTickInterval = std::chrono::seconds(20);

// What a tick works with: the task store (local rows and cloud items) and the runner that starts runs.
struct Deps {
  tasks::Deps store;
  task_runner::Deps runner;
};

// One pass over all tasks, each judged against `now`. A repeating task that is not due yet gets its next run
// computed again from `now` when the stored one lies later than that (it was computed while the clock was
// ahead) or, for a local task at a time of day, differs from it (it was computed in another zone); so after
// the clock is set right or the zone changes, such a task waits at most its period and a tick. Fails with a sentence
// for the log when the task list cannot be read, when an unreadable "next_run_at" cannot be cleared, or when the failed
// run of a refused start cannot be written; the tasks after that wait for the next tick.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> tick(Deps deps, task_schedule::Instant now);

// The time source of the loop; the system clock unless a test gives another.
using NowFn = std::function<task_schedule::Instant()>;
// The backend's deps for one tick; nothing once the backend is gone, which ends the loop.
using DepsFn = std::function<std::optional<Deps>()>;

// Starts the loop and returns at once: a tick at once, then one `interval` after each tick ends. A failed
// tick is logged ("task_scheduler_tick_failed") and never stops the loop. The loop holds the deps only
// during a tick.
runtime::AbortHandle start(DepsFn deps, runtime::Clock::duration interval = kTickInterval, NowFn now = {});

}  // namespace quorvia::task_scheduler
