#pragma once
// Home's topic and conversation routes, and the checks and answers they share with the browser side
// panel's calls (which reach the same operations as plain functions):
//
//   GET /api/v1/topics                  {"topics": [...]} in menu order, after a pull of the cloud's rows
//   POST /api/v1/topics {"name"}        the new topic
//   DELETE /api/v1/topics/{topic_id}    {"deleted": true}
//   GET /api/v1/conversations/{key}     {"messages", "updated_at"}, after a pull of the cloud's row;
//                                       with ?tail=n (1 to 1000) only the newest n messages, and "total"
//   PUT /api/v1/conversations/{key}     {"messages": [...]} -> {"kept", "dropped"}
//   DELETE /api/v1/conversations/{key}  {"cleared": true}
//
// A conversation key is "chat", "dm:" and a valid agent name, or a topic's id; any other answers 404. The
// PUTs and DELETEs of one key run one at a time, in the order they arrived, so the list sent last is the
// one kept; those of different keys run side by side.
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

namespace quorvia::api::topics {

inline constexpr std::string_view kNoTopicText = "There is no such topic.";
inline constexpr std::string_view kNoConversationText = "There is no such conversation.";
inline constexpr std::string_view kNotListText = "'messages' must be a list.";
inline constexpr std::string_view kNoRoleText = "Each message needs a role.";

// {"topics": [...]} in menu order, after a pull of the cloud's rows (none while signed out; a failed pull
// leaves the local rows as they are); 500 for the database.
[[nodiscard]] asio::awaitable<std::expected<Json, ApiError>> listed(std::shared_ptr<State> state);
// The saved conversation of a known key {"messages", "updated_at"}, after a pull of the cloud's row (as
// `listed`); 404 for a key that names no conversation, 500 for the database.
[[nodiscard]] asio::awaitable<std::expected<Json, ApiError>> conversation(std::shared_ptr<State> state,
                                                                          std::string key);
// The new topic's JSON; 422 with the name's sentence, 409 "There is already a topic named '{trimmed}'.",
// 500 for the database.
[[nodiscard]] std::expected<Json, ApiError> create_topic(State& state, std::string_view name);
// {"deleted": true}; 404 when no topic has that id (nothing is removed then), 500 for the database.
[[nodiscard]] std::expected<Json, ApiError> delete_topic(State& state, std::string_view id);
// Nothing when the key names a conversation that may be kept; 404 otherwise, 500 for the database.
[[nodiscard]] std::expected<void, ApiError> known(State& state, std::string_view key);
// Checks the key, then that body["messages"] is a list of objects each with a string "role", and saves
// it (cut to 8 MiB from the front): {"kept", "dropped"}. Nothing is written unless every check passes.
// Blocking: it writes and measures the whole conversation.
[[nodiscard]] std::expected<Json, ApiError> save_conversation(State& state, std::string_view key, const Json& body);

asio::awaitable<Response> list(std::shared_ptr<State> state, Request request);
asio::awaitable<Response> create(std::shared_ptr<State> state, Request request);
asio::awaitable<Response> remove(std::shared_ptr<State> state, Request request);
asio::awaitable<Response> get(std::shared_ptr<State> state, Request request);
asio::awaitable<Response> put(std::shared_ptr<State> state, Request request);
asio::awaitable<Response> clear(std::shared_ptr<State> state, Request request);

}  // namespace quorvia::api::topics
