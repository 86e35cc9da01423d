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

Json TurnResult::to_json() const {
  Json reply = Json::object();
  Json shaped = Json::array();
  if (messages.is_array()) {
    for (const auto& message : messages) shaped.push_back(response_message(message));
  }
  reply["messages"] = std::move(shaped);
  reply["stopped"] = stopped ? Json(*stopped) : Json(nullptr);
  reply["trimmed"] = trimmed;
  reply["images"] = images.is_object() && !images.empty() ? images : Json(nullptr);
  return reply;
}

}  // namespace quorvia::chat
