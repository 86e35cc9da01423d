#pragma once
// The chat routes: one chat turn (POST /api/v1/chat/{agent_name}), its stop
// (POST /api/v1/chat/turns/{turn_id}/cancel) and the model list (GET /api/v1/chat/models), with the pieces
// other parts reuse: the turn as the other surfaces run it and where a provider's calls go.
//
// A turn answers once, when it ends: the turn reply {"messages", "stopped", "trimmed", "images"}.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/agents/agents.hpp"
#include "backend/api/chat_deps.hpp"
#include "backend/api/error.hpp"
#include "backend/api/routes.hpp"
#include "backend/api/turn_run.hpp"
#include "backend/chat/chat_messages.hpp"
#include "backend/chat/turn.hpp"
#include "backend/common/json.hpp"
#include "backend/providers/models.hpp"

namespace quorvia::api {

// What the page gets for a posted conversation that cannot be used: 422 with its detail.
[[nodiscard]] ApiError messages_error(const quorvia::chat::MessagesError& error);

// What the page gets for a failed remote turn: the cloud error's answer when the cloud failed, else the
// error's status and detail; "code" names the reason ("agent_offline", "no_key", "no_model",
// "no_cloud_key") when there is one.
[[nodiscard]] ApiError remote_error(const remote_turns::RemoteError& error);

// What the page gets for a turn that gave no reply: 422 for a request that cannot be used, 404 for no such
// agent, 409 "no_model" or "no_key" when the model cannot be placed, the stored key's reading failure, the
// remote error of a handed-off turn, 502 for a failed model call.
[[nodiscard]] ApiError turn_error(const quorvia::chat::TurnError& error);

}  // namespace quorvia::api

namespace quorvia::api::chat {

// POST /api/v1/chat/{agent_name}: `chat_turn` with the surface "chat".
asio::awaitable<Response> turn(std::shared_ptr<State> state, Request request);
// POST /api/v1/chat/turns/{turn_id}/cancel: always 200 {"stopped": bool}.
asio::awaitable<Response> cancel(std::shared_ptr<State> state, Request request);
// GET /api/v1/chat/models[?home=cloud]
asio::awaitable<Response> models(std::shared_ptr<State> state, Request request);

// One turn for `agent_name` from the turn request {"messages", "turn_id", "resume"} (`chat::agent_turn`).
// The request is checked first (422s); the rest runs as the turn's registered task, so a stop during
// set-up is honoured too. `surface` is "chat", "browser_terminal" or "remote".
asio::awaitable<std::expected<Json, ApiError>> chat_turn(std::shared_ptr<State> state, std::string agent_name,
                                                         Json body, std::string_view surface);

using quorvia::chat::Here;
using quorvia::chat::Reach;
using quorvia::chat::Remote;

// Where a provider's calls go: here, when this desktop holds its key (or serves it locally), else the
// desktop the relay choice takes; nothing when no desktop serves it.
asio::awaitable<std::expected<std::optional<Reach>, ApiError>> reach(std::shared_ptr<State> state,
                                                                     const models::ProviderSpec& provider);
// `url` when not empty, else the provider's default base address, else "".
[[nodiscard]] std::string live_url(const State& state, const models::ProviderSpec& provider, std::string_view url);

// {"providers": [{"provider", "label", "configured", "models", "error"}]} for every catalog provider; the
// open model lists of configured servers read live (5 s each).
asio::awaitable<std::expected<Json, ApiError>> model_list(std::shared_ptr<State> state);
// Fills each unconfigured provider from the desktop the relay choice (`desktops::relay_in`) takes for it:
// that desktop's offered models, and its name as "via".
void with_other_desktops(Json& list, const Json& desktops);

}  // namespace quorvia::api::chat
