/*
 * Brings conversation messages into fixed shapes at both ends of a turn. The way in is strict:
 * each posted message is rebuilt by role, an assistant's calls one by one, and the first refusal
 * passes up unchanged and ends the whole conversation. The way out refuses nothing and copies the
 * values it finds without checking their types. Both build new objects and leave their input as it
 * was.
 */
#include "backend/chat/chat_messages.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace quorvia::chat {
namespace {

std::unexpected<MessagesError> refuse(std::string detail) { return std::unexpected(MessagesError{std::move(detail)}); }

// The fallback stands in only for a missing key: a value that is present is copied whatever its
// type.
Json copy_or(const Json& message, std::string_view key, Json fallback) {
  const Json* found = json::find(message, key);
  return found != nullptr ? *found : std::move(fallback);
}

// Unlike `copy_or`, this also replaces a value of the wrong type, so the result is a string in
// every case.
Json string_or_empty(const Json& message, std::string_view key) {
  const Json* found = json::find(message, key);
  return found != nullptr && found->is_string() ? *found : Json("");
}

std::expected<Json, MessagesError> tool_call_of(const Json& call) {
  const Json* id = json::find(call, "id");
  const Json* name = json::find(call, "name");
  if (id == nullptr || !id->is_string() || name == nullptr || !name->is_string()) {
    return refuse("A tool call needs an id and a name.");
  }
  Json rebuilt = Json::object();
  rebuilt["id"] = *id;
  rebuilt["name"] = *name;
  const Json* arguments = json::find(call, "arguments");
  // Arguments of another type, such as the text "{}" or an array, become an empty object and the
  // call is kept.
  rebuilt["arguments"] = arguments != nullptr && arguments->is_object() ? *arguments : Json::object();
  return rebuilt;
}

std::expected<Json, MessagesError> message_of(const Json& message) {
  const Json* role = json::find(message, "role");
  // A missing or non-text role becomes the empty string, which matches no branch and ends in the
  // refusal below. The view borrows from `message`.
  const std::string_view kind =
      role != nullptr && role->is_string() ? std::string_view(role->get_ref<const std::string&>()) : "";
  Json rebuilt = Json::object();
  if (kind == "user") {
    const Json* content = json::find(message, "content");
    // Nothing is trimmed here, so a single space counts as content.
    if (content == nullptr || !content->is_string() || content->get_ref<const std::string&>().empty()) {
      return refuse("A user message needs content.");
    }
    rebuilt["role"] = "user";
    rebuilt["content"] = *content;
  } else if (kind == "tool") {
    const Json* id = json::find(message, "tool_call_id");
    if (id == nullptr || !id->is_string()) return refuse("A tool message needs a tool_call_id.");
    rebuilt["role"] = "tool";
    rebuilt["tool_call_id"] = *id;
    rebuilt["name"] = string_or_empty(message, "name");
    rebuilt["content"] = string_or_empty(message, "content");
    const Json* is_error = json::find(message, "is_error");
    rebuilt["is_error"] = is_error != nullptr && is_error->is_boolean() ? *is_error : Json(false);
  } else if (kind == "assistant") {
    Json calls = Json::array();
    if (const Json* posted = json::find(message, "tool_calls"); posted != nullptr && posted->is_array()) {
      for (const auto& call : *posted) {
        auto rebuilt_call = tool_call_of(call);
        if (!rebuilt_call) return std::unexpected(std::move(rebuilt_call).error());
        calls.push_back(std::move(*rebuilt_call));
      }
    }
    rebuilt["role"] = "assistant";
    rebuilt["content"] = string_or_empty(message, "content");
    rebuilt["tool_calls"] = std::move(calls);
    // `response_message` writes a null "raw" when there is none; posted back, that null is left
    // out here, not refused.
    if (const Json* raw = json::find(message, "raw"); raw != nullptr && raw->is_object()) rebuilt["raw"] = *raw;
  } else {
    return refuse("Each message's role must be user, assistant or tool.");
  }
  return rebuilt;
}

}  // namespace

std::expected<Json, MessagesError> normalize_messages(const Json& value) {
  if (!value.is_array()) return refuse("'messages' must be a list.");
  // With the limit of 1000, 1000 messages pass and 1001 are refused before one is rebuilt.
  if (value.empty() || value.size() > kMaxMessages) {
    return refuse(fmt::format("'messages' must hold 1 to {} messages.", kMaxMessages));
  }
  Json rebuilt = Json::array();
  for (const auto& message : value) {
    auto one = message_of(message);
    if (!one) return std::unexpected(std::move(one).error());
    rebuilt.push_back(std::move(*one));
  }
  return rebuilt;
}

Json response_message(const Json& message) {
  const Json* role = json::find(message, "role");
  const std::string_view kind =
      role != nullptr && role->is_string() ? std::string_view(role->get_ref<const std::string&>()) : "";
  Json out = Json::object();
  if (kind == "assistant") {
    out["role"] = "assistant";
    out["content"] = copy_or(message, "content", "");
    out["tool_calls"] = copy_or(message, "tool_calls", Json::array());
    out["raw"] = copy_or(message, "raw", nullptr);
  } else if (kind == "tool") {
    out["role"] = "tool";
    out["tool_call_id"] = copy_or(message, "tool_call_id", nullptr);
    out["name"] = copy_or(message, "name", "");
    out["content"] = copy_or(message, "content", "");
    out["is_error"] = copy_or(message, "is_error", false);
  } else {
    // A missing or unknown role ends here too, though `message_of` would refuse it; only the
    // content is carried over.
    out["role"] = "user";
    out["content"] = copy_or(message, "content", "");
  }
  return out;
}

}  // namespace quorvia::chat
