#pragma once
// The conversation message and what a turn hands back.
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

// The `stopped` text of a turn that ended at its round limit.
inline constexpr std::string_view kToolLimit = "tool_limit";
// What an image becomes in the messages handed back, when the model saw it during the turn ...
inline constexpr std::string_view kImagesSeen =
    "[an image the model saw during this turn; images are not kept in the conversation]";
// ... and when images were off for the model (never sent, or switched off after a refusal).
inline constexpr std::string_view kImagesNotShown = "[image content not shown to the model]";

// A new message in the shape a turn hands it back: an assistant message always carries "tool_calls" and
// "raw" (null when none); a tool result carries no images; every other message becomes a user message.
[[nodiscard]] Json response_message(const Json& message);

// What a turn that ended normally hands back.
struct TurnResult {
  Json messages = Json::array();  // the messages the turn added, in order, their images taken out (a JSON array)
  Json images = Json::object();   // tool call id -> the images shown to the person for that result (a JSON object)
  std::optional<std::string_view> stopped;  // kToolLimit when the round limit ended the turn
  std::uint64_t trimmed = 0;                // the most oldest exchanges that context fitting left out of one model call

  // The result of a turn that added `added`: each image marker becomes `marker`, and the newest 8 images
  // move to `images`.
  [[nodiscard]] static TurnResult handed_back(const Json& added, std::string_view marker,
                                              std::optional<std::string_view> stopped, std::uint64_t trimmed);

  // The turn reply: {"messages", "stopped" (text or null), "trimmed", "images" (null when none)}.
  [[nodiscard]] Json to_json() const;
};

}  // namespace quorvia::chat
