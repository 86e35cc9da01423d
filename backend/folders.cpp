/*
 * Overwrites, in one pass over a conversation's messages, the text that came from or went to local
 * folders. Two exact string tests pick the places: kept_local asks one about each message and the
 * other about each entry of a message's tool_calls. Anything of an unexpected shape is passed over
 * rather than refused.
 */
#include "backend/folders.hpp"

#include "backend/json.hpp"

namespace quorvia::folders {
namespace {

bool is_text(const Json& object, std::string_view key, std::string_view want) {
  const Json* value = json::find(object, key);
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == want;
}

}  // namespace

bool is_folder_result(const Json& message) {
  return message.is_object() && is_text(message, "role", "tool") &&
         (is_text(message, "name", "folder_read") || is_text(message, "name", "folder_find") ||
          is_text(message, "name", "folder_list"));
}

bool is_folder_write(const Json& call) {
  if (!call.is_object() || !is_text(call, "name", "folder_write")) return false;
  const Json* arguments = json::find(call, "arguments");
  return arguments != nullptr && arguments->is_object();
}

Json kept_local(Json document) {
  if (!document.is_object()) return document;
  auto messages = document.find("messages");
  if (messages == document.end() || !messages->is_array()) return document;
  for (auto& message : *messages) {
    if (is_folder_result(message)) message["content"] = kKeptLocalText;
    if (!message.is_object()) continue;
    auto calls = message.find("tool_calls");
    if (calls == message.end() || !calls->is_array()) continue;
    for (auto& call : *calls) {
      // The test has made sure that arguments is an object, which indexing by key needs.
      if (is_folder_write(call)) call["arguments"]["content"] = kKeptLocalText;
    }
  }
  return document;
}

}  // namespace quorvia::folders
