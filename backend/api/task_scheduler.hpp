#pragma once
// The task scheduler: one background loop that looks at every task, local and cloud, keeps each task's
// "next_run_at" up to date and starts the due ones with the trigger "schedule". Its only store is the
// "next_run_at" member (and the cloud's "schedule_pending" flag) of the tasks' CONFIG documents. The next
// run is stored before a run starts, so an interruption between the two loses that occurrence rather than
// running it twice.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>

#include "backend/api/error.hpp"
#include "backend/common/async.hpp"
#include "backend/tasks/task_schedule.hpp"

namespace quorvia {
struct State;
}

namespace quorvia::api::tasks {

inline constexpr runtime::Clock::duration kTickInterval = std::chrono::seconds(20);

// One pass over all tasks, each judged against `now`. Fails when the task list cannot be read, when an
// unreadable "next_run_at" cannot be cleared, or when the failed run of a refused start cannot be written;
// the tasks after that wait for the next tick.
[[nodiscard]] asio::awaitable<std::expected<void, ApiError>> scheduler_tick(std::shared_ptr<State> state,
                                                                            task_schedule::Instant now);

// The time source of the loop; the system clock unless a test gives another.
using NowFn = std::function<task_schedule::Instant()>;

// Starts the loop and returns at once: a tick at once, then one `interval` after each tick ends. A failed
// tick is logged ("task_scheduler_tick_failed") and never stops the loop. The loop holds the state only
// during a tick and ends once the backend is gone.
runtime::AbortHandle start_scheduler(const std::shared_ptr<State>& state,
                                     runtime::Clock::duration interval = kTickInterval, NowFn now = {});

}  // namespace quorvia::api::tasks
