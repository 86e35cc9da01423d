#pragma once
// The OpenAI Responses format. The provider is asked not to store responses and to hand back the
// encrypted content of reasoning items; the reply's whole output list goes into its raw part, and later
// rounds of the same model send those items back unchanged instead of the plain message.
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json.hpp"
#include "backend/providers/anthropic.hpp"
#include "backend/providers/providers.hpp"

namespace quorvia::providers {

// The request body: model, instructions (also when empty), input, max_output_tokens 16000, store false,
// include ["reasoning.encrypted_content"], and tools only when there are any.
[[nodiscard]] Json openai_body(std::string_view model, std::string_view system, const Json& messages,
                               const std::vector<anthropic::ToolSpec>& tools);
// The input items of the conversation; stored output items of a Responses provider are replayed when they
// came from `model`.
[[nodiscard]] Json openai_input(std::string_view model, const Json& messages);
// The reply of a successful call, its raw part tagged with `provider`; fails with "{label} returned no
// answer." when "output" is no list.
[[nodiscard]] Outcome openai_reply(const Json& answer, std::string_view provider, std::string_view model);

// The arguments of one function call as an object: an object as it is, a string that parses to an object,
// else null.
[[nodiscard]] Json parse_arguments(const Json& value);
// A copy of the member `key`, or the empty string when it is missing (a present null stays null).
[[nodiscard]] Json get_or_empty(const Json& object, std::string_view key);

}  // namespace quorvia::providers
