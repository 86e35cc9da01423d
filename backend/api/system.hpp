#pragma once
// The configuration routes of the page: whether the backend is up, who the person is and where the data
// lives; the local user records; the system settings and onboarding; the tool catalog, the local MCP
// server's status and the update check; the sidebar order; the PostgreSQL connection test and the
// bookmark suggestions.
//
// Database failures answer 500 with the database sentence; validation failures 422; an outside party
// that fails (a PostgreSQL server, a browser probe) 502. No answer here carries a `code`.
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/api/error.hpp"
#include "backend/api/routes.hpp"
#include "backend/common/json_fwd.hpp"

namespace quorvia {
struct State;
}

namespace quorvia::api::system {

// The version every answer of these routes names.
inline constexpr std::string_view kVersion = "1.0.0";
// The local owner's address: a reserved example domain, so it names no real mailbox.
inline constexpr std::string_view kOwnerEmail = "owner@quorvia.example";

// The plain-text 400 of the route table when one of `names` is given more than once in the query string;
// nothing otherwise.
[[nodiscard]] std::optional<Response> repeated_query_member(const Request& request,
                                                            std::initializer_list<std::string_view> names);

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.ffffff" (six fractional digits, no zone).
[[nodiscard]] std::string timestamp();

// GET /health: {"status": "healthy", "version", "timestamp", "checks": null}. Touches nothing.
[[nodiscard]] std::expected<Json, ApiError> health(State& state, const Request& request);
// GET /health/ready: 200 "ready" when "SELECT 1" answers, else 503 "not_ready"; never an error object.
asio::awaitable<Response> ready(std::shared_ptr<State> state, Request request);
// GET /health/live: {"status": "alive"}.
[[nodiscard]] std::expected<Json, ApiError> live(State& state, const Request& request);
// GET /api/v1/config/users/me: the fixed local owner, whatever the users table holds.
[[nodiscard]] std::expected<Json, ApiError> me(State& state, const Request& request);
// GET /api/v1/config/system: {"version", "database_path", "recordings_path"} from the opened folders.
[[nodiscard]] std::expected<Json, ApiError> system(State& state, const Request& request);

// GET /api/v1/config/users: {"rows": [user objects]}.
[[nodiscard]] std::expected<Json, ApiError> list_users(State& state, const Request& request);
// POST /api/v1/config/users: 201 with the new user; 422 for a missing subject or a bad role, 409 when the
// subject is stored already.
asio::awaitable<Response> create_user(std::shared_ptr<State> state, Request request);
// PUT /api/v1/config/users/{user_id}: replaces role and e-mail (a body without a text e-mail clears it).
[[nodiscard]] std::expected<Json, ApiError> update_user(State& state, const Request& request);
// DELETE /api/v1/config/users/{user_id}: 204, or 404 "No such user".
asio::awaitable<Response> delete_user(std::shared_ptr<State> state, Request request);
// The body's "user_role" when it is one of the three roles, else the 422 answer.
[[nodiscard]] std::expected<std::string, ApiError> role_of(const Json& body);

// GET /api/v1/config/system-settings: the public settings, after the shared ones were refreshed.
asio::awaitable<Response> get_settings(std::shared_ptr<State> state, Request request);
// PUT /api/v1/config/system-settings: checks every member first (the first bad one answers 422 and
// nothing is written), stores the accepted ones, then brings the running parts in line.
asio::awaitable<Response> put_settings(std::shared_ptr<State> state, Request request);
// POST /api/v1/config/onboarding/complete: {"onboarding_completed": true}.
[[nodiscard]] std::expected<Json, ApiError> complete_onboarding(State& state, const Request& request);

// GET /api/v1/config/tools: {"packs": [browser, devtools, sqlite, docker]}, tools sorted by name.
[[nodiscard]] std::expected<Json, ApiError> tool_catalog(State& state, const Request& request);
// GET /api/v1/config/mcp-local: {"url", "base", "local", "error"}.
[[nodiscard]] std::expected<Json, ApiError> mcp_local(State& state, const Request& request);
// GET /api/v1/config/update: the update status; 500 only when the settings cannot be read.
asio::awaitable<Response> update(std::shared_ptr<State> state, Request request);

// GET /agent/nav_order?scope=tasks: {"scope", "order"}.
asio::awaitable<Response> get_nav_order(std::shared_ptr<State> state, Request request);
// PUT /agent/nav_order?scope=tasks with {"order": document}: stores the normalised document.
asio::awaitable<Response> put_nav_order(std::shared_ptr<State> state, Request request);

// POST /api/v1/config/postgres/test: {"version"} of the posted connection's server, else 502 with the
// reason.
asio::awaitable<Response> test_postgres(std::shared_ptr<State> state, Request request);

// GET /api/v1/config/bookmark-suggestions?kind=&machine=: {"suggestions": [{"url", "description"}]}.
asio::awaitable<Response> bookmark_suggestions(std::shared_ptr<State> state, Request request);

}  // namespace quorvia::api::system
