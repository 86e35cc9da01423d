/*
 * Answers the HTTP calls of several model vendors and local model servers with canned JSON. The
 * constructor stores a default body per API family and routes each path to handle(), which checks
 * method, key, version header and body in that order, then lets the test's script choose the
 * answer and otherwise sends the stored body. The setters and handle() share key_, script_ and
 * answers_ under mutex_, so a test may change them between requests. The free functions build
 * bodies in the vendors' shapes, for the defaults and for tests.
 */
#include "tests/peers/provider_peers.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "backend/common/runtime.hpp"

namespace quorvia::testing {
namespace {

Json error_object(std::string_view message, std::string_view type, const Json& code) {
  Json error = Json::object();
  error["message"] = message;
  error["type"] = type;
  error["param"] = nullptr;
  error["code"] = code;
  Json out = Json::object();
  out["error"] = std::move(error);
  return out;
}

// What each vendor answers when the key is missing or wrong.
PeerAnswer rejected_key(std::string_view vendor, bool key_given) {
  // `key_given` tells a wrong key from a missing header; the anthropic and openai branches word
  // the two differently, the rest answer both alike.
  if (vendor == "anthropic") {
    return anthropic_error(401, "authentication_error",
                           key_given ? "invalid x-api-key" : "x-api-key header is required");
  }
  if (vendor == "openai") {
    return key_given ? openai_error(401,
                                    "Incorrect API key provided. You can find your API key at "
                                    "https://platform.openai.com/account/api-keys.",
                                    "invalid_request_error", "invalid_api_key")
                     : openai_error(401,
                                    "You didn't provide an API key. You need to provide your API key in an "
                                    "Authorization header using Bearer auth (i.e. Authorization: Bearer YOUR_KEY).",
                                    "invalid_request_error", "");
  }
  if (vendor == "deepseek") {
    return json_answer(
        error_object("Authentication Fails, Your api key is invalid", "authentication_error", "invalid_request_error"),
        401);
  }
  if (vendor == "mistral") {
    Json body = Json::object();
    body["message"] = "Unauthorized";
    body["request_id"] = "7f3c0a1e9b2d4c5f";
    return json_answer(body, 401);
  }
  if (vendor == "gemini") {
    // Gemini answers a bad key with 400 and a list of errors.
    Json error = Json::object();
    error["code"] = 400;
    error["message"] = "API key not valid. Please pass a valid API key.";
    error["status"] = "INVALID_ARGUMENT";
    Json item = Json::object();
    item["error"] = std::move(error);
    return json_answer(Json::array({std::move(item)}), 400);
  }
  return json_answer(error_object("Incorrect API key provided.", "invalid_request_error", "invalid_api_key"), 401);
}

}  // namespace

ProviderPeer::ProviderPeer() {
  // Each family routed below needs an entry here, as handle() looks the body up by family. The
  // defaults are small successes: a one-word text answer for the generating families, empty lists
  // for the two model listings.
  answers_[Family::anthropic] =
      anthropic_message("claude-sonnet-5", Json::array({Json{{"type", "text"}, {"text", "ok"}}}));
  answers_[Family::responses] = responses_object(
      "gpt-6-sol", Json::array({Json{{"type", "message"},
                                     {"id", "msg_1"},
                                     {"status", "completed"},
                                     {"role", "assistant"},
                                     {"content", Json::array({Json{{"type", "output_text"}, {"text", "ok"}}})}}}));
  answers_[Family::chat] = chat_completion("model", Json{{"role", "assistant"}, {"content", "ok"}});
  answers_[Family::models] = model_list({});
  answers_[Family::lm_studio] = lm_studio_models({});
  answers_[Family::ollama] = ollama_show({"completion"});
  answers_[Family::llama_cpp] = llama_cpp_props();

  // The handler copies family and vendor, because route's own parameters are gone when a request
  // arrives. It also keeps `this`, so the peer must stay at one address while http_ serves.
  auto route = [this](std::string path, Family family, std::string vendor) {
    http_.on(std::move(path), [this, family, vendor](const PeerRequest& r) { return handle(family, vendor, r); });
  };
  route("/v1/messages", Family::anthropic, "anthropic");
  route("/v1/responses", Family::responses, "openai");
  // The vendor in the path tells apart vendors that share an API: the stored body depends on the
  // family alone, the key error on the vendor.
  for (std::string_view vendor : kChatVendors) {
    route("/" + std::string(vendor) + "/v1/chat/completions", Family::chat, std::string(vendor));
    route("/" + std::string(vendor) + "/v1/models", Family::models, std::string(vendor));
  }
  route("/v1/chat/completions", Family::chat, "local");
  route("/v1/models", Family::models, "local");
  route("/api/v0/models", Family::lm_studio, "local");
  route("/api/show", Family::ollama, "local");
  route("/props", Family::llama_cpp, "local");
}

providers::Endpoints ProviderPeer::endpoints() const {
  providers::Endpoints e = providers::Endpoints::defaults();
  e.anthropic = url() + "/v1/messages";
  e.openai = url() + "/v1/responses";
  for (auto& [provider, address] : e.bases) address = base(provider);
  return e;
}

// Must match the routes made in the constructor: "mistral" gives url() + "/mistral/v1", which the
// routes continue with "/chat/completions" or "/models".
std::string ProviderPeer::base(std::string_view provider) const { return url() + "/" + std::string(provider) + "/v1"; }

// An empty key turns the check off; the "local" paths are not checked in either case.
void ProviderPeer::expect_key(std::string key) {
  std::lock_guard lock(mutex_);
  key_ = std::move(key);
}

// Asked for each request that passes the checks and has a JSON body; when it returns nothing, the
// stored answer is used. What it captures must live as long as it can be called.
void ProviderPeer::script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void ProviderPeer::answer(Family family, Json body) {
  std::lock_guard lock(mutex_);
  answers_[family] = std::move(body);
}

// Null means either that there is no request i, counted from 0, or that its body was not JSON; a
// test that must tell these apart has to look at requests().
Json ProviderPeer::body(std::size_t i) const {
  const auto all = requests();
  if (i >= all.size()) return nullptr;
  return json::parse(all[i].body).value_or(Json(nullptr));
}

PeerAnswer ProviderPeer::handle(Family family, std::string_view vendor, const PeerRequest& request) {
  std::string key;
  Json body;
  Script script;
  {
    // Copies are taken so that the lock is released before the script runs; a script can then call
    // answer() or expect_key() without blocking on its own caller.
    std::lock_guard lock(mutex_);
    key = key_;
    body = answers_[family];
    script = script_;
  }
  // These four families take a JSON body by POST; the model lists and /props are read by GET. A
  // wrong method gets the OpenAI error shape whatever the vendor.
  const bool posts =
      family == Family::anthropic || family == Family::responses || family == Family::chat || family == Family::ollama;
  if (request.method != (posts ? "POST" : "GET"))
    return openai_error(405, "Method Not Allowed", "invalid_request_error", "");

  if (vendor != "local" && !key.empty()) {
    if (vendor == "anthropic") {
      const auto given = request.headers.get("x-api-key");
      // A missing header is an empty optional, which also differs from the key; has_value() then
      // picks the wording.
      if (given != std::optional<std::string_view>(key)) return rejected_key(vendor, given.has_value());
    } else {
      const auto given = request.headers.get("authorization");
      if (given != std::optional<std::string_view>("Bearer " + key)) return rejected_key(vendor, given.has_value());
    }
  }
  // Checked after the key, so a request with a wrong key and no version gets the 401.
  if (vendor == "anthropic" && !request.headers.contains("anthropic-version")) {
    return anthropic_error(400, "invalid_request_error", "anthropic-version: header is required");
  }
  // A parse failure is an error only for POST. For GET it just means that the script is not asked.
  auto sent = json::parse(request.body);
  if (posts && !sent) {
    if (vendor == "anthropic")
      return anthropic_error(400, "invalid_request_error", "There was an error parsing the body.");
    return openai_error(400, "We could not parse the JSON body of your request.", "invalid_request_error", "");
  }
  if (script && sent) {
    if (auto chosen = script(family, *sent)) return std::move(*chosen);
  }
  return json_answer(body);
}

Json anthropic_message(std::string_view model, Json content) {
  bool uses_tools = false;
  // Scans the blocks before `content` is moved away below. One tool_use block among text blocks is
  // enough for the stop reason "tool_use"; an empty list gives "end_turn".
  for (const Json& block : content) uses_tools = uses_tools || block.value("type", "") == "tool_use";
  Json usage = Json::object();
  usage["input_tokens"] = 1204;
  usage["output_tokens"] = 87;
  Json out = Json::object();
  out["id"] = "msg_01XFDUDYJgAACzvnptvVoYEL";
  out["type"] = "message";
  out["role"] = "assistant";
  out["model"] = model;
  out["content"] = std::move(content);
  out["stop_reason"] = uses_tools ? "tool_use" : "end_turn";
  out["stop_sequence"] = nullptr;
  out["usage"] = std::move(usage);
  return out;
}

// The status is "completed" whatever `output` holds: a tool call shows only as an item in it,
// while anthropic_message() and chat_completion() also change their stop reason.
Json responses_object(std::string_view model, Json output) {
  Json usage = Json::object();
  usage["input_tokens"] = 1204;
  usage["output_tokens"] = 87;
  // The sum of the two above, 1204 + 87; change the three together.
  usage["total_tokens"] = 1291;
  Json out = Json::object();
  out["id"] = "resp_67ccd2bed1ec8190b14f964abc054267";
  out["object"] = "response";
  out["created_at"] = 1741476542;
  out["status"] = "completed";
  out["error"] = nullptr;
  out["model"] = model;
  out["output"] = std::move(output);
  out["store"] = false;
  out["usage"] = std::move(usage);
  return out;
}

Json chat_completion(std::string_view model, Json message) {
  // Read before `message` is moved away below. Only the key's presence counts, so an empty
  // tool_calls array also gives the finish reason "tool_calls".
  const bool calls = message.contains("tool_calls");
  Json choice = Json::object();
  choice["index"] = 0;
  choice["message"] = std::move(message);
  choice["finish_reason"] = calls ? "tool_calls" : "stop";
  Json usage = Json::object();
  usage["prompt_tokens"] = 1204;
  usage["completion_tokens"] = 87;
  usage["total_tokens"] = 1291;
  Json out = Json::object();
  out["id"] = "chatcmpl-B9MBs8CjcvOU2jLn4n570S5qMJKcT";
  out["object"] = "chat.completion";
  out["created"] = 1741569952;
  out["model"] = model;
  out["choices"] = Json::array({std::move(choice)});
  out["usage"] = std::move(usage);
  return out;
}

Json model_list(const std::vector<std::string>& ids) {
  Json data = Json::array();
  for (const auto& id : ids) {
    data.push_back(Json{{"id", id}, {"object", "model"}, {"created", 1686935002}, {"owned_by", "organization-owner"}});
  }
  return Json{{"object", "list"}, {"data", std::move(data)}};
}

Json vllm_models(const std::vector<std::pair<std::string, std::uint64_t>>& id_and_length) {
  Json data = Json::array();
  for (const auto& [id, length] : id_and_length) {
    data.push_back(Json{{"id", id},
                        {"object", "model"},
                        {"created", 1735689600},
                        {"owned_by", "vllm"},
                        {"root", id},
                        {"parent", nullptr},
                        {"max_model_len", length},
                        {"permission", Json::array()}});
  }
  return Json{{"object", "list"}, {"data", std::move(data)}};
}

Json llama_cpp_props(std::optional<std::uint64_t> context_length) {
  Json settings = Json{{"id", 0},
                       {"id_task", -1},
                       {"speculative", false},
                       {"is_processing", false},
                       {"params", Json{{"n_predict", -1}, {"temperature", 0.8}, {"top_k", 40}}}};
  // Without a value the field is left out, so a test can cover a server that does not tell its
  // context length.
  if (context_length) settings["n_ctx"] = *context_length;
  return Json{{"default_generation_settings", std::move(settings)},
              {"total_slots", 1},
              {"model_path", "/models/qwen3-8b-q4_k_m.gguf"},
              {"chat_template", "{{ messages }}"}};
}

// Only id and type differ between entries; the context length of 32768 and the other details are
// the same for each.
Json lm_studio_models(const std::vector<std::pair<std::string, std::string>>& id_and_type) {
  Json data = Json::array();
  for (const auto& [id, type] : id_and_type) {
    data.push_back(Json{{"id", id},
                        {"object", "model"},
                        {"type", type},
                        {"publisher", "lmstudio-community"},
                        {"arch", "qwen2_vl"},
                        {"compatibility_type", "gguf"},
                        {"quantization", "Q4_K_M"},
                        {"state", "not-loaded"},
                        {"max_context_length", 32768}});
  }
  return Json{{"object", "list"}, {"data", std::move(data)}};
}

Json ollama_show(const std::vector<std::string>& capabilities, std::optional<std::uint64_t> context_length) {
  Json details =
      Json{{"format", "gguf"}, {"family", "llama"}, {"parameter_size", "8.0B"}, {"quantization_level", "Q4_K_M"}};
  Json shown = Json{{"modelfile", "FROM llama3.1:8b"},
                    {"parameters", "stop \"<|eot_id|>\""},
                    {"template", "{{ .Prompt }}"},
                    {"details", std::move(details)}};
  // The length's key starts with the architecture name: "llama" in general.architecture goes with
  // "llama.context_length", so the two must change together. With no length the whole model_info
  // object is left out, not just that key.
  if (context_length) {
    shown["model_info"] = Json{{"general.architecture", "llama"},
                               {"general.parameter_count", 8030261248},
                               {"llama.context_length", *context_length},
                               {"llama.embedding_length", 4096}};
  }
  shown["capabilities"] = Json(capabilities);
  return shown;
}

// The body has a top-level type of "error" beside the error object, which the OpenAI shape lacks.
PeerAnswer anthropic_error(std::uint16_t status, std::string_view type, std::string_view message) {
  Json error = Json::object();
  error["type"] = type;
  error["message"] = message;
  Json body = Json::object();
  body["type"] = "error";
  body["error"] = std::move(error);
  return json_answer(body, status);
}

// Takes the message before the type, the reverse of anthropic_error(); both are string views, so
// swapped arguments still compile.
PeerAnswer openai_error(std::uint16_t status, std::string_view message, std::string_view type, std::string_view code) {
  return json_answer(error_object(message, type, code.empty() ? Json(nullptr) : Json(code)), status);
}

PeerAnswer json_answer(const Json& body, std::uint16_t status) {
  return PeerAnswer{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = json::dump(body)};
}

// Puts the awkward cases into one exchange: two tool calls in a turn with results matched by id,
// whole and fractional numbers, a non-ASCII path, vendor-specific `raw` data and an error result.
// Only the first result has shown_images.
Json canned_conversation() {
  return json::parse(R"([
    {"role": "user", "content": "What is on the two pages?"},
    {"role": "assistant", "content": "", "tool_calls": [
      {"id": "call_a1", "name": "browser_screenshot", "arguments": {"url": "https://example.com/a", "full": true}},
      {"id": "call_b2", "name": "read_file", "arguments": {"path": "notes/\u00e9.txt", "lines": [1, 2.5]}}],
     "raw": {"provider": "deepseek", "model": "deepseek-v4-pro", "reasoning_content": "Look at both pages."}},
    {"role": "tool", "tool_call_id": "call_a1", "name": "browser_screenshot", "content": "Screenshot taken.",
     "is_error": false, "images": [{"media_type": "image/png", "data": "iVBORw0KGgo="}],
     "shown_images": [{"media_type": "image/png", "data": "iVBORw0KGgo="}]},
    {"role": "tool", "tool_call_id": "call_b2", "name": "read_file", "content": "Two lines.", "is_error": true,
     "images": [{"media_type": "image/jpeg", "data": "/9j/4AAQ"}]},
    {"role": "user", "content": "Thanks. Summarise them."}
  ])")
      .value();
}

std::vector<anthropic::ToolSpec> canned_tools() {
  // The name matches call_a1 in canned_conversation(), so rename both together.
  return {
      {"browser_screenshot", "Take a screenshot.",
       json::parse(R"({"type": "object", "properties": {"url": {"type": "string"}}, "required": ["url"]})").value()}};
}

std::string closed_port_url() {
  boost::asio::io_context io;
  // Port 0 yields a port that was free; once the acceptor is closed, connecting to it is refused
  // unless another program takes the port.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace quorvia::testing
