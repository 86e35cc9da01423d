/*
 * Turns a stored conversation into a request body and an answer back into text and tool calls.
 * `body` renders the tools and passes on to `body_with`, which takes the system value and the tool
 * forms as ready JSON and has `messages` rebuild the conversation. There each stored message first
 * becomes a list of content blocks, which then joins the previous output message or starts a new
 * one. `reply` goes the other way and gives its calls the same keys that `tool_use_block` reads.
 */
#include "backend/providers/anthropic.hpp"

#include "backend/providers/request_text.hpp"

namespace quorvia::anthropic {
namespace {

constexpr int kMaxTokens = 16000;

Json text_block(std::string text) {
  Json block = Json::object();
  block["type"] = "text";
  block["text"] = std::move(text);
  return block;
}

Json image_block(const Json& image) {
  Json source = Json::object();
  source["type"] = "base64";
  source["media_type"] = json::member_or_null(image, "media_type");
  source["data"] = json::member_or_null(image, "data");
  Json block = Json::object();
  block["type"] = "image";
  block["source"] = std::move(source);
  return block;
}

Json tool_use_block(const Json& call) {
  Json block = Json::object();
  block["type"] = "tool_use";
  block["id"] = json::member_or_null(call, "id");
  block["name"] = json::member_or_null(call, "name");
  const Json* arguments = json::find(call, "arguments");
  block["input"] = arguments != nullptr ? *arguments : Json::object();
  return block;
}

Json tool_result_block(const Json& message, const std::string& text) {
  // Without images the content stays a plain string. With images it becomes a list: the text block
  // first, then one block per image in stored order.
  Json content = text;
  const Json* images = json::find(message, "images");
  if (images != nullptr && images->is_array() && !images->empty()) {
    content = Json::array({text_block(text)});
    for (const Json& image : *images) content.push_back(image_block(image));
  }
  const Json* is_error = json::find(message, "is_error");
  Json block = Json::object();
  block["type"] = "tool_result";
  block["tool_use_id"] = json::member_or_null(message, "tool_call_id");
  block["content"] = std::move(content);
  // Only a real boolean counts; a missing member or another type such as "true" reads as false.
  block["is_error"] = is_error != nullptr && is_error->is_boolean() ? is_error->get<bool>() : false;
  return block;
}

}  // namespace

Json tool_form(const ToolSpec& tool) {
  Json out = Json::object();
  out["name"] = tool.name;
  out["description"] = tool.description;
  out["input_schema"] = tool.input_schema;
  return out;
}

Json body(std::string_view model, std::string_view system, const Json& conversation,
          const std::vector<ToolSpec>& tools) {
  // A null value stands for "no tools", so that `body_with` leaves the key out instead of sending
  // an empty list.
  return body_with(model, Json(system), conversation, tools.empty() ? Json() : tool_forms(tools));
}

Json tool_forms(const std::vector<ToolSpec>& tools) {
  Json forms = Json::array();
  for (const ToolSpec& tool : tools) forms.push_back(tool_form(tool));
  return forms;
}

Json body_with(std::string_view model, Json system, const Json& conversation, Json forms) {
  Json out = Json::object();
  out["model"] = model;
  out["max_tokens"] = kMaxTokens;
  out["system"] = std::move(system);
  out["messages"] = messages(conversation);
  if (!forms.is_null()) out["tools"] = std::move(forms);
  return out;
}

Json messages(const Json& conversation) {
  Json out = Json::array();
  if (!conversation.is_array()) return out;
  for (const Json& message : conversation) {
    const std::string role = json::string_at(message, "role").value_or("");
    const std::string text = json::string_at(message, "content").value_or("");
    Json blocks = Json::array();
    std::string_view out_role = "user";
    if (role == "assistant") {
      out_role = "assistant";
      // An assistant turn that only calls tools gets no empty text block in front of its calls.
      if (!text.empty()) blocks.push_back(text_block(text));
      const Json* calls = json::find(message, "tool_calls");
      if (calls != nullptr && calls->is_array()) {
        for (const Json& call : *calls) blocks.push_back(tool_use_block(call));
      }
      // A turn with neither text nor calls is dropped. The messages around it then meet: user "a",
      // empty assistant, user "b" becomes one user message with two text blocks.
      if (blocks.empty()) continue;
    } else if (role == "user") {
      // Unlike assistant text, an empty user text still gets its block, so the message is kept.
      blocks.push_back(text_block(text));
    } else {
      blocks.push_back(tool_result_block(message, text));
    }
    // The comparison is with the last message written, not the last one read. Two tool results and
    // a following user text thus end up in one user message, as two tool_result blocks and then a
    // text block.
    if (!out.empty() && out.back()["role"] == out_role) {
      Json& content = out.back()["content"];
      for (Json& block : blocks) content.push_back(std::move(block));
    } else {
      Json next = Json::object();
      next["role"] = out_role;
      next["content"] = std::move(blocks);
      out.push_back(std::move(next));
    }
  }
  return out;
}

Answer reply(const Json& answer) {
  Answer out;
  const Json* content = json::find(answer, "content");
  if (content == nullptr || !content->is_array()) return out;
  for (const Json& block : *content) {
    const auto type = json::string_at(block, "type");
    // A block without a string type is skipped, and types other than the two below are ignored.
    if (!type) continue;
    if (*type == "text") {
      if (auto text = json::string_at(block, "text")) out.text += *text;
    } else if (*type == "tool_use") {
      const Json* input = json::find(block, "input");
      Json call = Json::object();
      call["id"] = json::member_or_null(block, "id");
      call["name"] = json::member_or_null(block, "name");
      call["arguments"] = input != nullptr && !input->is_null() ? *input : Json::object();
      out.tool_calls.push_back(std::move(call));
    }
  }
  return out;
}

}  // namespace quorvia::anthropic
