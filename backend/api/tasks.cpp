/*
 * Reads, checks and changes tasks on behalf of the HTTP routes and other callers. A route entry
 * unpacks the request and awaits a handler; the handler validates the body, calls the task store
 * through dependencies built from `State`, and turns the stored task into a row with its newest
 * run. Creating and updating run every check on the body before the store is asked to write, so a
 * refused request changes nothing. Updating and deleting first go through `require`, which settles
 * the 404. Store failures are mapped to API errors in one place, `task_error`, or by
 * `ApiError::from` for plain reads.
 */
#include "backend/api/tasks.hpp"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "backend/agents/agent_fields.hpp"
#include "backend/api/agents.hpp"
#include "backend/api/cloud_deps.hpp"
#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/home/categories.hpp"
#include "backend/providers/providers.hpp"
#include "backend/runs/task_runner.hpp"
#include "backend/tasks/task_runs.hpp"
#include "backend/tasks/tasks.hpp"

namespace quorvia::api::tasks {
namespace {

namespace store = quorvia::tasks;

constexpr std::string_view kNotObject = "Expected an object.";
constexpr std::string_view kNotFound = "No such task.";

// A rule of the task's fields that the request broke.
ApiError broken(std::string sentence) { return ApiError::unprocessable(std::move(sentence)); }

// `status` is the success status, such as 201 for a creation; an error brings its own.
Response answer(std::expected<Json, ApiError> result, std::uint16_t status = 200) {
  if (!result) return error_response(result.error());
  return json_response(*result, status);
}

store::Deps deps_of(const std::shared_ptr<State>& state) { return cloud::move_deps(state); }

const Json& member(const Json& object, std::string_view key) { return json::member_or_null(object, key); }

// The task row of a task JSON whose newest run is `last_run`.
Json shown(const Json& task, Json last_run) {
  // Works on a copy, so the caller's task keeps its "schedule_pending" flag.
  Json out = task;
  json::remove(out, "schedule_pending");
  out["last_run"] = std::move(last_run);
  return out;
}

}  // namespace

std::expected<Json, ApiError> row(State& state, const Json& task) {
  // A limit of 1 is enough, as the store lists the newest runs first. A task that has not run yet
  // gets a null "last_run" rather than an error.
  auto runs = store::list_runs(*state.db, json::string_at(task, "id").value_or(""), 1);
  if (!runs) return std::unexpected(ApiError::from(runs.error()));
  return shown(task, runs->empty() ? Json() : std::move(runs->front()));
}

ApiError not_found() { return ApiError::not_found(std::string(kNotFound)); }

ApiError task_error(const store::TaskError& error) {
  // The code decides which alternative of `cause` is read: `cloud` must come with a `CloudError`,
  // since `std::get` throws on any other. `storage` leaves the switch and is looked at below.
  switch (error.code) {
    case store::TaskErrorCode::name_taken:
      return ApiError::conflict(fmt::format("A task named '{}' already exists.", error.name));
    case store::TaskErrorCode::cloud:
      return ApiError::from(std::get<CloudError>(error.cause));
    case store::TaskErrorCode::storage:
      break;
  }
  if (const auto* db_error = std::get_if<db::DbError>(&error.cause)) return ApiError::from(*db_error);
  // Reached when the cause holds no database error; the caller then gets the general database text
  // with a 500.
  return ApiError::make(500, std::string(ApiError::kDbText));
}

asio::awaitable<std::expected<Json, ApiError>> require(std::shared_ptr<State> state, std::string id) {
  auto task = co_await store::get(deps_of(state), std::move(id));
  if (!task) co_return std::unexpected(ApiError::from(task.error()));
  // There are two layers to unwrap: the outer one says whether the read worked, the inner one
  // whether the task exists. Only an empty inner one is a 404.
  if (!*task) co_return std::unexpected(not_found());
  co_return std::move(**task);
}

asio::awaitable<std::expected<Json, ApiError>> list(std::shared_ptr<State> state) {
  auto tasks = co_await store::list(deps_of(state));
  if (!tasks) co_return std::unexpected(ApiError::from(tasks.error()));
  std::vector<std::string> ids;
  ids.reserve(tasks->size());
  // One id per task, in the same order. A task without an id still adds an empty one, because
  // leaving it out would shift the runs of every task after it.
  for (const auto& task : *tasks) ids.push_back(json::string_at(task, "id").value_or(""));
  // One run query per task, all under one hold of the database.
  auto newest = co_await runtime::blocking([&] { return store::newest_runs(*state->db, ids); });
  if (!newest) co_return std::unexpected(ApiError::from(newest.error()));
  Json rows = Json::array();
  // Pairs by position: entry i of `newest` belongs to task i, so neither list may be sorted or
  // filtered between the query and this loop.
  for (std::size_t i = 0; i < tasks->size(); ++i) rows.push_back(shown((*tasks)[i], std::move((*newest)[i])));
  co_return Json::object({{"rows", std::move(rows)}});
}

asio::awaitable<std::expected<Json, ApiError>> create(std::shared_ptr<State> state, Json body) {
  if (!body.is_object()) co_return std::unexpected(ApiError::unprocessable(std::string(kNotObject)));
  // The checks run in a fixed order and the first broken rule is the one answered. A body with
  // both a bad name and a bad model reports the name.
  auto name = store::new_name(body);
  if (!name) co_return std::unexpected(broken(std::move(name).error()));
  // Types are checked before `fields` builds the task's settings from the body, and the model and
  // browser checks then judge those settings, not the raw body.
  if (auto checked = store::check_types(body); !checked) co_return std::unexpected(broken(std::move(checked).error()));
  Json task_fields = store::fields(body, nullptr);
  if (auto model = quorvia::providers::check_model_choice(task_fields); !model)
    co_return std::unexpected(broken(std::move(model).error()));
  // The null pointer stands where an update passes the task's earlier settings; a new task has
  // none.
  if (auto browser = quorvia::agents::check_browser(*state->db, state->probes, nullptr, task_fields); !browser) {
    co_return std::unexpected(agent_error(browser.error()));
  }
  // Worked out before the store is called, so that a bad trigger is answered as a broken rule and
  // no task is left behind.
  auto schedule = task_schedule::scheduled(member(body, "trigger"), std::chrono::system_clock::now());
  if (!schedule) co_return std::unexpected(broken(std::move(schedule).error()));

  auto created = co_await store::create(deps_of(state), std::move(*name), std::move(task_fields),
                                        std::string(store::kOwnerAddress), std::move(schedule->first),
                                        std::move(schedule->second));
  if (!created) co_return std::unexpected(task_error(created.error()));
  // Counted only once the store has accepted the task, so refused requests do not appear as
  // created ones.
  state->usage.track("Task Created", Json::object());
  categories::place_last(*state->db, "tasks", json::string_at(*created, "id").value_or(""), std::nullopt, "i");
  co_return row(*state, *created);
}

asio::awaitable<std::expected<Json, ApiError>> get(std::shared_ptr<State> state, std::string id) {
  auto task = co_await require(state, std::move(id));
  if (!task) co_return std::unexpected(std::move(task).error());
  co_return row(*state, *task);
}

asio::awaitable<std::expected<Json, ApiError>> update(std::shared_ptr<State> state, std::string id, Json body) {
  // `id` is copied here because the store call at the end still needs it.
  auto found = co_await require(state, id);
  if (!found) co_return std::unexpected(std::move(found).error());
  // The name, fields, browser and schedule checks all compare against this one snapshot, so they
  // agree on what the task was before the change.
  const Json current = std::move(*found);
  if (!body.is_object()) co_return std::unexpected(ApiError::unprocessable(std::string(kNotObject)));
  if (auto checked = store::check_types(body); !checked) co_return std::unexpected(broken(std::move(checked).error()));
  auto name = store::changed_name(body, current);
  if (!name) co_return std::unexpected(broken(std::move(name).error()));
  // The current task is passed along with the body, where a creation passes null.
  Json task_fields = store::fields(body, &current);
  if (auto model = quorvia::providers::check_model_choice(task_fields); !model)
    co_return std::unexpected(broken(std::move(model).error()));
  // The browser check gets the old settings in the form of an agent's configuration, so it can
  // judge the change against what was there before.
  const Json before = store::as_agent_config(current);
  if (auto browser = quorvia::agents::check_browser(*state->db, state->probes, &before, task_fields); !browser) {
    co_return std::unexpected(agent_error(browser.error()));
  }
  auto schedule = store::changed_schedule(body, current, std::chrono::system_clock::now());
  if (!schedule) co_return std::unexpected(broken(std::move(schedule).error()));
  // Read from the body and handed to the store with the change. A value that cannot be read is
  // refused as a broken rule, before anything is written.
  auto seen = cloud_store::based_on(body);
  if (!seen) co_return std::unexpected(broken(std::move(seen).error()));

  auto updated = co_await store::update(deps_of(state), std::move(id), std::move(*name), std::move(task_fields),
                                        std::move(schedule->first), std::move(schedule->second), *seen);
  if (!updated) co_return std::unexpected(task_error(updated.error()));
  // The task existed at the start, but it can be deleted while this coroutine waits. The store
  // then answers an empty value, which becomes the same 404 as an unknown id.
  if (!*updated) co_return std::unexpected(not_found());
  co_return row(*state, **updated);
}

asio::awaitable<std::expected<void, ApiError>> remove(std::shared_ptr<State> state, std::string id) {
  auto found = co_await require(state, id);
  if (!found) co_return std::unexpected(std::move(found).error());
  // Collected before the delete, while the task's runs can still be looked up; afterwards there
  // would be no rows to find them by. A failure here ends the call with the task untouched.
  auto stops = task_runner::stops_of_task(*state->db, state->task_runs, id);
  if (!stops) co_return std::unexpected(ApiError::from(stops.error()));
  auto removed = co_await store::remove(deps_of(state), std::move(id));
  // Told to stop once their rows are gone, so a stopping run never writes its end into a deleted task's
  // history (its end then reads "unknown").
  for (const auto& stop : *stops) stop->notify();
  if (!removed) co_return std::unexpected(task_error(removed.error()));
  co_return std::expected<void, ApiError>();
}

asio::awaitable<Response> list_route(std::shared_ptr<State> state, Request) {
  co_return answer(co_await list(std::move(state)));
}

asio::awaitable<Response> create_route(std::shared_ptr<State> state, Request request) {
  co_return answer(co_await create(std::move(state), std::move(request.json)), 201);
}

asio::awaitable<Response> get_route(std::shared_ptr<State> state, Request request) {
  co_return answer(co_await get(std::move(state), request.param("task_id")));
}

asio::awaitable<Response> update_route(std::shared_ptr<State> state, Request request) {
  std::string id = request.param("task_id");
  co_return answer(co_await update(std::move(state), std::move(id), std::move(request.json)));
}

asio::awaitable<Response> delete_route(std::shared_ptr<State> state, Request request) {
  auto removed = co_await remove(std::move(state), request.param("task_id"));
  // Success has no JSON to send, so this entry builds its reply itself instead of going through
  // `answer`.
  if (!removed) co_return error_response(removed.error());
  co_return Response{204, "application/json", ""};
}

}  // namespace quorvia::api::tasks
