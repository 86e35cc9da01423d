// Health, identity and system facts; the tool catalog, the local MCP status and the update check; the
// sidebar order.
#include "backend/api/system.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>

#include "backend/api/cloud_deps.hpp"
#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/common/text.hpp"
#include "backend/core/settings.hpp"
#include "backend/databases/sqlite_tools.hpp"
#include "backend/docker/docker_tools.hpp"
#include "backend/home/categories.hpp"
#include "backend/mcp/mcp_local.hpp"
#include "backend/tools/tools.hpp"

namespace quorvia::api::system {
namespace {

// The scopes the sidebar order routes accept.
constexpr std::array<std::string_view, 1> kScopes = {"tasks"};
// tool_catalog walks this array, so its order is the order of the packs in the answer, and a pack
// that is not named here is not listed there.
constexpr std::array<std::string_view, 4> kPacks = {"browser", "devtools", "sqlite", "docker"};

// The sidebar scope of the query, or the 422 naming the accepted ones.
std::expected<std::string, ApiError> scope_of(const Request& request) {
  // A missing parameter and an unknown one end in the same 422. With the one scope above, the
  // sentence reads "Unknown scope. Expected one of: tasks."
  const auto scope = request.query_param("scope");
  if (scope && std::find(kScopes.begin(), kScopes.end(), *scope) != kScopes.end()) return *scope;
  std::string names;
  for (std::string_view s : kScopes) names += (names.empty() ? "" : ", ") + std::string(s);
  return std::unexpected(ApiError::unprocessable(fmt::format("Unknown scope. Expected one of: {}.", names)));
}

// Shared by the read and the write route, so that both answer the same shape. The order is taken
// by value and moved in, so a caller that is done with its document moves it too.
Json nav_answer(const std::string& scope, Json order) {
  Json out = Json::object();
  out["scope"] = scope;
  out["order"] = std::move(order);
  return out;
}

}  // namespace

// Walks the raw query text once per name and counts the pairs whose key matches. The names are
// checked in the order given, and the first repeated one is the one reported: "scope=a&scope=b"
// counts 2 for "scope" and answers 400, while a name that is absent or given once passes.
std::optional<Response> repeated_query_member(const Request& request, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    std::size_t count = 0;
    std::string_view rest = request.query;
    while (!rest.empty()) {
      const auto amp = rest.find('&');
      const auto pair = rest.substr(0, amp);
      // The last pair has no '&' after it, so the rest must be set to empty by hand: npos + 1
      // wraps to 0, and substr(0) would give the same text again and never end the loop.
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      // The key is decoded before it is compared, so "sc%6Fpe=x" counts as "scope" too. A pair
      // without '=' is all key, because substr up to npos takes the whole of it.
      if (text::percent_decode(pair.substr(0, pair.find('=')), true) == name) ++count;
    }
    if (count > 1) {
      return text_response(400, fmt::format("Failed to deserialize query string: duplicate field `{}`", name));
    }
  }
  return std::nullopt;
}

std::string timestamp() {
  using namespace std::chrono;
  // One clock reading is cut to microseconds and then to whole seconds. The difference between the
  // two is the fraction, so both parts belong to the same instant.
  const auto now = time_point_cast<microseconds>(system_clock::now());
  const auto seconds = time_point_cast<std::chrono::seconds>(now);
  const std::time_t t = system_clock::to_time_t(seconds);
  std::tm tm{};
  // gmtime_r fills the local tm, where plain gmtime would hand out a static buffer shared between
  // threads.
  gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions. The fraction is padded to
  // six digits: 4250 microseconds print as ".004250", not ".4250".
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, (now - seconds).count());
}

std::expected<Json, ApiError> health(State&, const Request&) {
  Json out = Json::object();
  out["status"] = "healthy";
  out["version"] = kVersion;
  out["timestamp"] = timestamp();
  out["checks"] = nullptr;
  return out;
}

asio::awaitable<Response> ready(std::shared_ptr<State> state, Request) {
  // Any failure (prepare, step, no row) only means "not ready"; the cause is not logged here.
  const bool database = state->db->with([](db::Conn& conn) {
    auto one = conn.scalar_int("SELECT 1");
    return one.has_value() && one->has_value();
  });
  Json out = Json::object();
  // The body has the same members in both outcomes. The database check alone decides the status
  // text and the HTTP code, as the auth entry is a constant.
  out["status"] = database ? "ready" : "not_ready";
  out["version"] = kVersion;
  out["timestamp"] = timestamp();
  Json checks = Json::object();
  checks["database"] = database;
  checks["auth"] = true;
  out["checks"] = std::move(checks);
  co_return json_response(out, database ? 200 : 503);
}

