/*
 * Answers the AI provider routes: lists the catalogue with each provider's connection state, saves
 * and removes keys, and tests an address by asking it for its models. A provider's connection is
 * the credential stored under the catalogue's name for it, and its vendor must match the
 * provider's kind. Reads outside a save go through `kept_credentials`, while writes go to the
 * database, so a write must be followed by `providers_changed` before the next read. A save has
 * two halves: `wanted_of` judges the body, then `write_credential` weighs it against what is
 * stored, under the database lock.
 */
#include "backend/api/providers.hpp"

#include <fmt/format.h>

#include "backend/app/state.hpp"
#include "backend/common/log.hpp"
#include "backend/common/text.hpp"
#include "backend/common/try.hpp"
#include "backend/providers/providers.hpp"

namespace quorvia::api::providers {
namespace {

constexpr std::string_view kModule = "quorvia::api::providers";
namespace rules = ::quorvia::providers;

// A field that broke its rule answers 422 with the rule's sentence.
std::expected<std::string, ApiError> field(std::expected<std::string, std::string> checked) {
  if (!checked) return std::unexpected(ApiError::unprocessable(std::move(checked).error()));
  return std::move(*checked);
}

std::expected<std::string, ApiError> validate_key(std::string_view key) { return field(rules::clean_key(key)); }

std::expected<std::string, ApiError> validate_base_url(std::string_view address) {
  return field(rules::clean_base_url(address));
}

std::expected<std::string, ApiError> validate_provider_url(const models::ProviderSpec& provider,
                                                           std::string_view address) {
  return field(rules::clean_provider_url(provider, address));
}

std::expected<const models::ProviderSpec*, ApiError> catalogued(std::string_view id) {
  const models::ProviderSpec* spec = models::provider(id);
  if (spec == nullptr) return std::unexpected(ApiError::not_found(fmt::format("Unknown AI provider '{}'", id)));
  return spec;
}

// The members of a save or test body: strings only; an empty address counts as not given.
struct Given {
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
};

Given given(const Json& body) {
  Given out{json::string_at(body, "api_key"), json::string_at(body, "base_url")};
  // An empty key is kept, unlike an empty address, because saving a blank key for a local provider
  // clears the stored one.
  if (out.base_url && out.base_url->empty()) out.base_url.reset();
  return out;
}

std::expected<std::optional<credentials::Credential>, ApiError> checked(
    const models::ProviderSpec& provider, db::Result<std::optional<credentials::Credential>> found) {
  if (!found) return std::unexpected(ApiError::from(found.error()));
  // The lookup goes by name alone, so a credential of another vendor can turn up under it. It
  // answers 409 here, which keeps saves from overwriting it and removals from deleting it.
  if (*found && (*found)->vendor != provider.kind) {
    return std::unexpected(ApiError::conflict(
        fmt::format("A credential named '{}' already exists and is not a {} key. Rename or delete it, then try again.",
                    provider.credential, provider.label)));
  }
  return std::move(*found);
}

// A stored secret as the page is told it: a failure to read it answers the credential error.
std::expected<std::optional<credentials::Secret>, ApiError> readable(
    std::expected<std::optional<credentials::Secret>, credentials::CredentialError> secret) {
  if (!secret) return std::unexpected(ApiError::from(secret.error()));
  return std::move(*secret);
}

std::string_view key_kind_name(models::KeyKind kind) {
  switch (kind) {
    case models::KeyKind::one:
      return "one";
    case models::KeyKind::id_secret:
      return "id_secret";
    case models::KeyKind::per_region:
      return "per_region";
    case models::KeyKind::optional:
      return "optional";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new kind is left out.
  return "one";
}

std::string_view address_kind_name(models::AddressKind kind) {
  switch (kind) {
    case models::AddressKind::fixed:
      return "fixed";
    case models::AddressKind::typed:
      return "typed";
    case models::AddressKind::region:
      return "region";
  }
  return "fixed";
}

void providers_changed(State& state) {
  state.kept_credentials.forget();  // the old key leaves memory now, not at the next read
  // Told only after the kept copies are gone, so a listener that reads a credential does not get
  // the old one from memory.
  if (state.providers_changed) state.providers_changed();
}

}  // namespace

std::expected<std::optional<credentials::Credential>, ApiError> stored(State& state,
                                                                       const models::ProviderSpec& provider) {
  return checked(provider, state.kept_credentials.by_name(*state.db, provider.credential));
}

std::expected<std::string, ApiError> stored_secret(State& state,
                                                   const std::optional<credentials::Credential>& credential) {
  // Empty text stands both for no credential and for one without a key; a key that cannot be
  // decrypted is an error here, unlike in `usable`.
  if (!credential) return std::string();
  auto secret = QV_TRY(readable(state.kept_credentials.secret(*state.db, state.fernet, credential->id)));
  return secret ? std::move(secret->value) : std::string();
}

std::expected<bool, ApiError> usable(State& state, const std::optional<credentials::Credential>& credential) {
  if (!credential) return false;
  auto secret = state.kept_credentials.secret(*state.db, state.fernet, credential->id);
  // An undecryptable key counts as not configured, so `status` still gives a row for it; other
  // read failures are passed on.
  if (!secret && secret.error().code == credentials::CredentialErrorCode::undecryptable) return false;
  return QV_TRY(readable(std::move(secret))).has_value();
}

std::expected<std::optional<Connection>, ApiError> connection_for(State& state, const models::ProviderSpec& provider) {
  auto credential = QV_TRY(stored(state, provider));
  if (!credential) return std::optional<Connection>();
  auto secret = QV_TRY(readable(state.kept_credentials.secret(*state.db, state.fernet, credential->id)));
  // No connection means no credential or no secret. An empty secret still gives one, as for a
  // local provider saved without a key.
  if (!secret) return std::optional<Connection>();
  return std::optional<Connection>(Connection{std::move(secret->value), credential->base_url.value_or("")});
}

std::expected<Json, ApiError> status(State& state, const models::ProviderSpec& provider,
                                     const std::optional<credentials::Credential>& credential) {
  const bool configured = QV_TRY(usable(state, credential));
  bool has_key = configured;
  // For a provider that takes an address the stored key may be empty: saved with only an address,
  // it has configured true but has_key false. For the others both flags are the same.
  if (provider.takes_address && configured) has_key = !QV_TRY(stored_secret(state, credential)).empty();
  Json row = Json::object();
  row["provider"] = provider.id;
  row["label"] = provider.label;
  row["configured"] = configured;
  row["updated_at"] = configured ? Json(credential->updated_at) : Json(nullptr);
  row["base_url"] = credential && credential->base_url ? Json(*credential->base_url) : Json(nullptr);
  row["has_key"] = has_key;
  row["key_kind"] = key_kind_name(provider.key_kind);
  row["key_prefix"] = provider.key_prefix.empty() ? Json(nullptr) : Json(provider.key_prefix);
  row["address_kind"] = address_kind_name(provider.address_kind);
  row["model_listing"] = provider.model_listing == models::ModelListing::server ? "server" : "catalog";
  row["widely_used"] = provider.widely_used;
  row["home_region"] = provider.home_region.empty() ? Json(nullptr) : Json(provider.home_region);
  row["home_rank"] = provider.home_rank;
  return row;
}

std::expected<Json, ApiError> list(State& state, const Request&) {
  Json rows = Json::array();
  for (const models::ProviderSpec& provider : models::PROVIDERS) {
    auto credential = QV_TRY(stored(state, provider));
    // One failed read or one credential of the wrong vendor answers the whole list with that
    // error; an undecryptable key does not.
    rows.push_back(QV_TRY(status(state, provider, credential)));
  }
  Json out = Json::object();
  out["rows"] = std::move(rows);
  return out;
}

namespace {

// What a save's body alone decides, checked in `write_credential` in the order of its steps, after the
// stored credential: the address, and the key (none: the stored key stays).
struct Wanted {
  // Three states: unset when the body does not decide it, a checked value, or an error held back
  // until the stored credential has been looked at.
  std::optional<std::expected<std::string, ApiError>> address;
  std::optional<std::expected<std::string, ApiError>> key;
};

Wanted wanted_of(const models::ProviderSpec& provider, const Given& body) {
  Wanted wanted;
  if (provider.local) {
    wanted.address = validate_base_url(body.base_url.value_or(""));
    // For a local provider, no key in the body leaves `key` unset, a key of two spaces sets it to
    // empty text, and other text must pass the key rule.
    if (body.api_key && text::trim(*body.api_key).empty())
      wanted.key = std::string();  // a blank key clears the stored one
    else if (body.api_key)
      wanted.key = validate_key(*body.api_key);
  } else if (provider.takes_address) {
    wanted.address = validate_provider_url(provider, body.base_url.value_or(""));
    if (body.api_key) wanted.key = validate_key(*body.api_key);
  } else {
    // Here the key cannot be left out to keep the stored one: a missing key goes through the key
    // rule as empty text.
    wanted.key = validate_key(body.api_key.value_or(""));
  }
  return wanted;
}

// Replaces the provider's credential (true) or creates it (false) under the caller's lock.
std::expected<bool, ApiError> write_credential(credentials::Locked& store, const models::ProviderSpec& provider,
                                               Wanted& wanted) {
  // The order settles which error is told: a vendor conflict first, then the address, then the
  // key.
  auto existing = QV_TRY(checked(provider, store.by_name(provider.credential)));
  if (wanted.address && !*wanted.address) return std::unexpected(wanted.address->error());
  // Applies to a provider that takes an address but is not local, when the body has no key and
  // nothing is stored to fall back on. The key rule then judges empty text.
  if (!wanted.key && !existing && !provider.local) wanted.key = validate_key("");
  std::string secret;
  if (wanted.key) {
    if (!*wanted.key) return std::unexpected(wanted.key->error());
    secret = **wanted.key;
  } else if (existing) {
    // The address and the key are written together, so a save without a key reads the old one and
    // writes it back. If it cannot be read the save fails; a save with a new key does not read it
    // here.
    auto kept = QV_TRY(readable(store.secret(existing->id)));
    if (kept) secret = std::move(kept->value);
  }
  // Both dereferences hold: `wanted_of` gives an address to every provider that takes one, and a
  // refused address has returned above.
  const std::optional<std::string> stored_address =
      provider.takes_address ? std::optional<std::string>(**wanted.address) : std::nullopt;
  if (existing) {
    if (auto written = store.replace(existing->id, secret, stored_address); !written) {
      return std::unexpected(ApiError::from(written.error()));
    }
    return true;
  }
  auto created = store.create(provider.credential, provider.kind, secret,
                              fmt::format("The {} AI provider connection.", provider.label), stored_address);
  if (!created) return std::unexpected(ApiError::from(created.error()));
  return false;
}

}  // namespace

std::expected<Json, ApiError> set_key(State& state, const Request& request) {
  const models::ProviderSpec& provider = *QV_TRY(catalogued(request.param("provider")));
  Wanted wanted = wanted_of(provider, given(request.json));
  // The lookup and the write run under one lock, so two saves cannot both create the credential.
  auto replaced = state.db->with([&](db::Conn& conn) -> std::expected<bool, ApiError> {
    credentials::Locked store(conn, state.fernet);
    return write_credential(store, provider, wanted);
  });
  if (!replaced) return std::unexpected(std::move(replaced).error());

  log::event(log::Level::info, kModule, "ai_provider_key_saved", {{"provider", provider.id}, {"replaced", *replaced}});
  providers_changed(state);
  // Read again after the kept copies were dropped, so the answer shows the credential as just
  // saved.
  auto now = QV_TRY(stored(state, provider));
  return status(state, provider, now);
}

std::expected<Json, ApiError> delete_key(State& state, const Request& request) {
  const models::ProviderSpec& provider = *QV_TRY(catalogued(request.param("provider")));
  auto existing = QV_TRY(stored(state, provider));
  // Removing a connection that does not exist succeeds too, with no log event and no notice.
  if (existing) {
    credentials::Store store(*state.db, state.fernet);
    if (auto removed = store.remove(existing->id); !removed) return std::unexpected(ApiError::from(removed.error()));
    log::event(log::Level::info, kModule, "ai_provider_key_removed", {{"provider", provider.id}});
    providers_changed(state);
  }
  return status(state, provider, std::nullopt);
}

asio::awaitable<Response> test(std::shared_ptr<State> state, Request request) {
  auto found = catalogued(request.param("provider"));
  if (!found) co_return error_response(found.error());
  const models::ProviderSpec& provider = **found;
  if (!provider.takes_address) {
    co_return error_response(ApiError::not_found(fmt::format("{} has no address to test.", provider.label)));
  }
  const Given body = given(request.json);
  auto address = validate_provider_url(provider, body.base_url.value_or(""));
  if (!address) co_return error_response(address.error());

  // A given key is checked like a saved one, so it can never break a header. Without one, the stored key
  // goes only to the stored address: testing another address must not hand the key to it.
  std::string key;
  if (body.api_key) {
    // An empty key in the body means testing without one; it does not fall back to the stored key.
    key = std::string(text::trim(*body.api_key));
    if (rules::has_blank_or_control(key)) {
      co_return error_response(ApiError::unprocessable(std::string(rules::kKeyHasBlanks)));
    }
  } else {
    auto credential = stored(*state, provider);
    if (!credential) co_return error_response(credential.error());
    // Compared with the checked form of the address, not the text as typed. A credential with no
    // address never matches.
    if (*credential && (*credential)->base_url == *address) {
      auto secret = stored_secret(*state, *credential);
      if (!secret) co_return error_response(secret.error());
      key = std::move(*secret);
    }
  }

  auto models = co_await ::quorvia::providers::list_models(state->client, std::string(provider.id), *address, key);
  Json out = Json::object();
  // A failed listing is still a normal answer: ok false, no models and the error text. Error
  // responses are kept for a request that cannot be tried, such as a refused address or a stored
  // key that cannot be read.
  out["ok"] = models.has_value();
  out["models"] = models ? Json(*models) : Json::array();
  out["error"] = models ? Json(nullptr) : Json(models.error());
  co_return json_response(out);
}

}  // namespace quorvia::api::providers
