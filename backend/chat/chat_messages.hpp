#pragma once
// The conversation message, and the shape a turn hands a new message back in.
//
// A conversation is a JSON array of messages, each a JSON object whose "role" says its kind:
//   user:      {"role": "user", "content": text}
//   assistant: {"role": "assistant", "content": text, "tool_calls": [{"id", "name", "arguments": {...}}],
//               "raw": {"provider", "model", ...} (only when the provider gave one)}
//   tool:      {"role": "tool", "tool_call_id", "name", "content", "is_error",
//               "images": [{"media_type", "data"}] (shown to the model),
//               "shown_images": [...] (for the person only, never sent to a model)}
// Tool calls carry the tools' own names, never the provider-safe aliases. The backend keeps no
// conversation: the page posts all of it with every turn. Everything here is a pure function.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "backend/common/json.hpp"

namespace quorvia::chat {

inline constexpr std::size_t kMaxMessages = 1000;

// A posted conversation that cannot be used. There is one kind: the detail names the first problem
// found, without saying which message has it.
struct MessagesError {
  std::string detail;
};

// Checks a posted conversation (null when the key was missing) and rebuilds it with only the members the
// system knows, as new objects in the posted order.
[[nodiscard]] std::expected<Json, MessagesError> normalize_messages(const Json& value);

// What an image becomes in the messages handed back, when the model saw it during the turn ...
inline constexpr std::string_view kImagesSeen =
    "[an image the model saw during this turn; images are not kept in the conversation]";
// ... and when images were off for the model (never sent, or switched off after a refusal).
inline constexpr std::string_view kImagesNotShown = "[image content not shown to the model]";

// A new message in the shape a turn hands it back: an assistant message always carries "tool_calls" and
// "raw" (null when none); a tool result carries no images; every other message becomes a user message.
[[nodiscard]] Json response_message(const Json& message);

}  // namespace quorvia::chat
