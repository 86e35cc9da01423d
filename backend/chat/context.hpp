#pragma once
// Keeping what is sent to a model inside its context window, and the image helpers of the chat engine.
//
// There is no tokenizer: the size of a value is estimated from the length of its compact JSON text, in
// characters (Unicode scalar values), a third of a token each. A conversation is a JSON array of
// conversation messages (any other value counts as an empty conversation). Every function here is pure:
// it reads its arguments, never changes them, and returns new values. Any thread may call them.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "backend/common/json.hpp"

namespace quorvia::context {

// The marker a tool result's text holds where one of its images belongs.
inline constexpr std::string_view kImageMarker = "[image attached]";
// What an image that is no longer sent becomes in the text of its result.
inline constexpr std::string_view kEarlierImage = "[an earlier image, no longer shown to the model]";

inline constexpr std::uint64_t kImageTokens = 1600;  // counted per image sent to the model
inline constexpr std::size_t kImagesKept = 2;        // the newest images still sent
inline constexpr std::size_t kShortenAbove = 1500;   // characters of a tool result kept whole
inline constexpr std::size_t kWholeResultsKept = 4;  // newest tool results the last resort keeps whole
inline constexpr std::size_t kImagesListed = 8;      // newest images listed for the page

// The context window of a provider, in tokens, as its catalog row says; 8192 for an id not in the catalog.
[[nodiscard]] std::uint64_t context_window(std::string_view provider);

// The estimated tokens of a value: the characters of its compact JSON text divided by 3, plus 1.
[[nodiscard]] std::uint64_t estimate(const Json& value);

// The tokens the conversation may use in a window of `window` tokens: 0.9 of what the window leaves after
// the reply's reserve (the smaller of a quarter of the window and `output_limit`), the system text and the
// tool specifications (a JSON array); 0 when nothing is left.
[[nodiscard]] std::uint64_t budget_in(std::uint64_t window, std::string_view system, const Json& tools,
                                      std::uint64_t output_limit);
// `budget_in` the provider's `context_window`.
[[nodiscard]] std::uint64_t budget(std::string_view provider, std::string_view system, const Json& tools,
                                   std::uint64_t output_limit);

// The estimated tokens of a conversation: its JSON text, except that once any message carries images,
// the `images` arrays are left out of the text and count 1600 tokens per image.
[[nodiscard]] std::uint64_t weight(const Json& conversation);

// The positions of the messages whose role is exactly "user": where the exchanges start.
[[nodiscard]] std::vector<std::size_t> turn_starts(const Json& conversation);

// A copy of the message whose string `content` longer than 1500 characters is cut to its first 1500,
// followed by "\n…[an earlier result, shortened from {n} characters]".
[[nodiscard]] Json shorten(const Json& message);

// A copy of the message (an object; anything else becomes {}) without `images`, each image marker of
// its content (the empty text when content is no string) replaced by `text`.
[[nodiscard]] Json without_image(const Json& message, std::string_view text);

// Every message copied without `shown_images`, and those with a non-empty `images` array through
// `without_image`.
[[nodiscard]] Json without_images(const Json& conversation, std::string_view text);

// The images the page shows: walking from the newest message to the oldest, each message's `images`
// followed by its `shown_images`, at most 8 images in all (the last ones of a message that only partly
// fits), listed under the message's `tool_call_id`, newest first. When a provider reused a call id, the
// newest result with that id keeps it.
[[nodiscard]] Json shown_images(const Json& conversation);

struct Prepared {
  Json messages;              // the fitted copy, a JSON array
  std::uint64_t dropped = 0;  // oldest exchanges left out
};

// Fits a copy of the conversation into `budget` tokens: keeps only the 2 newest images, shortens tool
// results older than the second-to-last user message, drops the oldest exchanges while it is too heavy
// (never the last one), and as a last resort shortens every tool result but the newest 4. The result may
// still be over the budget; it is sent as it is. Costs time linear in the conversation's size; of the older
// messages that cannot fit, only the role is read.
[[nodiscard]] Prepared prepare(const Json& conversation, std::uint64_t budget);

}  // namespace quorvia::context
