/*
 * Turns the messages a turn added into its result, and that result into the JSON reply. Images are
 * split from the messages first and travel separately, keyed by tool call, until the reply joins
 * both again.
 */
#include "backend/chat/turn.hpp"

#include "backend/chat/chat_messages.hpp"
#include "backend/chat/context.hpp"

namespace quorvia::chat {

TurnResult TurnResult::handed_back(const Json& added, std::string_view marker, std::optional<std::string_view> stopped,
                                   std::uint64_t trimmed) {
  TurnResult result;
  result.messages = context::without_images(added, marker);
  result.images = context::shown_images(added);
  result.stopped = stopped;
  result.trimmed = trimmed;
  return result;
}

namespace {

// `images` comes by value so that the caller chooses between copying and moving. Do not read
// `result.images` in here: the rvalue `to_json` has already moved it away.
Json reply_of(const TurnResult& result, Json images) {
  Json reply = Json::object();
  Json shaped = Json::array();
  if (result.messages.is_array()) {
    for (const auto& message : result.messages) shaped.push_back(response_message(message));
  }
  reply["messages"] = std::move(shaped);
  reply["stopped"] = result.stopped ? Json(*result.stopped) : Json(nullptr);
  reply["trimmed"] = result.trimmed;
  reply["images"] = images.is_object() && !images.empty() ? std::move(images) : Json(nullptr);
  if (result.assumed_window) reply["assumed_window"] = *result.assumed_window;
  return reply;
}

}  // namespace

Json TurnResult::to_json() const& { return reply_of(*this, images); }

Json TurnResult::to_json() && { return reply_of(*this, std::move(images)); }

}  // namespace quorvia::chat
