/*
 * Checks which task the page names, hands its key to the move module and turns the outcome into an
 * HTTP answer. The preview reads the key from the query and the move reads it from the JSON body;
 * both pass through target() and end in answer(), so they share their refusals and the shape of
 * their result.
 */
#include "backend/api/cloud_move.hpp"

#include "backend/api/cloud_deps.hpp"
#include "backend/app/state.hpp"
#include "backend/cloud/account.hpp"
#include "backend/cloud/cloud_move.hpp"
#include "backend/common/json.hpp"

namespace quorvia::api::cloud_move {
namespace {

namespace moving = quorvia::cloud_move;

// A refusal is 409 with its sentence; a failure of the cloud or the database answers that error.
ApiError to_api_error(const moving::MoveError& error) {
  // The code decides which type the cause must hold: a CloudError for cloud, a DbError for
  // storage. A mismatch would make std::get throw. The two refusals never look at the cause.
  switch (error.code) {
    case moving::MoveErrorCode::already_in_cloud:
      return ApiError::conflict(std::string(moving::kAlreadyText));
    case moving::MoveErrorCode::nothing_to_move:
      return ApiError::conflict(std::string(moving::kNothingText));
    case moving::MoveErrorCode::cloud:
      return ApiError::from(std::get<CloudError>(error.cause));
    case moving::MoveErrorCode::storage:
      break;
  }
  return ApiError::from(std::get<db::DbError>(error.cause));
}

Response answer(bool signed_in, moving::MoveResult<Json> document) {
  // On a failure signed_in is not used, which is why the preview can pass false without reading
  // the account.
  if (!document) return error_response(to_api_error(document.error()));
  Json out = Json::object();
  out["signed_in"] = signed_in;
  out["items"] = (*document)["items"];
  out["notes"] = (*document)["notes"];
  return json_response(out);
}

}  // namespace

std::expected<std::pair<std::string, std::string>, ApiError> target(const Target& target) {
  // The kind is checked first, so a request with neither member is told about the kind.
  if (!target.kind || *target.kind != "task") return std::unexpected(ApiError::unprocessable("'kind' must be task."));
  if (!target.key) return std::unexpected(ApiError::unprocessable("'key' is required."));
  return std::pair<std::string, std::string>(*target.kind, *target.key);
}

asio::awaitable<Response> preview(std::shared_ptr<State> state, Request request) {
  auto chosen = target(Target{request.query_param("kind"), request.query_param("key")});
  if (!chosen) co_return error_response(chosen.error());
  auto document = co_await moving::plan(cloud::move_deps(state), chosen->second);
  if (!document) co_return answer(false, std::move(document));
  // Read only after the plan has succeeded. A stored sign-in that cannot be read counts as signed
  // out here, and the preview is still answered.
  auto record = quorvia::account::stored_in(*state->db);
  co_return answer(record && record->has_value(), std::move(document));
}

asio::awaitable<Response> move(std::shared_ptr<State> state, Request request) {
  if (!request.json.is_object()) co_return shape_error("invalid type: expected struct Target");
  Target given;
  for (const char* name : {"kind", "key"}) {
    // A null counts as absent and is left to target() to judge, while {"kind": "task", "key": 5}
    // is refused here for its type.
    const Json* value = json::find(request.json, name);
    if (value == nullptr || value->is_null()) continue;
    if (!value->is_string()) co_return shape_error(std::string(name) + ": invalid type: expected a string");
    (std::string_view(name) == "kind" ? given.kind : given.key) = value->get<std::string>();
  }
  auto chosen = target(given);
  if (!chosen) co_return error_response(chosen.error());
  co_return answer(true, co_await moving::move_item(cloud::move_deps(state), chosen->second));
}

}  // namespace quorvia::api::cloud_move
