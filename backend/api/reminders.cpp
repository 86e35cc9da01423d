/*
 * Serves the reminder routes from the local table. The two lists share one path: pull from the
 * cloud, query the table, wrap the rows in `listing`. Cancelling and delivering work on one row by
 * its id.
 */
#include "backend/api/reminders.hpp"

#include <chrono>

#include "backend/api/cloud_deps.hpp"
#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/home/reminders.hpp"

namespace quorvia::api::reminders {
namespace {

namespace store = quorvia::reminders;

Response listing(db::Result<Json> listed) {
  if (!listed) return error_response(ApiError::from(listed.error()));
  Json body = Json::object();
  body["reminders"] = std::move(*listed);
  return json_response(body);
}

}  // namespace

asio::awaitable<Response> upcoming(std::shared_ptr<State> state, Request) {
  (void)co_await cloud_data::pull_list(cloud::mirror_deps(*state), cloud_data::kReminders, std::nullopt);
  // Queried after the pull has ended, so rows it brought in are listed.
  co_return listing(store::upcoming(*state->db));
}

asio::awaitable<Response> due(std::shared_ptr<State> state, Request) {
  (void)co_await cloud_data::pull_list(cloud::mirror_deps(*state), cloud_data::kReminders, std::nullopt);
  // "Now" is taken after the pull, which may have taken a while.
  co_return listing(store::due(*state->db, std::chrono::system_clock::now()));
}

asio::awaitable<Response> cancel(std::shared_ptr<State> state, Request request) {
  // The cloud learns of the deletion through the outbox.
  auto cancelled = store::cancel(*state->db, request.param("reminder_id"));
  // The outer test catches a failed database call, the inner one a call that worked but found no
  // waiting reminder.
  if (!cancelled) co_return error_response(ApiError::from(cancelled.error()));
  if (!*cancelled) co_return error_response(ApiError::not_found(std::string(kNotToComeText)));
  co_return Response{204, "application/json", ""};
}

asio::awaitable<Response> delivered(std::shared_ptr<State> state, Request request) {
  const std::string id = request.param("reminder_id");
  // Kept for the answer and not used to decide the marking: with `claimed` false and a row that
  // still waited, the row is closed and the body says {"delivered": false}.
  const bool claimed = co_await cloud_data::claim_reminder(cloud::mirror_deps(*state), id);
  auto marked = store::mark_delivered(*state->db, id);
  if (!marked) co_return error_response(ApiError::from(marked.error()));
  if (!*marked) co_return error_response(ApiError::not_found(std::string(kNotWaitingText)));
  Json body = Json::object();
  body["delivered"] = claimed;
  co_return json_response(body);
}

}  // namespace quorvia::api::reminders
