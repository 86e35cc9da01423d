/*
 * Answers the trace routes by turning each request into one database read and its result into
 * JSON. The list route reads and checks its whole query before the database is touched, so a bad
 * parameter costs no read. The two single-trace routes hand their lookup to a shared helper that
 * tells a failed read from a missing trace. Nothing here keeps state between requests.
 */
#include "backend/api/traces.hpp"

#include <charconv>

#include "backend/app/state.hpp"
#include "backend/chat/traces.hpp"

namespace quorvia::api::traces {
namespace {

constexpr std::int64_t kDefaultPage = 1;
constexpr std::int64_t kDefaultPageSize = 50;
constexpr std::int64_t kMaxPageSize = 200;
constexpr std::string_view kBoundsText = "page must be at least 1, and page_size 1 to 200.";

// A query string the route cannot read is refused as the table refuses it: plain text, 400.
Response bad_query(std::string_view reason) {
  return text_response(400, "Failed to deserialize query string: " + std::string(reason));
}

// An absent parameter gives `fallback`; a present one must be a whole decimal number. The parser
// takes a leading minus but no plus or space, so "-3" passes here and is left to the caller's
// range check, while "+3" is refused.
std::expected<std::int64_t, Response> whole_number(const Request& request, std::string_view name,
                                                   std::int64_t fallback) {
  auto text = request.query_param(name);
  if (!text) return fallback;
  std::int64_t value = 0;
  const auto* end = text->data() + text->size();
  auto [at, ec] = std::from_chars(text->data(), end, value);
  // Empty text is tested by itself because the parser reports it as an invalid digit, which would
  // give the wrong reason.
  if (text->empty() || ec == std::errc::result_out_of_range) {
    return std::unexpected(
        bad_query(text->empty() ? "cannot parse integer from empty string" : "number too large to fit in target type"));
  }
  // Parsing stops at the first non-digit without an error: "12a" yields 12 with `at` on the "a",
  // so only the comparison with `end` refuses it.
  if (ec != std::errc() || at != end) return std::unexpected(bad_query("invalid digit found in string"));
  return value;
}

// Two layers are unwrapped in order: the outer one holds a database error, the inner one is empty
// when the read worked but found no row, which answers 404 with `missing`.
Response answer(db::Result<std::optional<Json>> found, std::string missing) {
  if (!found) return error_response(ApiError::from(found.error()));
  if (!*found) return error_response(ApiError::not_found(std::move(missing)));
  return json_response(**found);
}

}  // namespace

asio::awaitable<Response> list(std::shared_ptr<State> state, Request request) {
  auto page = whole_number(request, "page", kDefaultPage);
  if (!page) co_return std::move(page).error();
  auto page_size = whole_number(request, "page_size", kDefaultPageSize);
  if (!page_size) co_return std::move(page_size).error();
  bool exclude = false;
  if (auto text = request.query_param("exclude")) {
    // Only these exact spellings count; "True", "1" or an empty value answers 400.
    if (*text != "true" && *text != "false") co_return bad_query("provided string was not `true` or `false`");
    exclude = *text == "true";
  }
  // Ranges are checked after every parameter has been parsed, so page=0&exclude=yes answers 400
  // for `exclude`, while page=0 alone gets the bounds sentence.
  if (*page < 1 || *page_size < 1 || *page_size > kMaxPageSize) {
    co_return error_response(ApiError::unprocessable(std::string(kBoundsText)));
  }
  const quorvia::traces::Filters filters{
      .session_id = request.query_param("session_id"),
      .user_id = request.query_param("user_id"),
      .user_name = request.query_param("user_name"),
      .user_email = request.query_param("user_email"),
      .agent_name = request.query_param("agent_name"),
      .exclude = exclude,
  };
  auto listed = quorvia::traces::list(*state->db, filters, *page, *page_size);
  if (!listed) co_return error_response(ApiError::from(listed.error()));
  co_return json_response(*listed);
}

asio::awaitable<Response> get(std::shared_ptr<State> state, Request request) {
  const std::string id = request.param("trace_id");
  co_return answer(quorvia::traces::get(*state->db, id), "Trace '" + id + "' not found");
}

asio::awaitable<Response> by_message(std::shared_ptr<State> state, Request request) {
  const std::string id = request.param("message_id");
  co_return answer(quorvia::traces::by_message(*state->db, id), "No trace for message_id " + id);
}

}  // namespace quorvia::api::traces
