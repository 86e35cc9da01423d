#pragma once
// The Anthropic messages format: one model round as a request body, and the answer of a successful call
// read back. `ToolSpec` is the provider-neutral description of one tool, which every dialect renders in
// its own form. Pure functions: they read their inputs, build new values and never fail; missing or
// mistyped fields of a conversation message take defaults.
//
// A conversation message is one JSON object: "role" ("user", "assistant", anything else is a tool
// result), "content", on an assistant message "tool_calls" ([{"id", "name", "arguments"}]) and optionally
// "raw", on a tool result "tool_call_id", "is_error" and "images" ([{"media_type", "data"}]).
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json.hpp"

namespace quorvia::anthropic {

// One tool offered to a model. The chat engine makes `name` provider-safe and unique; it is passed on as is.
struct ToolSpec {
  std::string name;
  std::string description;
  Json input_schema;  // the JSON Schema of the arguments
};

// {"name", "description", "input_schema"}: the Anthropic tool form, also what the chat engine measures.
[[nodiscard]] Json tool_form(const ToolSpec& tool);

// The request body: model, max_tokens 16000, system (also when empty), messages, and tools only when there
// are any.
[[nodiscard]] Json body(std::string_view model, std::string_view system, const Json& messages,
                        const std::vector<ToolSpec>& tools);

// The conversation as Anthropic messages: the content is always a list of blocks; tool results travel as
// tool_result blocks of a user message, and consecutive messages of one role are merged.
[[nodiscard]] Json messages(const Json& messages);

// What an answer says: its text blocks joined, and its tool_use blocks as {"id", "name", "arguments"}.
struct Answer {
  std::string text;
  std::vector<Json> tool_calls;
};
[[nodiscard]] Answer reply(const Json& answer);

}  // namespace quorvia::anthropic
