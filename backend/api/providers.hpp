#pragma once
// The AI-provider routes: list every catalogued provider with its stored state, save or replace a key (and,
// for providers that take one, the server address), remove it, and test a server address before saving.
// A provider's key is one row of the credential store, found by the provider's credential name and
// checked against its kind. The chat engine and the desktop record find a provider's stored connection
// through `stored` and `connection_for`.
//
// Keys are kept only as Fernet tokens; no key is logged or answered.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/api/error.hpp"
#include "backend/api/routes.hpp"
#include "backend/common/json.hpp"
#include "backend/core/credentials.hpp"
#include "backend/providers/models.hpp"

namespace quorvia {
struct State;
}

namespace quorvia::api::providers {

// A provider's stored key and server address ("" when none is stored).
struct Connection {
  std::string key;
  std::string base_url;
};

// The provider's credential (the oldest of its name); nothing when none is stored; 409 when a credential
// of that name has another vendor.
[[nodiscard]] std::expected<std::optional<credentials::Credential>, ApiError> stored(
    State& state, const models::ProviderSpec& provider);
// The decrypted key of the credential; "" for none or a row that has meanwhile vanished.
[[nodiscard]] std::expected<std::string, ApiError> stored_secret(
    State& state, const std::optional<credentials::Credential>& credential);
// Whether a credential is stored and its secret still decrypts under this desktop's key. One made under an
// earlier key (a damaged key file was set aside and replaced) never will: its provider is shown as not
// configured, so the person enters the key again. A database failure is the error.
[[nodiscard]] std::expected<bool, ApiError> usable(State& state,
                                                   const std::optional<credentials::Credential>& credential);
// The stored key and address together; nothing when none is stored.
[[nodiscard]] std::expected<std::optional<Connection>, ApiError> connection_for(State& state,
                                                                                const models::ProviderSpec& provider);
// {"provider", "label", "configured", "updated_at", "base_url", "has_key"}; a credential that is not
// `usable` counts as none but for its stored address.
[[nodiscard]] std::expected<Json, ApiError> status(State& state, const models::ProviderSpec& provider,
                                                   const std::optional<credentials::Credential>& credential);

// GET /api/v1/config/ai-providers
[[nodiscard]] std::expected<Json, ApiError> list(State& state, const Request& request);
// PUT /api/v1/config/ai-providers/{provider}
[[nodiscard]] std::expected<Json, ApiError> set_key(State& state, const Request& request);
// DELETE /api/v1/config/ai-providers/{provider}
[[nodiscard]] std::expected<Json, ApiError> delete_key(State& state, const Request& request);
// POST /api/v1/config/ai-providers/{provider}/test
asio::awaitable<Response> test(std::shared_ptr<State> state, Request request);

}  // namespace quorvia::api::providers
