#pragma once
// Task runs: starting one (`begin`, the one way in for the run routes, the side panel and the scheduler),
// its unattended run body, stopping it, the run routes, and the clean-up after runs an earlier process
// left unfinished.
//
// A run is active while its run id is a key of `State::task_runs`; its rounds worker also stands in the
// running chat turns under the run id, so the chat engine's turn cancel stops it too. The run row is final
// before the run leaves both tables, and "Task Run Ended" follows.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "backend/api/error.hpp"
#include "backend/api/routes.hpp"
#include "backend/chat/turn_report.hpp"
#include "backend/common/async.hpp"
#include "backend/common/json_fwd.hpp"
#include "backend/common/runtime.hpp"

namespace quorvia {
struct State;
}

namespace quorvia::api::tasks {

inline constexpr std::string_view kNoPlanText = "This task has no plan yet. Write one on its Plan tab.";
inline constexpr std::string_view kNoModelText = "This task has no model chosen. Pick one on its Run tab.";
inline constexpr std::string_view kAlreadyRunningText = "This task is already running.";
inline constexpr std::string_view kToolLimitText =
    "The task was still calling tools when it reached the limit for one run.";
inline constexpr std::string_view kNoRunText = "No such run.";
inline constexpr std::string_view kLimitText = "limit must be 1 to 100.";
inline constexpr runtime::Clock::duration kStopWait = std::chrono::seconds(10);

// `begin` refused because a run of the task is active.
struct AlreadyRunning {};
using Begun = std::variant<Json, AlreadyRunning, ApiError>;

// Checks the task's plan and model (409 each), writes its "running" row, registers the run, sends "Task
// Run Started" and spawns the run body; answers the new row's run JSON at once. A task with an active run
// (any of its runs) is refused with AlreadyRunning; the check and the claim on the task are one hold of
// the running-tasks lock, so two overlapping starts never both run. `trigger` is "manual" or "schedule".
[[nodiscard]] Begun begin(const std::shared_ptr<State>& state, const Json& task, std::string_view trigger);

// What a run stores at its end: status, output, messages and error (absent ones stored as NULL).
struct Outcome {
  std::string status;
  std::optional<std::string> output;
  std::optional<Json> messages;
  std::optional<std::string> error;
};
// The outcome of what the rounds worker ended with: its turn result, its failure, its abort or an escaped
// exception. Pure.
[[nodiscard]] Outcome outcome(const runtime::TaskEnd<quorvia::chat::TurnOutcome>& ended);

// Removes the run from the running turns, then from the running tasks; writes nothing.
void done(State& state, const std::string& run_id);

// The run of that task with its messages; 404 "No such run." for an unknown run or another task's.
[[nodiscard]] std::expected<Json, ApiError> require_run(State& state, const std::string& task_id,
                                                        const std::string& run_id);

// The handlers, also called by the side panel: `start` answers the new run (409 when already running),
// `stop_run` the run after it was told to stop (waiting at most 10 s for its end), `list_runs` the
// task's newest runs ({"rows"}), `get_run` one run.
[[nodiscard]] asio::awaitable<std::expected<Json, ApiError>> start(std::shared_ptr<State> state, std::string task_id);
[[nodiscard]] asio::awaitable<std::expected<Json, ApiError>> stop_run(std::shared_ptr<State> state, std::string task_id,
                                                                      std::string run_id);
[[nodiscard]] asio::awaitable<std::expected<Json, ApiError>> list_runs(std::shared_ptr<State> state,
                                                                       std::string task_id, std::int64_t limit);
[[nodiscard]] asio::awaitable<std::expected<Json, ApiError>> get_run(std::shared_ptr<State> state, std::string task_id,
                                                                     std::string run_id);

// The route entries: 202 for the start, 200 for the others.
asio::awaitable<Response> start_route(std::shared_ptr<State> state, Request request);
asio::awaitable<Response> stop_route(std::shared_ptr<State> state, Request request);
asio::awaitable<Response> list_runs_route(std::shared_ptr<State> state, Request request);
asio::awaitable<Response> get_run_route(std::shared_ptr<State> state, Request request);

// Marks every "running" row that no active run owns "interrupted" (at start-up: all of them). Logs the
// count, or a warning when the database fails; never fails its caller.
void recover(State& state);

}  // namespace quorvia::api::tasks
