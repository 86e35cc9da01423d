#include "backend/api/tasks.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "backend/api/agents.hpp"
#include "backend/api/chat.hpp"
#include "backend/api/cloud_deps.hpp"
#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"
#include "backend/home/categories.hpp"
#include "backend/tasks/task_runs.hpp"
#include "backend/tasks/tasks.hpp"

namespace quorvia::api::tasks {
namespace {

namespace store = quorvia::tasks;

constexpr std::string_view kNotObject = "Expected an object.";
constexpr std::string_view kNoName = "A task needs a name.";
constexpr std::string_view kNotFound = "No such task.";
// How many of a deleted task's newest runs are told to stop.
constexpr std::int64_t kStopLookback = 1000;

// The text members of a request are counted before trimming.
using store::kTextLimits;
using store::TextLimit;
constexpr std::array<std::string_view, 7> kFields = {"prompt",  "description",      "label",     "browser_access",
                                                     "browser", "browser_devtools", "chat_model"};

ApiError invalid(std::string_view member) {
  return ApiError::unprocessable(fmt::format("'{}' has an invalid value.", member));
}

bool is_field(std::string_view key) { return std::ranges::find(kFields, key) != kFields.end(); }

Response answer(std::expected<Json, ApiError> result, std::uint16_t status = 200) {
  if (!result) return error_response(result.error());
  return json_response(*result, status);
}

store::Deps deps_of(const std::shared_ptr<State>& state) { return cloud::move_deps(state); }

const Json& member(const Json& object, std::string_view key) { return json::member_or_null(object, key); }

// The task row of a task JSON whose newest run is `last_run`.
Json shown(const Json& task, Json last_run) {
  Json out = task;
  json::remove(out, "schedule_pending");
  out["last_run"] = std::move(last_run);
  return out;
}

// The name a change leaves: the body's cleaned "name" when it is a string, else the current one.
std::expected<std::string, ApiError> name_in(const Json& body, const Json& current) {
  const Json& given = member(body, "name");
  if (given.is_string()) return clean_name(given.get_ref<const std::string&>());
  if (!given.is_null()) return std::unexpected(invalid("name"));
  return json::string_at(current, "name").value_or("");
}

// The trigger and next run a change leaves: scheduled anew only when the body's trigger (null: manual)
// differs from the current one.
std::expected<std::pair<Json, Json>, ApiError> schedule_in(const Json& body, const Json& current) {
  Json trigger = member(current, "trigger");
  const Json* given = json::find(body, "trigger");
  if (given == nullptr) return std::pair{std::move(trigger), member(current, "next_run_at")};
  const Json wanted = given->is_null() ? Json{{"type", "manual"}} : *given;
  if (wanted == trigger) return std::pair{std::move(trigger), member(current, "next_run_at")};
  return scheduled(wanted);
}

}  // namespace

std::expected<std::string, ApiError> clean_name(std::string_view text) {
  auto name = store::clean_name(text);
  if (!name) return std::unexpected(ApiError::unprocessable(std::move(name).error()));
  return std::move(*name);
}

std::expected<void, ApiError> check_types(const Json& body) {
  for (const auto& [key, value] : body.items()) {
    if (value.is_null()) continue;
    if (const auto* text = std::ranges::find(kTextLimits, key, &TextLimit::member); text != kTextLimits.end()) {
      if (!value.is_string() || text::char_count(value.get_ref<const std::string&>()) > text->limit) {
        return std::unexpected(invalid(key));
      }
    } else if (key == "trigger") {
      if (!value.is_object()) return std::unexpected(invalid(key));
    } else if (key == "browser_access" || key == "browser_devtools") {
      if (!value.is_boolean()) return std::unexpected(invalid(key));
    }
  }
  return {};
}

std::expected<Json, ApiError> fields(const Json& body, const Json* current) {
  Json out = Json::object();
  for (const auto key : kFields) {
    const Json* now = current != nullptr ? json::find(*current, key) : nullptr;
    out[std::string(key)] = now != nullptr ? *now : Json();
  }
  for (const auto& [key, value] : body.items()) {
    if (!is_field(key)) continue;
    out[key] = value.is_string() ? Json(std::string(text::trim(value.get_ref<const std::string&>()))) : value;
  }
  if (auto model = chat::check_choice(out); !model) return std::unexpected(std::move(model).error());
  return out;
}

std::expected<Json, ApiError> row(State& state, const Json& task) {
  auto runs = store::list_runs(*state.db, json::string_at(task, "id").value_or(""), 1);
  if (!runs) return std::unexpected(ApiError::from(runs.error()));
  return shown(task, runs->empty() ? Json() : std::move(runs->front()));
}

ApiError not_found() { return ApiError::not_found(std::string(kNotFound)); }

ApiError task_error(const store::TaskError& error) {
  switch (error.code) {
    case store::TaskErrorCode::name_taken:
      return ApiError::conflict(fmt::format("A task named '{}' already exists.", error.name));
    case store::TaskErrorCode::cloud:
      return ApiError::from(std::get<CloudError>(error.cause));
    case store::TaskErrorCode::storage:
      break;
  }
  if (const auto* db_error = std::get_if<db::DbError>(&error.cause)) return ApiError::from(*db_error);
  return ApiError::make(500, std::string(ApiError::kDbText));
}

std::expected<std::pair<Json, Json>, ApiError> scheduled(const Json& trigger, task_schedule::Instant now) {
  auto schedule = task_schedule::scheduled(trigger, now);
  if (!schedule) return std::unexpected(ApiError::unprocessable(std::move(schedule).error()));
  return std::move(*schedule);
}

asio::awaitable<std::expected<Json, ApiError>> require(std::shared_ptr<State> state, std::string id) {
  auto task = co_await store::get(deps_of(state), std::move(id));
  if (!task) co_return std::unexpected(ApiError::from(task.error()));
  if (!*task) co_return std::unexpected(not_found());
  co_return std::move(**task);
}

asio::awaitable<std::expected<Json, ApiError>> list(std::shared_ptr<State> state) {
  auto tasks = co_await store::list(deps_of(state));
  if (!tasks) co_return std::unexpected(ApiError::from(tasks.error()));
  std::vector<std::string> ids;
  ids.reserve(tasks->size());
  for (const auto& task : *tasks) ids.push_back(json::string_at(task, "id").value_or(""));
  // One run query per task, all under one hold of the database.
  auto newest = co_await runtime::blocking([&] { return store::newest_runs(*state->db, ids); });
  if (!newest) co_return std::unexpected(ApiError::from(newest.error()));
  Json rows = Json::array();
  for (std::size_t i = 0; i < tasks->size(); ++i) rows.push_back(shown((*tasks)[i], std::move((*newest)[i])));
  co_return Json::object({{"rows", std::move(rows)}});
}

asio::awaitable<std::expected<Json, ApiError>> create(std::shared_ptr<State> state, Json body) {
  if (!body.is_object()) co_return std::unexpected(ApiError::unprocessable(std::string(kNotObject)));
  const Json& given_name = member(body, "name");
  if (!given_name.is_string()) co_return std::unexpected(ApiError::unprocessable(std::string(kNoName)));
  auto name = clean_name(given_name.get_ref<const std::string&>());
  if (!name) co_return std::unexpected(std::move(name).error());
  if (auto checked = check_types(body); !checked) co_return std::unexpected(std::move(checked).error());
  auto task_fields = fields(body, nullptr);
  if (!task_fields) co_return std::unexpected(std::move(task_fields).error());
  if (auto browser = config::check_browser(*state, nullptr, *task_fields); !browser) {
    co_return std::unexpected(std::move(browser).error());
  }
  auto schedule = scheduled(member(body, "trigger"));
  if (!schedule) co_return std::unexpected(std::move(schedule).error());

  auto created = co_await store::create(deps_of(state), std::move(*name), std::move(*task_fields),
                                        std::string(store::kOwnerAddress), std::move(schedule->first),
                                        std::move(schedule->second));
  if (!created) co_return std::unexpected(task_error(created.error()));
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
  auto found = co_await require(state, id);
  if (!found) co_return std::unexpected(std::move(found).error());
  const Json current = std::move(*found);
  if (!body.is_object()) co_return std::unexpected(ApiError::unprocessable(std::string(kNotObject)));
  if (auto checked = check_types(body); !checked) co_return std::unexpected(std::move(checked).error());

  auto name = name_in(body, current);
  if (!name) co_return std::unexpected(std::move(name).error());

  auto task_fields = fields(body, &current);
  if (!task_fields) co_return std::unexpected(std::move(task_fields).error());
  const Json before = store::as_agent_config(current);
  if (auto browser = config::check_browser(*state, &before, *task_fields); !browser) {
    co_return std::unexpected(std::move(browser).error());
  }

  auto schedule = schedule_in(body, current);
  if (!schedule) co_return std::unexpected(std::move(schedule).error());

  auto updated = co_await store::update(deps_of(state), std::move(id), std::move(*name), std::move(*task_fields),
                                        std::move(schedule->first), std::move(schedule->second));
  if (!updated) co_return std::unexpected(task_error(updated.error()));
  if (!*updated) co_return std::unexpected(not_found());
  co_return row(*state, **updated);
}

asio::awaitable<std::expected<void, ApiError>> remove(std::shared_ptr<State> state, std::string id) {
  auto found = co_await require(state, id);
  if (!found) co_return std::unexpected(std::move(found).error());
  auto runs = store::list_runs(*state->db, id, kStopLookback);
  if (!runs) co_return std::unexpected(ApiError::from(runs.error()));
  std::vector<std::shared_ptr<runtime::Notify>> stops;
  for (const auto& run : *runs) {
    const std::string run_id = json::string_at(run, "id").value_or("");
    std::lock_guard lock(state->task_runs.mutex);
    if (auto it = state->task_runs.by_run.find(run_id); it != state->task_runs.by_run.end() && it->second.stop) {
      stops.push_back(it->second.stop);
    }
  }
  auto removed = co_await store::remove(deps_of(state), std::move(id));
  // Told to stop once their rows are gone, so a stopping run never writes its end into a deleted task's
  // history (its end then reads "unknown").
  for (const auto& stop : stops) stop->notify();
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
  if (!removed) co_return error_response(removed.error());
  co_return Response{204, "application/json", ""};
}

}  // namespace quorvia::api::tasks
