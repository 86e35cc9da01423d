#pragma once
// The model providers the system talks to, fixed at build time, and their catalogued models. Every reader
// walks `PROVIDERS` in its row order; nothing else about a provider is a constant.
#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace quorvia::models {

struct ModelSpec {
  std::string_view id;
  std::string_view label;
};

struct ProviderSpec {
  // Host-name suffix (beginning with a dot) that the provider's server address must end with.
  std::optional<std::string_view> address_domain;
  std::string_view id;
  std::string_view label;       // shown in provider and model lists
  std::string_view kind;        // the credential vendor: "openai", "anthropic" or "openai_compatible"
  std::string_view credential;  // the name of the stored credential holding the key (and address)
  std::span<const ModelSpec> models;
  bool local = false;          // a model server the person runs; a connection without a key is usable
  bool takes_address = false;  // the credential carries a server address the person enters
  bool open_models = false;    // any model name is accepted; the real list comes from the server
};

// The nine providers, in the order every list shows them.
extern const std::array<ProviderSpec, 9> PROVIDERS;

// The row whose id equals `id` exactly (no trimming, case-sensitive); nullptr when there is none.
[[nodiscard]] const ProviderSpec* provider(std::string_view id);

}  // namespace quorvia::models
