/*
 * Answers the page's Docker requests through the engine and the log follows kept in the state.
 * Containers and folders are fetched from Docker, and their failures get an HTTP status in
 * docker_error. The follow routes work on the follows by id without calling the engine here, and
 * an id that is not known gives 404. Query members are checked before any of this, and a repeated
 * one ends the request.
 */
#include "backend/api/docker.hpp"

#include <fmt/format.h>

#include <charconv>

#include "backend/api/system.hpp"
#include "backend/app/state.hpp"
#include "backend/docker/docker_tools.hpp"

namespace quorvia::api::docker {
namespace {

using quorvia::docker::DockerError;
using quorvia::docker::DockerErrorCode;

Response no_follow(std::string_view id) {
  return error_response(ApiError::not_found(fmt::format("No log is being followed as '{}'.", id)));
}

// `after` as the route table reads an unsigned number: absent is 0; anything else refuses the request.
std::expected<std::uint64_t, Response> after_of(const Request& request) {
  // Checked first, because query_param gives back a single value and would hide the second one.
  if (auto repeated = system::repeated_query_member(request, {"after"})) return std::unexpected(std::move(*repeated));
  const auto text = request.query_param("after");
  if (!text) return 0;
  std::uint64_t value = 0;
  const char* end = text->data() + text->size();
  // from_chars takes neither a sign nor leading spaces for an unsigned type, so "-1" fails
  // outright. "12x" parses as 12 but stops at the x, and comparing `at` with `end` is what refuses
  // it.
  const auto [at, ec] = std::from_chars(text->data(), end, value);
  std::string_view reason;
  // An empty text also sets ec, so it must be tested before the general case to get its own
  // reason.
  if (text->empty()) {
    reason = "cannot parse integer from empty string";
  } else if (ec == std::errc::result_out_of_range) {
    reason = "number too large to fit in target type";
  } else if (ec != std::errc() || at != end) {
    reason = "invalid digit found in string";
  } else {
    return value;
  }
  return std::unexpected(text_response(400, fmt::format("Failed to deserialize query string: after: {}", reason)));
}

}  // namespace

ApiError docker_error(const DockerError& error) {
  // The starting value stands for `other`, the one case below that leaves it alone.
  std::uint16_t status = 422;
  switch (error.code) {
    case DockerErrorCode::unreachable:
      status = 503;
      break;
    case DockerErrorCode::api:
      // error.status is what Docker answered: 404 stays 404, while a 500 or a 409 becomes 502.
      status = error.status == 404 ? 404 : 502;
      break;
    case DockerErrorCode::timeout:
      status = 502;
      break;
    case DockerErrorCode::other:
      break;
  }
  return ApiError::make(status, error.text());
}

asio::awaitable<Response> containers(std::shared_ptr<State> state, Request) {
  auto list = co_await docker_tools::containers(state->docker.engine, true);
  if (!list) co_return error_response(docker_error(list.error()));
  Json out = Json::object();
  out["containers"] = Json(std::move(*list));
  co_return json_response(out);
}

asio::awaitable<Response> files(std::shared_ptr<State> state, Request request) {
  if (auto repeated = system::repeated_query_member(request, {"path"})) co_return std::move(*repeated);
  // The container and the path are both checked before the engine is called, and a bad container
  // is reported ahead of a bad path.
  auto container = docker_tools::checked_container(request.param("container"));
  if (!container) co_return error_response(docker_error(container.error()));
  // Only an absent path becomes "/"; an empty one goes to checked_path as it is.
  auto path = docker_tools::checked_path(request.query_param("path").value_or("/"));
  if (!path) co_return error_response(docker_error(path.error()));
  auto listing = co_await docker_tools::folder(state->docker.engine, std::move(*container), std::move(*path));
  if (!listing) co_return error_response(docker_error(listing.error()));
  co_return json_response(*listing);
}

asio::awaitable<Response> read_follow(std::shared_ptr<State> state, Request request) {
  auto after = after_of(request);
  if (!after) co_return std::move(after).error();
  const std::string& id = request.param("follow_id");
  auto answer = state->docker.follows->read(id, *after);
  // An empty answer means no such follow. A follow without new lines must therefore still give a
  // document.
  if (!answer) co_return no_follow(id);
  co_return json_response(*answer);
}

asio::awaitable<Response> stop_follow(std::shared_ptr<State> state, Request request) {
  const std::string& id = request.param("follow_id");
  if (!state->docker.follows->stop(id)) co_return no_follow(id);
  Json out = Json::object();
  out["stopped"] = true;
  co_return json_response(out);
}

}  // namespace quorvia::api::docker
