/*
 * Converts a conversation into a Responses request body and an answer back into a Reply. Both body
 * builders end in openai_body_with, which takes its input list from openai_input; that walks the
 * messages in order and appends the items of each. openai_reply gathers the text and the calls,
 * and stores the untouched output list with provider and model as the raw part. In a later round
 * add_assistant reads that raw part to choose between replaying the items and rebuilding them.
 * Nothing is kept between calls.
 */
#include "backend/providers/openai.hpp"

#include <fmt/format.h>

#include "backend/providers/argument_text.hpp"
#include "backend/providers/models.hpp"
#include "backend/providers/request_text.hpp"

namespace quorvia::providers {
namespace {

constexpr int kMaxOutputTokens = 16000;

Json responses_tool(const anthropic::ToolSpec& tool) {
  Json out = Json::object();
  out["type"] = "function";
  out["name"] = tool.name;
  out["description"] = tool.description;
  out["parameters"] = tool.input_schema;
  // Strict mode accepts only schemas that require every property and forbid additional ones; with
  // false, input_schema can go out as it is.
  out["strict"] = false;
  return out;
}

// True when the stored raw part came from this same model's Responses answer, so its items go back as they are.
bool replays(const Json& raw, std::string_view model) {
  const models::ProviderSpec* spec = models::provider(json::string_at(raw, "provider").value_or(""));
  const auto raw_model = json::string_at(raw, "model").value_or("");
  const Json* items = json::find(raw, "items");
  return spec != nullptr && spec->dialect == models::Dialect::openai && raw_model == model && items != nullptr &&
         json::truthy(*items);
}

// Appends either the stored items or rebuilt ones, never both. Rebuilding loses whatever only the
// raw part holds, such as reasoning items.
void add_assistant(const Json& message, std::string_view model, Json& items) {
  const Json* stored = json::find(message, "raw");
  const Json& raw = stored != nullptr && json::truthy(*stored) ? *stored : empty_object();
  if (replays(raw, model)) {
    const Json& replay = *json::find(raw, "items");
    if (replay.is_array()) {
      for (const Json& item : replay) items.push_back(item);
    } else {
      items.push_back(replay);
    }
    // The replayed items already hold the text and the calls; going on would send both a second
    // time.
    return;
  }
  const Json* content = json::find(message, "content");
  if (content != nullptr && json::truthy(*content)) {
    Json item = Json::object();
    item["role"] = "assistant";
    item["content"] = *content;
    items.push_back(std::move(item));
  }
  const Json* calls = json::find(message, "tool_calls");
  if (calls == nullptr || !calls->is_array()) return;
  // Calls are items of their own beside the text, not members of it: a message with text and two
  // calls gives three items.
  for (const Json& call : *calls) {
    const Json* arguments = json::find(call, "arguments");
    Json item = Json::object();
    item["type"] = "function_call";
    item["call_id"] = json::member_or_null(call, "id");
    item["name"] = json::member_or_null(call, "name");
    // This format carries arguments as text, so a missing member becomes the word null in a
    // string, not a JSON null.
    item["arguments"] = arguments != nullptr ? argument_text(*arguments) : std::string("null");
    items.push_back(std::move(item));
  }
}

// Without images the content goes out as it is; with images the output becomes a list of parts,
// the text first.
Json tool_output(const Json& message) {
  Json output = json::member_or_null(message, "content");
  const Json* images = json::find(message, "images");
  if (images == nullptr || !json::truthy(*images)) return output;
  Json parts = Json::array();
  Json text = Json::object();
  text["type"] = "input_text";
  text["text"] = output;
  parts.push_back(std::move(text));
  if (images->is_array()) {
    for (const Json& image : *images) {
      Json part = Json::object();
      part["type"] = "input_image";
      // Media type image/png with data AAAA gives "data:image/png;base64,AAAA".
      part["image_url"] = "data:" + json::string_at(image, "media_type").value_or("") + ";base64," +
                          json::string_at(image, "data").value_or("");
      parts.push_back(std::move(part));
    }
  }
  return parts;
}

}  // namespace

Json openai_body(std::string_view model, std::string_view system, const Json& messages,
                 const std::vector<anthropic::ToolSpec>& tools) {
  // Null stands for "no tools" here: openai_body_with leaves out the member for null only, so an
  // empty list would still be sent.
  return openai_body_with(model, Json(system), messages, tools.empty() ? Json() : openai_tool_forms(tools));
}

Json openai_tool_forms(const std::vector<anthropic::ToolSpec>& tools) {
  Json forms = Json::array();
  for (const auto& tool : tools) forms.push_back(responses_tool(tool));
  return forms;
}

Json openai_body_with(std::string_view model, Json system, const Json& messages, Json forms) {
  Json out = Json::object();
  out["model"] = model;
  out["instructions"] = std::move(system);
  out["input"] = openai_input(model, messages);
  out["max_output_tokens"] = kMaxOutputTokens;
  out["store"] = false;
  // As the answer is not stored by the service, its reasoning has to travel with it in encrypted
  // form to be available for replay.
  out["include"] = Json::array({"reasoning.encrypted_content"});
  if (!forms.is_null()) out["tools"] = std::move(forms);
  return out;
}

Json openai_input(std::string_view model, const Json& messages) {
  Json items = Json::array();
  if (!messages.is_array()) return items;
  for (const Json& message : messages) {
    const std::string role = json::string_at(message, "role").value_or("");
    if (role == "assistant") {
      add_assistant(message, model, items);
    } else if (role == "user") {
      Json item = Json::object();
      item["role"] = "user";
      item["content"] = json::member_or_null(message, "content");
      items.push_back(std::move(item));
    } else {
      // Every role other than assistant and user ends up here, a missing one included.
      Json item = Json::object();
      item["type"] = "function_call_output";
      // Must equal the call_id of the function_call item this result answers, whether that item
      // was replayed or rebuilt.
      item["call_id"] = json::member_or_null(message, "tool_call_id");
      item["output"] = tool_output(message);
      items.push_back(std::move(item));
    }
  }
  return items;
}

Outcome openai_reply(const Json& answer, std::string_view provider, std::string_view model) {
  const Json* output = json::find(answer, "output");
  if (output == nullptr || !output->is_array()) {
    return std::unexpected(ProviderError{ProviderErrorCode::bad_answer,
                                         fmt::format("{} returned no answer.", label(provider).value_or(provider)),
                                         std::nullopt});
  }
  Reply reply;
  for (const Json& item : *output) {
    const auto type = json::string_at(item, "type");
    // Items of other types, such as reasoning, add nothing to text or calls but stay in the raw
    // part.
    if (!type) continue;
    if (*type == "message") {
      const Json* content = json::find(item, "content");
      if (content == nullptr || !content->is_array()) continue;
      for (const Json& part : *content) {
        if (json::string_at(part, "type") != "output_text") continue;
        // Parts are joined without a separator: "Hel" and "lo" become "Hello".
        if (auto text = json::string_at(part, "text")) reply.text += *text;
      }
    } else if (*type == "function_call") {
      const Json* given = json::find(item, "arguments");
      // Missing arguments count as an empty object, so a call that needs none stays apart from one
      // whose arguments are unreadable, which gets null.
      const Json args = given != nullptr && json::truthy(*given) ? *given : Json("{}");
      Json call = Json::object();
      call["id"] = get_or_empty(item, "call_id");
      call["name"] = get_or_empty(item, "name");
      call["arguments"] = parse_arguments(args);
      reply.tool_calls.push_back(std::move(call));
    }
  }
  Json raw = Json::object();
  raw["provider"] = provider;
  raw["model"] = model;
  raw["items"] = *output;
  reply.raw = std::move(raw);
  return reply;
}

// Valid JSON is not enough: "[1]" parses but is no object, so it gives null just as broken text
// does.
Json parse_arguments(const Json& value) {
  if (value.is_object()) return value;
  if (value.is_string()) {
    // Half of a surrogate pair becomes U+FFFD here as in the answer around the text.
    auto parsed = json::parse(json::replace_lone_surrogates(value.get<std::string>()));
    if (parsed && parsed->is_object()) return std::move(*parsed);
  }
  return nullptr;
}

Json get_or_empty(const Json& object, std::string_view key) {
  const Json* found = json::find(object, key);
  return found != nullptr ? *found : Json("");
}

}  // namespace quorvia::providers
