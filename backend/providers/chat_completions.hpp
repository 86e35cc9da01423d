#pragma once
// The OpenAI-compatible chat-completions format, spoken with the providers of that dialect.
// Three providers get a variant: DeepSeek (its reasoning text goes back with every assistant message),
// Gemini (per-call thought signatures go back on the same calls) and Mistral (nine-character call ids, no
// user message right after a tool message, no empty assistant message). Pure functions; only reading an
// answer can fail.
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json.hpp"
#include "backend/providers/anthropic.hpp"
#include "backend/providers/providers.hpp"

namespace quorvia::providers {

// Which variant applies: the one of the provider's catalog row (none for an id outside the catalog).
struct Variants {
  bool deepseek = false;
  bool mistral = false;
  bool gemini = false;
  [[nodiscard]] static Variants of(std::string_view provider);
};

// The request body: model, messages, and tools only when there are any.
[[nodiscard]] Json local_body(std::string_view model, std::string_view system, const Json& messages,
                              const std::vector<anthropic::ToolSpec>& tools, Variants variants);
// The "messages" value: the system message first, then the conversation; the images of a run of tool
// results follow it in one user message.
[[nodiscard]] Json chat_completions_messages(std::string_view system, const Json& messages, Variants variants);
// The converted calls of one assistant message with their Gemini extra content: the stored signatures when
// the message came from Gemini, else a placeholder signature on every call.
[[nodiscard]] Json with_gemini_signatures(const Json& message, Json calls);
// The Mistral rewriting of a converted message list.
[[nodiscard]] Json for_mistral(const Json& messages);
// A tool-call id Mistral accepts: exactly nine ASCII letters or digits stay; anything else becomes nine
// characters derived from its SHA-256, the same for the same id in every round.
[[nodiscard]] std::string mistral_tool_id(std::string_view id);
// The reply of a successful call; fails with "{label} returned no answer." without a non-empty "choices".
[[nodiscard]] Outcome local_reply(const Json& answer, std::string_view provider, std::string_view model);

}  // namespace quorvia::providers
