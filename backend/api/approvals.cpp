/*
 * Lets the page read the waiting approval requests and settle one of them. Both routes work on the
 * approvals object in the shared state and keep nothing of their own. An answer passes three
 * checks in order, the shape of the body, the decision text and whether the request still waits,
 * so a malformed body never reaches a waiting request.
 */
#include "backend/api/approvals.hpp"

#include <fmt/format.h>

#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/tools/approvals.hpp"

namespace quorvia::api::approvals {
namespace {

using quorvia::approvals::Decision;

// The decision text of an `Answer` body, or the table's rejection.
std::expected<std::string, Response> decision_text(const Request& request) {
  const Json& body = request.json;
  const Json* decision = nullptr;
  if (body.is_array()) {
    if (body.size() != 1) {
      return std::unexpected(
          shape_error(fmt::format("invalid length {}, expected struct Answer with 1 element", body.size())));
    }
    decision = &body[0];
  } else if (body.is_object()) {
    // Checked on the raw text because the parsed object holds one value per key: {"decision":
    // "once", "decision": "deny"} is refused instead of one of the two silently winning.
    if (repeated_at_top(request.body, "decision")) return std::unexpected(shape_error("duplicate field `decision`"));
    decision = json::find(body, "decision");
    if (decision == nullptr) return std::unexpected(shape_error("missing field `decision`"));
  } else {
    return std::unexpected(shape_error(fmt::format("invalid type: {}, expected struct Answer", kind_of(body))));
  }
  // Both body forms meet here, so [5] and {"decision": 5} get the same rejection.
  if (!decision->is_string()) {
    return std::unexpected(
        shape_error(fmt::format("decision: invalid type: {}, expected a string", kind_of(*decision))));
  }
  return decision->get<std::string>();
}

}  // namespace

asio::awaitable<Response> list(std::shared_ptr<State> state, Request) {
  Json body = Json::object();
  // Set before the loop so that the key is present, as an empty array, when nothing waits.
  body["approvals"] = Json::array();
  for (auto& record : state->approvals.pending()) body["approvals"].push_back(std::move(record));
  co_return json_response(body);
}

asio::awaitable<Response> answer(std::shared_ptr<State> state, Request request) {
  auto text = decision_text(request);
  if (!text) co_return std::move(text).error();
  const std::optional<Decision> decision = quorvia::approvals::decision_of(*text);
  if (!decision) co_return error_response(ApiError::unprocessable("'decision' is once, for_a_while or deny."));
  if (!state->approvals.answer(request.param("approval_id"), *decision)) {
    co_return error_response(ApiError::not_found("That request is no longer waiting."));
  }
  Json body = Json::object();
  body["answered"] = true;
  co_return json_response(body);
}

}  // namespace quorvia::api::approvals
