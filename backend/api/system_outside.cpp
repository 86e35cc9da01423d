// The configuration routes that ask an outside party: the PostgreSQL connection test and the bookmark
// suggestions read from a paired browser.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "backend/agents/agents.hpp"
#include "backend/api/system.hpp"
#include "backend/app/state.hpp"
#include "backend/browser/probe.hpp"
#include "backend/browser/sites.hpp"
#include "backend/common/json.hpp"
#include "backend/common/text.hpp"
#include "backend/core/credentials.hpp"
#include "backend/databases/postgres.hpp"

namespace quorvia::api::system {
namespace {

constexpr std::size_t kMaxSuggestions = 30;
// How many bookmarks are asked of the browser. It is far above kMaxSuggestions because suggest
// drops those that do not fit the kind or repeat an address.
constexpr std::int64_t kBookmarkLimit = 500;
constexpr auto kBookmarkWait = std::chrono::seconds(120);

ApiError bad_gateway(std::string detail) { return ApiError::make(502, std::move(detail)); }

// A missing member reads as empty text, so the callers test for emptiness and need no optional.
std::string string_member(const Json& object, std::string_view key) {
  return json::string_at(object, key).value_or("");
}

// The first `max` characters (scalar values) of a text.
std::string first_chars(std::string_view s, std::size_t max) {
  // The index i counts bytes and n counts characters. In UTF-8 "née" with max 2 moves i to 1 and
  // then to 3, giving "né"; the cut falls between characters, never inside one.
  std::size_t i = 0;
  for (std::size_t n = 0; n < max && i < s.size(); ++n) (void)text::next_scalar(s, i);
  return std::string(s.substr(0, i));
}

// The bookmarks that look like sites of `kind`, in the browser's order: each address once, at most 30.
Json suggest(const sites::Kind& kind, const Json& bookmarks) {
  Json out = Json::array();
  // Covers the null that bookmark_suggestions passes when the browser's answer has no "bookmarks"
  // member: the result is an empty list, not an error.
  if (!bookmarks.is_array()) return out;
  std::vector<std::string> seen;
  for (const Json& bookmark : bookmarks) {
    // Only accepted addresses enter `seen`, so its size equals the number of suggestions, and the
    // limit counts results rather than bookmarks looked at.
    if (seen.size() >= kMaxSuggestions) break;
    const std::string url(text::trim(string_member(bookmark, "url")));
    const std::string title(text::trim(string_member(bookmark, "title")));
    const std::string text = title + " " + string_member(bookmark, "folder");
    // An address that was refused earlier is not in `seen`, so it is judged again when it turns up
    // under another title or folder, which may be what makes it match.
    if (std::find(seen.begin(), seen.end(), url) != seen.end()) continue;
    if (!sites::looks_like(kind, url, text)) continue;
    seen.push_back(url);
    Json suggestion = Json::object();
    suggestion["url"] = url;
    // An untitled bookmark is described by its address. The length limit applies to either text.
    suggestion["description"] = first_chars(title.empty() ? url : title, sites::kMaxDescription);
    out.push_back(std::move(suggestion));
  }
  return out;
}

}  // namespace

asio::awaitable<Response> test_postgres(std::shared_ptr<State> state, Request request) {
  const std::string agent_name = string_member(request.json, "agent");
  // Stays null when no agent is named or the lookup yields none. The test then runs on the posted
  // connection without an agent's config.
  Json config = nullptr;
  if (!agent_name.empty()) {
    if (auto agent = co_await agents::get_any(*state->db, state->cloud_store, agent_name))
      config = std::move(agent->config);
  }
  const Json* given = json::find(request.json, "connection");
  Json connection = given != nullptr ? *given : Json(nullptr);
  credentials::Store store(*state->db, state->fernet);
  // A local of the coroutine, so it lives in the frame across the co_await below, and the pointer
  // given to the test stays valid until that finishes.
  auto tested = co_await postgres::test(&store, std::move(connection), std::move(config));
  if (!tested) co_return error_response(bad_gateway(std::move(tested).error()));
  Json out = Json::object();
  out["version"] = std::move(tested->version);
  // The member is left out, not sent as null, when there is no warning.
  if (tested->warning) out["warning"] = std::move(*tested->warning);
  co_return json_response(out);
}

asio::awaitable<Response> bookmark_suggestions(std::shared_ptr<State> state, Request request) {
  // The request is checked in full before the browser is asked: a repeated or missing query field
  // answers 400 in plain text, an unknown kind 404, and a missing or empty machine 409.
  if (auto repeated = repeated_query_member(request, {"kind", "machine"})) co_return std::move(*repeated);
  const auto kind_id = request.query_param("kind");
  if (!kind_id) co_return text_response(400, "Failed to deserialize query string: missing field `kind`");
  const sites::Kind* kind = sites::kind(*kind_id);
  if (kind == nullptr) co_return error_response(ApiError::not_found("No such kind of site."));
  const std::string machine = request.query_param("machine").value_or("");
  if (machine.empty())
    co_return error_response(ApiError::conflict("Choose a browser first: bookmarks are read from it."));

  Json args = Json::object();
  args["limit"] = kBookmarkLimit;
  // The coroutine is suspended while it waits for the browser, with kBookmarkWait given as the
  // limit. A failure becomes a 502 that carries the probe's own message.
  auto result = co_await state->probes.request(machine, "browser_bookmarks", std::move(args), kBookmarkWait);
  if (!result) co_return error_response(bad_gateway(std::move(result).error().message));
  const Json* bookmarks = json::find(*result, "bookmarks");
  Json out = Json::object();
  out["suggestions"] = suggest(*kind, bookmarks != nullptr ? *bookmarks : Json(nullptr));
  co_return json_response(out);
}

}  // namespace quorvia::api::system
