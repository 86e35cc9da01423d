#pragma once
// A loopback double of the model providers' APIs, on one `HttpPeer`:
//   POST /v1/messages                  Anthropic messages
//   POST /v1/responses                 OpenAI Responses
//   POST /<provider>/v1/chat/completions, GET /<provider>/v1/models
//                                      the OpenAI-compatible vendors (deepseek, gemini, mistral, ...)
//   POST /v1/chat/completions, GET /v1/models, GET /api/v0/models, POST /api/show, GET /props
//                                      a local model server (LM Studio, vLLM, Ollama and llama.cpp share
//                                      the root)
// Each family route checks what the real service checks first (its key header, the Anthropic version
// header, a JSON body) and answers a failed check with that vendor's own error answer; otherwise it
// answers with the family's success body set by the test. `push` scripts answers that skip the checks
// (error bodies, empty or non-JSON bodies, slow answers, dropped connections). Every request is recorded.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json.hpp"
#include "backend/providers/providers.hpp"
#include "tests/peers/http_peer.hpp"

namespace quorvia::testing {

enum class Family { anthropic, responses, chat, models, lm_studio, ollama, llama_cpp };

class ProviderPeer {
 public:
  ProviderPeer();

  [[nodiscard]] std::string url() const { return http_.url(); }
  // Anthropic and OpenAI at this peer, and every default chat-completions base at url()/<provider>/v1.
  [[nodiscard]] providers::Endpoints endpoints() const;
  [[nodiscard]] std::string base(std::string_view provider) const;  // url()/<provider>/v1
  [[nodiscard]] std::string local_base() const { return url() + "/v1"; }

  // The key the vendors accept; requests with any other key (or none) get the vendor's 401. The local
  // server takes any key.
  void expect_key(std::string key);
  // The body of every successful answer of that family until changed.
  void answer(Family family, Json body);
  // The next request is answered with this, unchecked.
  void push(PeerAnswer answer) { http_.push(std::move(answer)); }
  // Chooses the answer of each request that passed the family's checks, from its JSON body; no answer
  // leaves it to the family's success body. Runs on the peer's thread and must not block.
  using Script = std::function<std::optional<PeerAnswer>(Family, const Json& body)>;
  void script(Script script);

  [[nodiscard]] std::vector<PeerRequest> requests() const { return http_.requests(); }
  [[nodiscard]] Json body(std::size_t i) const;  // the i-th request's body as JSON (null when not JSON)
  [[nodiscard]] HttpPeer& http() { return http_; }

 private:
  PeerAnswer handle(Family family, std::string_view vendor, const PeerRequest& request);
  HttpPeer http_;
  mutable std::mutex mutex_;
  std::string key_;
  std::map<Family, Json> answers_;
  Script script_;
};

// The vendors that speak chat completions at url()/<provider>/v1.
inline constexpr std::string_view kChatVendors[] = {"gemini", "alibaba", "deepseek", "mistral", "sakana", "sakura"};

// Success bodies in each family's wire format.
// An Anthropic message: content blocks as given, stop reason "tool_use" when one of them is a tool_use.
[[nodiscard]] Json anthropic_message(std::string_view model, Json content);
// An OpenAI response object with the given output items.
[[nodiscard]] Json responses_object(std::string_view model, Json output);
// A chat completion whose one choice holds `message`.
[[nodiscard]] Json chat_completion(std::string_view model, Json message);
// GET /models: {"object": "list", "data": [{"id", "object": "model", ...}]}.
[[nodiscard]] Json model_list(const std::vector<std::string>& ids);
// vLLM's GET /v1/models: each model with the context length it is served with ("max_model_len").
[[nodiscard]] Json vllm_models(const std::vector<std::pair<std::string, std::uint64_t>>& id_and_length);
// llama.cpp's GET /props; with a context length, the "n_ctx" of its "default_generation_settings".
[[nodiscard]] Json llama_cpp_props(std::optional<std::uint64_t> context_length = std::nullopt);
// LM Studio's GET /api/v0/models: each model with its "type" ("llm", "vlm", "embeddings").
[[nodiscard]] Json lm_studio_models(const std::vector<std::pair<std::string, std::string>>& id_and_type);
// Ollama's POST /api/show with the given capabilities; with a context length, also the "model_info" that
// states it (under the architecture's own key).
[[nodiscard]] Json ollama_show(const std::vector<std::string>& capabilities,
                               std::optional<std::uint64_t> context_length = std::nullopt);

// Error answers in the vendors' shapes.
[[nodiscard]] PeerAnswer anthropic_error(std::uint16_t status, std::string_view type, std::string_view message);
[[nodiscard]] PeerAnswer openai_error(std::uint16_t status, std::string_view message, std::string_view type,
                                      std::string_view code);
[[nodiscard]] PeerAnswer json_answer(const Json& body, std::uint16_t status = 200);

// The conversation the provider suites share: a user message, an assistant message with two tool calls
// (stored with DeepSeek's raw part), two tool results with an image each, and a second user message.
[[nodiscard]] Json canned_conversation();
// One tool, as the chat engine offers it.
[[nodiscard]] std::vector<anthropic::ToolSpec> canned_tools();

// An http address on 127.0.0.1 whose port nothing listens on.
[[nodiscard]] std::string closed_port_url();

}  // namespace quorvia::testing
