#pragma once
// The chat routes: one chat turn (POST /api/v1/chat/{agent_name}), its stop
// (POST /api/v1/chat/turns/{turn_id}/cancel) and the model list (GET /api/v1/chat/models), with the pieces
// other parts reuse: the request checks, the agent lookup, where an agent's model is reached, and the
// hand-off of a turn to the agent's home desktop.
//
// A turn answers once, when it ends: the turn reply {"messages", "stopped", "trimmed", "images"}.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "backend/agents/agents.hpp"
#include "backend/api/chat_deps.hpp"
#include "backend/api/error.hpp"
#include "backend/api/routes.hpp"
#include "backend/api/turn_run.hpp"
#include "backend/chat/chat_messages.hpp"
#include "backend/common/json.hpp"
#include "backend/providers/models.hpp"

namespace quorvia::api {

// What the page gets for a posted conversation that cannot be used: 422 with its detail.
[[nodiscard]] ApiError messages_error(const quorvia::chat::MessagesError& error);

// What the page gets for a failed remote turn: the cloud error's answer when the cloud failed, else the
// error's status and detail; "code" names the reason ("agent_offline", "no_key", "no_model",
// "no_cloud_key") when there is one.
[[nodiscard]] ApiError remote_error(const remote_turns::RemoteError& error);

}  // namespace quorvia::api

namespace quorvia::api::chat {

inline constexpr std::size_t kMaxTurnId = 100;

// POST /api/v1/chat/{agent_name}: `chat_turn` with the surface "chat".
asio::awaitable<Response> turn(std::shared_ptr<State> state, Request request);
// POST /api/v1/chat/turns/{turn_id}/cancel: always 200 {"stopped": bool}.
asio::awaitable<Response> cancel(std::shared_ptr<State> state, Request request);
// GET /api/v1/chat/models[?home=cloud]
asio::awaitable<Response> models(std::shared_ptr<State> state, Request request);

// One turn for `agent_name` from the turn request {"messages", "turn_id", "resume"}. The request is checked
// first (422s); the rest (agent lookup, hand-off or model placement, the rounds) runs as the turn's
// registered task, so a stop during set-up is honoured too. `surface` is "chat" or "browser_terminal".
asio::awaitable<TurnOutput> chat_turn(std::shared_ptr<State> state, std::string agent_name, Json body,
                                      std::string_view surface);

// The request's "turn_id": none when absent or null; 422 unless a string of 1 to 100 characters.
[[nodiscard]] std::expected<std::optional<std::string>, ApiError> turn_id(const Json& body);
// The string under `key` of an object; nothing otherwise.
[[nodiscard]] std::optional<std::string> obj_str(const Json& value, std::string_view key);
// Whether the agent settings' "chat_model" (empty or missing passes) names a model the system can use.
[[nodiscard]] std::expected<void, ApiError> check_choice(const Json& config);
[[nodiscard]] std::expected<void, ApiError> check_model(const models::ProviderSpec& provider, std::string_view model);

// The built-in agent for exactly "quorvia", else the cloud agent of that name; 404 when there is none.
asio::awaitable<std::expected<agents::Agent, ApiError>> agent(std::shared_ptr<State> state, std::string name);

// Where a turn's model calls go: here, with the stored key and address, or through another desktop.
struct Here {
  std::string api_key;
  std::string base_url;
};
struct Remote {
  std::string install_id;
};
using Reach = std::variant<Here, Remote>;

struct Placement {
  Reach reach;
  const models::ProviderSpec* provider = nullptr;
  std::string model;
};

// The agent's "chat_model" placed: 409 "no_model" when it names no catalog provider and model, 409
// "no_key" when neither this desktop nor a running desktop of the person serves the provider.
asio::awaitable<std::expected<Placement, ApiError>> model_for(std::shared_ptr<State> state, const agents::Agent& agent,
                                                              std::string label);
// The placement rule alone: nothing when no desktop serves the provider.
asio::awaitable<std::expected<std::optional<Reach>, ApiError>> reach(std::shared_ptr<State> state,
                                                                     const models::ProviderSpec& provider);
// `url` when not empty, else the provider's default base address, else "".
[[nodiscard]] std::string live_url(const State& state, const models::ProviderSpec& provider, std::string_view url);

// The whole turn, sent to the agent's home desktop through the cloud's turn queue; answers that desktop's
// turn reply or its error.
[[nodiscard]] Turn hand_off(std::shared_ptr<State> state, std::string agent, std::string home, Json messages,
                            bool resume);

// {"providers": [{"provider", "label", "configured", "models", "error"}]} for every catalog provider; the
// open model lists of configured servers read live (5 s each).
asio::awaitable<std::expected<Json, ApiError>> model_list(std::shared_ptr<State> state);
// Fills each unconfigured provider from the desktop the relay choice (`desktops::relay_in`) takes for it:
// that desktop's offered models, and its name as "via".
void with_other_desktops(Json& list, const Json& desktops);

}  // namespace quorvia::api::chat