std::expected<Json, ApiError> live(State&, const Request&) {
  Json out = Json::object();
  out["status"] = "alive";
  return out;
}

std::expected<Json, ApiError> me(State&, const Request&) {
  // Taken once, so that created_at and updated_at are equal within an answer. Both move with each
  // request, since no stored record stands behind them.
  const std::string now = timestamp();
  Json out = Json::object();
  out["user_id"] = "local-owner";
  out["email"] = kOwnerEmail;
  out["user_role"] = "AGENT_ADMIN";
  out["auth_provider"] = Json::object();
  out["additional_attributes"] = Json::object();
  out["created_at"] = now;
  out["updated_at"] = now;
  return out;
}

std::expected<Json, ApiError> system(State& state, const Request&) {
  Json out = Json::object();
  out["version"] = kVersion;
  out["database_path"] = (state.data_dir / "quorvia.db").string();
  out["recordings_path"] = state.recordings_dir.string();
  return out;
}

std::expected<Json, ApiError> tool_catalog(State&, const Request&) {
  // Holds pointers, so the catalogs are not copied for a request. Each pack is looked up across
  // all three of them.
  const std::array catalogs = {&tools::catalog(), &sqlite_tools::catalog(), &docker_tools::catalog()};
  Json packs = Json::array();
  for (std::string_view pack : kPacks) {
    Json list = tools::pack_summaries(pack, catalogs, docker_tools::is_change);
    // The comparison is by bytes, so upper case sorts before lower case, and tools of equal name
    // keep the order they came in. get_ref throws unless "name" is a string, so each summary must
    // carry one.
    std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
      return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
    });
    Json out = Json::object();
    out["pack"] = pack;
    out["tools"] = std::move(list);
    packs.push_back(std::move(out));
  }
  Json out = Json::object();
  out["packs"] = std::move(packs);
  return out;
}

std::expected<Json, ApiError> mcp_local(State& state, const Request&) {
  return mcp_local::get_status(state.mcp_local, *state.db);
}

asio::awaitable<Response> update(std::shared_ptr<State> state, Request) {
  auto document = settings::get(*state->db);
  if (!document) co_return error_response(ApiError::from(document.error()));
  const Json* enabled = json::find(*document, "update_check_enabled");
  // The check is on by default: only a stored boolean false turns it off. A missing key, or a
  // value of another type such as the text "false", leaves it on.
  const bool on = !(enabled != nullptr && enabled->is_boolean() && !enabled->get<bool>());
  Json status = co_await state->updates.status(state->client, state->cloud_url, on);
  co_return json_response(status);
}

asio::awaitable<Response> get_nav_order(std::shared_ptr<State> state, Request request) {
  // Must come before scope_of, which looks at a single value and would not notice a second one.
  if (auto repeated = repeated_query_member(request, {"scope"})) co_return std::move(*repeated);
  auto scope = scope_of(request);
  if (!scope) co_return error_response(scope.error());
  // The cloud's copy replaces the local row unless a local change still waits; its outcome does not
  // matter here: without the cloud the local row is answered as it is.
  (void)co_await cloud_data::pull_one(cloud::mirror_deps(*state), cloud_data::kNavOrder, *scope);
  // Read after the pull, so that an order just fetched from the cloud is the one answered.
  auto order = categories::stored_order(*state->db, *scope);
  if (!order) co_return error_response(ApiError::from(order.error()));
  co_return json_response(nav_answer(*scope, std::move(*order)));
}

asio::awaitable<Response> put_nav_order(std::shared_ptr<State> state, Request request) {
  if (auto repeated = repeated_query_member(request, {"scope"})) co_return std::move(*repeated);
  auto scope = scope_of(request);
  if (!scope) co_return error_response(scope.error());
  const Json* given = json::find(request.json, "order");
  // A body without "order" is not refused: an empty object goes to save_order in its place.
  const Json document = given != nullptr ? *given : Json::object();
  auto stored = categories::save_order(*state->db, *scope, document);
  if (!stored) co_return error_response(ApiError::from(stored.error()));
  // Answers what save_order returned rather than what was posted, so the page sees the order in
  // its stored form.
  co_return json_response(nav_answer(*scope, std::move(*stored)));
}

}  // namespace quorvia::api::system
