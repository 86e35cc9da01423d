#pragma once
// The task routes: the list (GET /api/v1/tasks), creating a task (POST /api/v1/tasks), and reading,
// changing and deleting one (GET, PUT, DELETE /api/v1/tasks/{task_id}). The rules of a task's fields are
// the task store's; a broken one answers 422 with its sentence. Each route is a thin entry around a handler
// that answers JSON or an `ApiError`, so that the side panel and the assistant's tools can call the same
// handlers.
//
// Task row (what every route answers for a task): the store's task JSON without "schedule_pending"
// ("location" takes its place) and with "last_run" last: the newest run, or null.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "backend/api/error.hpp"
#include "backend/api/routes.hpp"
#include "backend/common/json_fwd.hpp"

namespace quorvia {
struct State;
}
namespace quorvia::tasks {
struct TaskError;
}

namespace quorvia::api::tasks {

// The task row of a task JSON (500 when its runs cannot be read).
[[nodiscard]] std::expected<Json, ApiError> row(State& state, const Json& task);

// The task of this id, or 404 "No such task.".
[[nodiscard]] asio::awaitable<std::expected<Json, ApiError>> require(std::shared_ptr<State> state, std::string id);

// 404 "No such task.".
[[nodiscard]] ApiError not_found();

// 409 "A task named '{name}' already exists." for a taken name; the database's or the cloud's answer else.
[[nodiscard]] ApiError task_error(const quorvia::tasks::TaskError& error);

// The handlers. `list` answers {"rows": [task rows by name]}; `create` the new task's row; `get` and
// `update` the task's row; `remove` nothing (runs of the task in progress are told to stop first).
[[nodiscard]] asio::awaitable<std::expected<Json, ApiError>> list(std::shared_ptr<State> state);
[[nodiscard]] asio::awaitable<std::expected<Json, ApiError>> create(std::shared_ptr<State> state, Json body);
[[nodiscard]] asio::awaitable<std::expected<Json, ApiError>> get(std::shared_ptr<State> state, std::string id);
[[nodiscard]] asio::awaitable<std::expected<Json, ApiError>> update(std::shared_ptr<State> state, std::string id,
                                                                    Json body);
[[nodiscard]] asio::awaitable<std::expected<void, ApiError>> remove(std::shared_ptr<State> state, std::string id);

// The route entries: 200 for the list, the reads and the change, 201 for the creation, 204 for the delete.
asio::awaitable<Response> list_route(std::shared_ptr<State> state, Request request);
asio::awaitable<Response> create_route(std::shared_ptr<State> state, Request request);
asio::awaitable<Response> get_route(std::shared_ptr<State> state, Request request);
asio::awaitable<Response> update_route(std::shared_ptr<State> state, Request request);
asio::awaitable<Response> delete_route(std::shared_ptr<State> state, Request request);

}  // namespace quorvia::api::tasks
