#pragma once
// The task run routes: starting a run (POST /api/v1/tasks/{task_id}/runs), stopping one
// (POST .../runs/{run_id}/stop), the task's newest runs (GET .../runs) and one run (GET .../runs/{run_id}).
// Each route is a thin entry around a handler that answers JSON or an `ApiError`, so that the side panel
// can call the same handlers; the runs themselves are the task runner's (runs/task_runner.hpp).
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "backend/api/error.hpp"
#include "backend/api/routes.hpp"
#include "backend/common/async.hpp"
#include "backend/common/json_fwd.hpp"

namespace quorvia {
struct State;
}

namespace quorvia::api::tasks {

inline constexpr std::string_view kNoRunText = "No such run.";
inline constexpr std::string_view kLimitText = "limit must be 1 to 100.";

// The run of that task with its messages; 404 "No such run." for an unknown run or another task's.
[[nodiscard]] std::expected<Json, ApiError> require_run(State& state, const std::string& task_id,
                                                        const std::string& run_id);

// The handlers, also called by the side panel: `start` answers the new run (409 when already running,
// without a plan or without a model), `stop_run` the run after it was told to stop (waiting at most 10 s
// for its end), `list_runs` the task's newest runs ({"rows"}), `get_run` one run.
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

}  // namespace quorvia::api::tasks
