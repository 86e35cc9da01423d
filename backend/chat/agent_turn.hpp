#pragma once
// An agent's turn from its request, whatever surface asked for it: the request's checks, the agent, the
// hand-off to the agent's home desktop, where the model is reached, the settings the turn starts with (its
// home's name, the person's name, the browser it adopts), the prompt with its skills section, the
// recording, the report and the round loop. The route layer builds the set-up from its shared state, runs
// the turn as a task it can stop, and turns a `TurnError` into its answer.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend/agents/agents.hpp"
#include "backend/chat/turn.hpp"
#include "backend/providers/models.hpp"

namespace quorvia::chat {

inline constexpr std::size_t kMaxTurnId = 100;

// What an agent's turn uses beyond its request; made for each turn.
struct TurnSetUp {
  TurnDeps deps;                        // needs `db` and `cloud_store`
  remote_turns::Deps remote;            // the cloud's turn queue: hand-offs and relayed model rounds
  std::shared_ptr<usage::Usage> usage;  // the report's tracker; may be null
  // Where the provider's calls go; nothing when no desktop serves it. Fails with `key_store`.
  std::function<asio::awaitable<std::expected<std::optional<Reach>, TurnError>>(const models::ProviderSpec&)> reach;
  // The person's name for the prompt, when there is one; unset: none.
  std::function<asio::awaitable<std::optional<std::string>>()> person_name;
};

// The request's "turn_id": none when absent or null; `bad_request` unless a string of 1 to 100 characters.
[[nodiscard]] std::expected<std::optional<std::string>, TurnError> turn_id(const Json& body);

// The turn request {"messages", "turn_id", "resume"} for `agent` from `surface`, checked in that order:
// `bad_request` for a conversation that cannot be used, a bad turn id, a resume ("resume" only when the
// JSON true) of a conversation that does not end with a tool result, or a new turn of one that does not
// end with a user message.
[[nodiscard]] std::expected<TurnRequest, TurnError> turn_request(std::string agent, const Json& body,
                                                                 std::string_view surface);

// The turn: `no_agent` unless the built-in agent or a cloud agent has the name. An agent whose home is
// another desktop has the whole turn run there through the turn queue (never for a turn served for another
// desktop), answering its reply or `handed_off`. Otherwise the agent's "chat_model" is placed (`no_model`,
// `no_key`, `key_store`) and the rounds run here; a failed model call is `model`. The report and the
// recording end with the rounds, however they end.
[[nodiscard]] Turn agent_turn(TurnRequest request, TurnSetUp setup);

}  // namespace quorvia::chat
