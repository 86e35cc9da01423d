#pragma once
// The round loop: one turn of an agent (or of a task run). It offers the agent's tools under
// provider-safe names, fits the conversation into the model's context before every model call, runs each
// tool call of an answer through the tool runner, one after the other (the first `kMaxCallsPerRound` of
// them; the rest are answered with `not_run`), and feeds the results back, until
// the model answers without tool calls, the agent asks the person in a thread, or 25 rounds have passed.
// A failed model call ends the turn with its error (after one resend without images when the model
// refused them), and so does an answer of more than
// `providers::kMaxToolCalls` calls.
//
// The loop makes no stop checks: a turn is stopped by aborting the task it runs in, which drops the loop
// wherever it waits.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/chat/tool_runner.hpp"
#include "backend/chat/turn.hpp"
#include "backend/chat/turn_report.hpp"

namespace quorvia::chat {

inline constexpr std::uint32_t kMaxRounds = 25;
inline constexpr std::uint64_t kReplyAllowance = 16000;

// Runs the turn; counts its work in `counts`, which must outlive the call (the caller's report).
asio::awaitable<TurnOutcome> run_rounds(Rounds turn, TurnCounts& counts);

// The settings one tool call runs with: those stored now (the agent in the cloud; for a task run the task
// as stored), else `config`. Never fails.
asio::awaitable<Json> current_config(const TurnOwner& owner, const TurnDeps& deps, const Json& config);

// Saves `machine` as the agent's browser on this desktop, and logs the outcome. Never fails.
asio::awaitable<void> keep_browser(const TurnDeps& deps, std::string agent, std::string machine);

}  // namespace quorvia::chat
