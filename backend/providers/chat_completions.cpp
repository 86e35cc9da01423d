/*
 * Builds chat completions requests from the stored conversation and reads answers back into a
 * `Reply`, with `Variants` switching on what single providers need. `local_body` renders the tools
 * and passes on to `local_body_with`, whose messages come from `messages_with`: the system
 * message, then each stored message converted, with tool images held back until the run of tool
 * results ends. For Mistral, `for_mistral` then reworks the finished list. `local_reply` stores
 * provider-specific parts in `reply.raw` beside the provider's name; `assistant_message` and
 * `with_gemini_signatures` read such a raw part and use it only when the same variant wrote it.
 */
#include "backend/providers/chat_completions.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "backend/common/text.hpp"
#include "backend/crypto/digest.hpp"
#include "backend/providers/argument_text.hpp"
#include "backend/providers/models.hpp"
#include "backend/providers/openai.hpp"
#include "backend/providers/request_text.hpp"

namespace quorvia::providers {
namespace {

constexpr std::string_view kImagesText = "The image(s) returned by the tool calls above, in order:";
constexpr std::string_view kMistralBridge = "(The tool results above are in.)";
constexpr std::string_view kMistralNoReply = "(No reply.)";
constexpr std::string_view kGeminiPlaceholderSignature = "wywr_nrlgvgw_mgmymfbqw_gbhdxbdwx";
constexpr std::string_view kIdAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// The member when it is truthy, else the shared empty object.
const Json& truthy_or_empty(const Json& object, std::string_view key) {
  // The result refers into `object` or to the shared empty object, so `object` must outlive it.
  const Json* found = json::find(object, key);
  return found != nullptr && json::truthy(*found) ? *found : empty_object();
}

Json function_tool(const anthropic::ToolSpec& tool) {
  Json function = Json::object();
  function["name"] = tool.name;
  function["description"] = tool.description;
  function["parameters"] = tool.input_schema;
  Json out = Json::object();
  out["type"] = "function";
  out["function"] = std::move(function);
  return out;
}

Json tool_call(const Json& call) {
  const Json* arguments = json::find(call, "arguments");
  Json function = Json::object();
  function["name"] = json::member_or_null(call, "name");
  // The arguments travel as a string holding JSON text, not as a nested object.
  function["arguments"] = arguments != nullptr ? argument_text(*arguments) : std::string("null");
  Json out = Json::object();
  out["id"] = json::member_or_null(call, "id");
  out["type"] = "function";
  out["function"] = std::move(function);
  return out;
}

// The variant of the provider whose answer a stored raw part is (none for a part without one).
Variants written_by(const Json& raw) { return Variants::of(json::string_at(raw, "provider").value_or("")); }

Json assistant_message(const Json& message, Variants variants) {
  Json out = Json::object();
  out["role"] = "assistant";
  const Json* content = json::find(message, "content");
  // Null, missing or otherwise falsy content is sent as an empty string.
  out["content"] = content != nullptr && json::truthy(*content) ? *content : Json("");
  if (variants.deepseek) {
    const Json& raw = truthy_or_empty(message, "raw");
    const auto reasoning = json::string_at(raw, "reasoning_content");
    // For this variant the key is present on every assistant message. It is empty when another
    // provider wrote the message or no reasoning was stored.
    out["reasoning_content"] = written_by(raw).deepseek && reasoning ? *reasoning : std::string();
  }
  const Json* calls = json::find(message, "tool_calls");
  if (calls != nullptr && calls->is_array() && !calls->empty()) {
    Json converted = Json::array();
    for (const Json& call : *calls) converted.push_back(tool_call(call));
    // Runs after the conversion because it matches signatures by the id that `tool_call` has set.
    if (variants.gemini) converted = with_gemini_signatures(message, std::move(converted));
    out["tool_calls"] = std::move(converted);
  }
  return out;
}

// Moves the collected images into one user message, since the tool messages built in
// `messages_with` carry only their content. It empties `pending`, so no image is sent twice, and
// does nothing when there are none.
void flush_images(Json& pending, Json& out) {
  if (pending.empty()) return;
  Json parts = Json::array();
  Json text = Json::object();
  text["type"] = "text";
  text["text"] = kImagesText;
  parts.push_back(std::move(text));
  for (const Json& image : pending) {
    Json url = Json::object();
    // A data URL, for example "data:image/png;base64," followed by the stored data.
    url["url"] = "data:" + json::string_at(image, "media_type").value_or("") + ";base64," +
                 json::string_at(image, "data").value_or("");
    Json part = Json::object();
    part["type"] = "image_url";
    part["image_url"] = std::move(url);
    parts.push_back(std::move(part));
  }
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = std::move(parts);
  out.push_back(std::move(message));
  pending = Json::array();
}

Json gemini_placeholder() {
  Json google = Json::object();
  google["thought_signature"] = kGeminiPlaceholderSignature;
  Json out = Json::object();
  out["google"] = std::move(google);
  return out;
}

std::string string_or_empty(const Json& object, std::string_view key) {
  return json::string_at(object, key).value_or("");
}

}  // namespace

// The "messages" value with the system message's content given as a JSON value.
static Json messages_with(Json system, const Json& messages, Variants variants);

// A provider has one variant, so at most one flag is set. A name that `models::provider` does not
// know sets none.
Variants Variants::of(std::string_view provider) {
  const models::ProviderSpec* spec = models::provider(provider);
  const models::Variant variant = spec != nullptr ? spec->variant : models::Variant::none;
  return Variants{.deepseek = variant == models::Variant::deepseek,
                  .mistral = variant == models::Variant::mistral,
                  .gemini = variant == models::Variant::gemini};
}

Json local_body(std::string_view model, std::string_view system, const Json& messages,
                const std::vector<anthropic::ToolSpec>& tools, Variants variants) {
  // Null forms mean that `local_body_with` writes no "tools" key.
  return local_body_with(model, Json(system), messages, tools.empty() ? Json() : local_tool_forms(tools), variants);
}

Json local_tool_forms(const std::vector<anthropic::ToolSpec>& tools) {
  Json forms = Json::array();
  for (const auto& tool : tools) forms.push_back(function_tool(tool));
  return forms;
}

Json local_body_with(std::string_view model, Json system, const Json& messages, Json forms, Variants variants) {
  Json out = Json::object();
  out["model"] = model;
  out["messages"] = messages_with(std::move(system), messages, variants);
  if (!forms.is_null()) out["tools"] = std::move(forms);
  return out;
}

Json chat_completions_messages(std::string_view system, const Json& messages, Variants variants) {
  return messages_with(Json(system), messages, variants);
}

static Json messages_with(Json system, const Json& messages, Variants variants) {
  Json out = Json::array();
  Json first = Json::object();
  first["role"] = "system";
  first["content"] = std::move(system);
  out.push_back(std::move(first));
  Json pending = Json::array();
  if (messages.is_array()) {
    for (const Json& message : messages) {
      const std::string role = string_or_empty(message, "role");
      // Waiting for the first message that is not a tool result keeps the results of one assistant
      // turn together. Two results with one image each, then a user text, give tool, tool, a user
      // message with both images, and the user text.
      if (role != "tool") flush_images(pending, out);
      if (role == "assistant") {
        out.push_back(assistant_message(message, variants));
      } else if (role == "user") {
        Json user = Json::object();
        user["role"] = "user";
        user["content"] = json::member_or_null(message, "content");
        out.push_back(std::move(user));
      } else {
        Json tool = Json::object();
        tool["role"] = "tool";
        tool["tool_call_id"] = json::member_or_null(message, "tool_call_id");
        tool["content"] = json::member_or_null(message, "content");
        out.push_back(std::move(tool));
        const Json* images = json::find(message, "images");
        if (images != nullptr && images->is_array()) {
          for (const Json& image : *images) pending.push_back(image);
        }
      }
    }
  }
  // A conversation may end on tool results, where no later message triggers the flush in the loop.
  flush_images(pending, out);
  // This pass must come last, because the image messages added above are user messages right after
  // tool results and need the bridge too.
  return variants.mistral ? for_mistral(out) : out;
}

Json with_gemini_signatures(const Json& message, Json calls) {
  const Json& raw = truthy_or_empty(message, "raw");
  // Calls from the same variant get back what `local_reply` stored under their id, and a call
  // without an entry stays as it is. When the message came from elsewhere, each call gets the
  // placeholder instead.
  if (written_by(raw).gemini) {
    const Json& extra = truthy_or_empty(raw, "extra");
    for (Json& call : calls) {
      const std::string id = string_or_empty(call, "id");
      if (const Json* found = json::find(extra, id)) call["extra_content"] = *found;
    }
  } else {
    for (Json& call : calls) call["extra_content"] = gemini_placeholder();
  }
  return calls;
}

Json for_mistral(const Json& messages) {
  Json out = Json::array();
  if (!messages.is_array()) return out;
  // Each message is copied, since ids and content are changed below while the input stays
  // untouched.
  for (Json message : messages) {
    const std::string role = string_or_empty(message, "role");
    // Looks at the last message written. A user message directly after a tool result gets a short
    // assistant message in between.
    if (role == "user" && !out.empty() && string_or_empty(out.back(), "role") == "tool") {
      Json bridge = Json::object();
      bridge["role"] = "assistant";
      bridge["content"] = kMistralBridge;
      out.push_back(std::move(bridge));
    }
    if (role == "tool") {
      // Results and calls go through the same mapping, here and in the assistant branch, so they
      // still refer to each other.
      message["tool_call_id"] = mistral_tool_id(string_or_empty(message, "tool_call_id"));
    } else if (role == "assistant") {
      const Json* calls = json::find(message, "tool_calls");
      if (calls != nullptr && calls->is_array() && !calls->empty()) {
        for (Json& call : message["tool_calls"]) call["id"] = mistral_tool_id(string_or_empty(call, "id"));
      } else if (const Json* content = json::find(message, "content"); content == nullptr || !json::truthy(*content)) {
        message["content"] = kMistralNoReply;
      }
    }
    out.push_back(std::move(message));
  }
  return out;
}

std::string mistral_tool_id(std::string_view id) {
  // An id that already is nine ASCII letters or digits is kept, so mapping a mapped id again
  // changes nothing.
  if (id.size() == 9 && std::all_of(id.begin(), id.end(), text::is_ascii_alnum)) return std::string(id);
  // Hashing gives the same id for the same input in every request, so no table of replaced ids is
  // needed.
  const digest::Sha256 hash = digest::sha256(id);
  std::uint64_t n = 0;
  // Reads the first eight hash bytes as one number, the first byte highest.
  for (int i = 0; i < 8; ++i) n = (n << 8) | hash[static_cast<std::size_t>(i)];
  std::string out;
  for (int i = 0; i < 9; ++i) {
    // Base 62 with the lowest digit first: n = 63 would give "110000000". Nine digits hold about
    // 1.35e16 values, so the upper part of the 64-bit number is left unused.
    out += kIdAlphabet[n % 62];
    n /= 62;
  }
  return out;
}

Outcome local_reply(const Json& answer, std::string_view provider, std::string_view model) {
  const Json* choices = json::find(answer, "choices");
  // This is the one failure reported here; missing or mistyped parts further in take defaults.
  // Only the first choice is read.
  if (choices == nullptr || !choices->is_array() || choices->empty()) {
    return std::unexpected(ProviderError{ProviderErrorCode::bad_answer,
                                         fmt::format("{} returned no answer.", label(provider).value_or(provider)),
                                         std::nullopt});
  }
  const Json& message = truthy_or_empty(choices->front(), "message");
  Reply reply;
  Json extra = Json::object();
  const Json* calls = json::find(message, "tool_calls");
  if (calls != nullptr && calls->is_array()) {
    std::size_t i = 0;
    for (const Json& element : *calls) {
      // `given` points into this local copy, which therefore has to live until the arguments are
      // parsed.
      const Json function = json::member_or_null(element, "function");
      const Json* given = json::find(function, "arguments");
      const Json arguments = parse_arguments(given != nullptr ? *given : Json("{}"));
      const Json* raw_id = json::find(element, "id");
      std::string id;
      // A non-empty string id is kept, and another truthy value is written as JSON text, so 7
      // becomes "7". Otherwise the position supplies one; `i` counts calls with ids too, so a
      // second call without an id becomes "call_1".
      if (raw_id != nullptr && raw_id->is_string() && json::truthy(*raw_id)) {
        id = raw_id->get<std::string>();
      } else if (raw_id != nullptr && json::truthy(*raw_id)) {
        id = json::dump(*raw_id);
      } else {
        id = fmt::format("call_{}", i);
      }
      if (const Json* extra_content = json::find(element, "extra_content");
          extra_content != nullptr && extra_content->is_object()) {
        // Stored under the final id, so `with_gemini_signatures` finds it for made-up ids as well.
        extra[id] = *extra_content;
      }
      Json call = Json::object();
      call["id"] = id;
      call["name"] = get_or_empty(function, "name");
      call["arguments"] = arguments;
      reply.tool_calls.push_back(std::move(call));
      ++i;
    }
  }
  // Content may be a string or a list of parts, whose text parts are joined without a separator.
  // Any other type, null included, leaves the text empty.
  if (const Json* content = json::find(message, "content")) {
    if (content->is_string()) {
      reply.text = content->get<std::string>();
    } else if (content->is_array()) {
      for (const Json& part : *content) {
        if (json::string_at(part, "type") != "text") continue;
        if (auto text = json::string_at(part, "text")) reply.text += *text;
      }
    }
  }
  const Variants variants = Variants::of(provider);
  const auto reasoning = json::string_at(message, "reasoning_content");
  // `raw` is set only when there is something to send back. Extra content is collected above for
  // whichever provider answered, but kept only for the Gemini variant.
  if (variants.deepseek && reasoning) {
    Json raw = Json::object();
    raw["provider"] = provider;
    raw["model"] = model;
    raw["reasoning_content"] = *reasoning;
    reply.raw = std::move(raw);
  } else if (variants.gemini && !extra.empty()) {
    Json raw = Json::object();
    raw["provider"] = provider;
    raw["model"] = model;
    raw["extra"] = std::move(extra);
    reply.raw = std::move(raw);
  }
  return reply;
}

}  // namespace quorvia::providers
