#pragma once
// What the runners of runs/ work with, built from the shared state: the task runner, the scheduler and the
// remote work loop.
#include <memory>
#include <string_view>

#include "backend/api/error.hpp"
#include "backend/runs/remote_work.hpp"
#include "backend/runs/task_runner.hpp"
#include "backend/runs/task_scheduler.hpp"

namespace quorvia {
struct State;
}

namespace quorvia::api::runs {

// The kind of the change the page hears when a task's runs or its next run changed: its "item_id" is the
// task's id.
inline constexpr std::string_view kTaskRunChange = "task_run";

// The database, usage, active runs and running turns of the state (shared, so a run keeps the state
// alive), with the chat engine's turn deps and model placement; its changes reach the page through the
// cloud store's listener as `kTaskRunChange`.
[[nodiscard]] task_runner::Deps runner_deps(const std::shared_ptr<State>& state);

// The task store and the runner.
[[nodiscard]] task_scheduler::Deps scheduler_deps(const std::shared_ptr<State>& state);
// `scheduler_deps` of the state while it lives; holds it weakly.
[[nodiscard]] task_scheduler::DepsFn scheduler_source(const std::shared_ptr<State>& state);

// The remote turns' cloud calls, the provider client, the stored connections and the chat turn.
[[nodiscard]] remote_turns::WorkDeps work_deps(const std::shared_ptr<State>& state);
// `work_deps` of the state while it lives; holds it weakly.
[[nodiscard]] remote_turns::WorkSource work_source(const std::shared_ptr<State>& state);

// The page's error for a refused start: 409 with the sentence, the database's answer for `storage`.
[[nodiscard]] ApiError refusal_error(const task_runner::Refusal& refusal);

}  // namespace quorvia::api::runs
