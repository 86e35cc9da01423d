/*
 * Turns HTTP requests about a task's runs into calls on the task runner and the run store, and
 * their results into JSON or error replies. A route entry reads its path and query parameters and
 * awaits its handler, then `respond` builds the reply. Starting and stopping go through the task
 * runner, whereas the two reads ask the cloud mirror to pull first and then answer from the local
 * database. `require_run` ties a run id to the task in the path, and a stop passes it twice,
 * before and after.
 */
#include "backend/api/task_runs.hpp"

#include <charconv>

#include "backend/api/cloud_deps.hpp"
#include "backend/api/runs_deps.hpp"
#include "backend/api/system.hpp"
#include "backend/api/tasks.hpp"
#include "backend/app/state.hpp"
#include "backend/cloud/cloud_data.hpp"
#include "backend/common/json.hpp"
#include "backend/runs/task_runner.hpp"
#include "backend/tasks/task_runs.hpp"

namespace quorvia::api::tasks {
namespace {

namespace store = quorvia::tasks;

constexpr std::int64_t kDefaultLimit = 20;
constexpr std::int64_t kMaxLimit = 100;

// The status applies to success only; a failure takes its status from the `ApiError`.
Response respond(std::expected<Json, ApiError> result, std::uint16_t status = 200) {
  if (!result) return error_response(result.error());
  return json_response(*result, status);
}

}  // namespace

std::expected<Json, ApiError> require_run(State& state, const std::string& task_id, const std::string& run_id) {
  auto run = store::get_run(*state.db, run_id);
  if (!run) return std::unexpected(ApiError::from(run.error()));
  // A run of another task gets the same answer as an unknown id, so a caller cannot tell the two
  // apart. A run without a "task_id" text matches no task and is refused too.
  if (!*run || json::string_at(**run, "task_id") != task_id) {
    return std::unexpected(ApiError::not_found(std::string(kNoRunText)));
  }
  return std::move(**run);
}

asio::awaitable<std::expected<Json, ApiError>> start(std::shared_ptr<State> state, std::string task_id) {
  auto task = co_await require(state, std::move(task_id));
  if (!task) co_return std::unexpected(std::move(task).error());
  auto begun = task_runner::begin(runs::runner_deps(state), *task, "manual");
  if (!begun) co_return std::unexpected(runs::refusal_error(begun.error()));
  co_return std::move(*begun);
}

asio::awaitable<std::expected<Json, ApiError>> stop_run(std::shared_ptr<State> state, std::string task_id,
                                                        std::string run_id) {
  // Checked before the stop, so a run id paired with the wrong task leaves that run going.
  if (auto run = require_run(*state, task_id, run_id); !run) co_return run;
  // The pointer aims at `state->task_runs` but shares ownership of the whole `State`, which keeps
  // the table alive while the stop is awaited.
  co_await task_runner::stop(std::shared_ptr<task_runner::ActiveRuns>(state, &state->task_runs), run_id);
  co_return require_run(*state, task_id, run_id);
}

asio::awaitable<std::expected<Json, ApiError>> list_runs(std::shared_ptr<State> state, std::string task_id,
                                                         std::int64_t limit) {
  if (limit < 1 || limit > kMaxLimit) co_return std::unexpected(ApiError::unprocessable(std::string(kLimitText)));
  auto task = co_await require(state, task_id);
  if (!task) co_return std::unexpected(std::move(task).error());
  // The result of the pull is not looked at: the rows below come from the local database either
  // way.
  co_await cloud_data::pull_list(cloud::mirror_deps(*state), cloud_data::kTaskRuns,
                                 std::pair<std::string, std::string>{"TASK_ID", task_id});
  auto runs = store::list_runs(*state->db, task_id, limit);
  if (!runs) co_return std::unexpected(ApiError::from(runs.error()));
  Json rows = Json::array();
  for (auto& run : *runs) rows.push_back(std::move(run));
  co_return Json::object({{"rows", std::move(rows)}});
}

asio::awaitable<std::expected<Json, ApiError>> get_run(std::shared_ptr<State> state, std::string task_id,
                                                       std::string run_id) {
  co_await cloud_data::pull_one(cloud::mirror_deps(*state), cloud_data::kTaskRuns, run_id);
  co_return require_run(*state, task_id, run_id);
}

asio::awaitable<Response> start_route(std::shared_ptr<State> state, Request request) {
  co_return respond(co_await start(std::move(state), request.param("task_id")), 202);
}

asio::awaitable<Response> stop_route(std::shared_ptr<State> state, Request request) {
  co_return respond(co_await stop_run(std::move(state), request.param("task_id"), request.param("run_id")));
}

asio::awaitable<Response> list_runs_route(std::shared_ptr<State> state, Request request) {
  if (auto repeated = system::repeated_query_member(request, {"limit"})) co_return std::move(*repeated);
  std::int64_t limit = kDefaultLimit;
  if (auto text = request.query_param("limit")) {
    std::uint64_t value = 0;
    const auto* end = text->data() + text->size();
    const auto parsed = std::from_chars(text->data(), end, value);
    // The whole text must be digits: "20x" stops short of `end`, while "-1" and a number too large
    // for 64 bits set `ec`.
    if (text->empty() || parsed.ec != std::errc() || parsed.ptr != end) {
      co_return text_response(400, "Failed to deserialize query string: limit: invalid digit found in string");
    }
    // Too large a value is cut to 101 before the signed cast, so 150 or 2^63 reaches `list_runs`
    // as 101 and gets its limit error rather than wrapping negative. Zero passes through and is
    // refused there as well.
    limit = value > static_cast<std::uint64_t>(kMaxLimit) ? kMaxLimit + 1 : static_cast<std::int64_t>(value);
  }
  co_return respond(co_await list_runs(std::move(state), request.param("task_id"), limit));
}

asio::awaitable<Response> get_run_route(std::shared_ptr<State> state, Request request) {
  co_return respond(co_await get_run(std::move(state), request.param("task_id"), request.param("run_id")));
}

}  // namespace quorvia::api::tasks
