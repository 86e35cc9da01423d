#pragma once
// The text of a model request, with the parts that stay the same through a turn (`FixedParts`: the system
// text and the tools) written once: each round's body is built with placeholders in their place and written
// with their text spliced in, giving the same bytes as writing the whole body.
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json.hpp"
#include "backend/providers/anthropic.hpp"
#include "backend/providers/chat_completions.hpp"
#include "backend/providers/providers.hpp"

namespace quorvia::providers {

// The request body text of one round in the dialect of `provider`: the same bytes as `json::dump` of the
// dialect's body built from `parts.system` and `parts.tools`. `parts` must have been made for the same provider.
[[nodiscard]] std::string body_text(std::string_view provider, std::string_view model, const FixedParts& parts,
                                    const Json& messages);

// The dialects' bodies with the system text and the tool forms given as JSON values, and "tools" left out
// when `forms` is null; and the tool forms of each dialect as a JSON array.
[[nodiscard]] Json openai_tool_forms(const std::vector<anthropic::ToolSpec>& tools);
[[nodiscard]] Json openai_body_with(std::string_view model, Json system, const Json& messages, Json forms);
[[nodiscard]] Json local_tool_forms(const std::vector<anthropic::ToolSpec>& tools);
[[nodiscard]] Json local_body_with(std::string_view model, Json system, const Json& messages, Json forms,
                                   Variants variants);

}  // namespace quorvia::providers

namespace quorvia::anthropic {

[[nodiscard]] Json tool_forms(const std::vector<ToolSpec>& tools);
[[nodiscard]] Json body_with(std::string_view model, Json system, const Json& messages, Json forms);

}  // namespace quorvia::anthropic
