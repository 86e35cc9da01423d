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

// What the person gives as the provider's key.
enum class KeyKind {
  one,         // one key
  id_secret,   // an id and a secret, written "id:secret"
  per_region,  // one key, which works only in the region of the address it was made for
  optional,    // most servers need none
};

// Where the provider's server address comes from.
enum class AddressKind {
  fixed,   // the vendor's own, never asked for
  typed,   // any server, whose address the person types
  region,  // the vendor's, built from the region (and workspace) the person picks
};

// Where the models offered for the provider come from.
enum class ModelListing {
  catalog,  // the catalogued models
  server,   // the list the provider's server answers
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
  // What the settings page asks for and shows: the kind of key and its usual start (empty for none), the
  // address, and the model listing.
  KeyKind key_kind = KeyKind::one;
  std::string_view key_prefix;
  AddressKind address_kind = AddressKind::fixed;
  ModelListing model_listing = ModelListing::catalog;
  // Where the settings page draws the card: in the first column with the widely used providers, or in the
  // second, where the providers of the person's region ("CN", "JP" or "FR") come first, by `home_rank`.
  bool widely_used = false;
  std::string_view home_region;
  int home_rank = 0;
};

// The nine providers, in the order every list shows them.
extern const std::array<ProviderSpec, 9> PROVIDERS;

// The row whose id equals `id` exactly (no trimming, case-sensitive); nullptr when there is none.
[[nodiscard]] const ProviderSpec* provider(std::string_view id);

}  // namespace quorvia::models
