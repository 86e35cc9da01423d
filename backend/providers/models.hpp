#pragma once
// The model providers the system talks to, fixed at build time, and their catalogued models. Every reader
// walks `PROVIDERS` in its row order; nothing else about a provider is a constant.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quorvia::models {

struct ModelSpec {
  std::string_view id;
  std::string_view label;
};

// The request format a provider is spoken to in: Anthropic messages, OpenAI Responses, or the
// OpenAI-compatible chat completions.
enum class Dialect { anthropic, openai, chat_completions };

// The rewriting of chat-completions requests and replies one vendor needs (see chat_completions.hpp).
enum class Variant { none, deepseek, gemini, mistral };

// How the sentence for a server of the provider that cannot be reached reads.
enum class Unreachable {
  model_server,  // a model server the person runs: is it running, is the address right
  internet,      // the vendor by its message label: check the internet connection
  region,        // the vendor by its message label: check the region, the workspace and the connection
};

// Whether a model of the provider takes images.
enum class Vision {
  always,
  never,
  by_name,         // the model's name says so
  server_or_name,  // the model server says so, else the model's name
};

// Which models of the list a provider's server answers are chat models that can call tools.
enum class ModelFilter {
  few_exclusions,   // all but embedding models
  many_exclusions,  // all but embedding, audio, image, video, translation and moderation models
  capabilities,     // the capabilities a model lists decide; a model that lists none as `many_exclusions`
};

struct ProviderSpec {
  // Host-name suffix (beginning with a dot) that the provider's server address must end with.
  std::optional<std::string_view> address_domain;
  std::string_view id;
  std::string_view label;       // shown in provider and model lists
  std::string_view kind;        // the credential vendor: "openai", "anthropic" or "openai_compatible"
  std::string_view credential;  // the name of the stored credential holding the key (and address)
  std::span<const ModelSpec> models;
  bool local = false;              // a model server the person runs; a connection without a key is usable
  bool takes_address = false;      // the credential carries a server address the person enters
  bool open_models = false;        // any model name is accepted; the real list comes from the server
  std::string_view message_label;  // the short name inside error sentences ("Alibaba Cloud")
  Dialect dialect = Dialect::chat_completions;
  // The vendor's address: the whole API address for the Anthropic and Responses dialects, the base of
  // the chat-completions API otherwise. Empty where it always comes from the stored credential.
  std::string_view endpoint;
  Unreachable unreachable = Unreachable::model_server;
  Vision vision = Vision::by_name;
  Variant variant = Variant::none;
  std::uint64_t context_window = 0;  // in tokens
  ModelFilter model_filter = ModelFilter::few_exclusions;
};

// The nine providers, in the order every list shows them.
extern const std::array<ProviderSpec, 9> PROVIDERS;

// The row whose id equals `id` exactly (no trimming, case-sensitive); nullptr when there is none.
[[nodiscard]] const ProviderSpec* provider(std::string_view id);

}  // namespace quorvia::models
