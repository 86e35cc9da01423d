// Carrying the built-in agent's parked settings (from an older local database) into the cloud.
#include <expected>
#include <string>

#include "backend/agents/agents.hpp"
#include "backend/common/log.hpp"
#include "backend/core/credentials.hpp"
#include "backend/core/settings.hpp"
#include "backend/databases/postgres_tools.hpp"
#include "backend/store/db.hpp"

namespace quorvia::agents {
namespace {

constexpr std::string_view kModule = "quorvia::agents";

// The sentence the adoption's failure is logged with.
using Step = std::expected<void, std::string>;

bool failed(std::string_view sentence) {
  log::event(log::Level::warn, kModule, "agent_settings_adopt_failed", {{"error", sentence}});
  return false;
}

// The item does not exist yet: create it, from the profile item's shared settings when the cloud has
// one, else from the parked ones, with this desktop's parked device settings.
asio::awaitable<Step> create_builtin(db::Db& db, cloud_store::CloudStore& store, credentials::Store& secrets,
                                     const Json& parked, Json config, const Json& device) {
  auto profile = co_await store.find("profile", std::string(kBuiltinName), std::nullopt);
  if (profile) {
    const Json* data = json::find(*profile, "data");
    const Json* shared = data != nullptr ? json::find(*data, "config") : nullptr;
    config = Json::object();
    if (shared != nullptr && shared->is_object()) {
      for (const auto& [key, value] : shared->items()) {
        if (!is_device_key(key)) config[key] = value;
      }
    }
    for (const auto& [key, value] : device.items()) config[key] = value;
  }
  auto old_picture = co_await store_avatar(store, config, nullptr);
  if (!old_picture) co_return std::unexpected(std::move(old_picture).error().detail);
  auto new_ids = postgres_tools::store_passwords(secrets, config);
  if (!new_ids) co_return std::unexpected(new_ids.error().text());
  auto saved = co_await save_any(db, store, std::string(kBuiltinName), json::string_at(parked, "description"),
                                 std::move(config));
  if (!saved) {
    postgres_tools::delete_passwords(secrets, *new_ids);
    co_return std::unexpected(std::move(saved).error().detail);
  }
  co_return Step();
}

// The item exists: the cloud's shared settings win; only this desktop's device settings are added, and
// only while the item holds no entry for this desktop.
asio::awaitable<Step> add_device_entry(db::Db& db, cloud_store::CloudStore& store, credentials::Store& secrets,
                                       const Json& item, Json device) {
  const std::string key = device_key(db);
  const Json* data = json::find(item, "data");
  const Json* devices = data != nullptr ? json::find(*data, "DEVICES") : nullptr;
  if (devices != nullptr && devices->is_object() && devices->contains(key)) co_return Step();
  if (device.empty()) co_return Step();
  auto new_ids = postgres_tools::store_passwords(secrets, device);
  if (!new_ids) co_return std::unexpected(new_ids.error().text());
  auto written = co_await store.update_fresh(
      std::string(kKind), json::string_at(item, "item_id").value_or(""), [&](const Json& fresh) {
        return cloud_store::Fields{{"DEVICES", devices_with(&fresh, key, device)}};
      });
  if (!written) {
    postgres_tools::delete_passwords(secrets, *new_ids);
    co_return std::unexpected(std::move(written).error().message);
  }
  // The item vanished meanwhile: nothing references the stored passwords.
  if (!*written) postgres_tools::delete_passwords(secrets, *new_ids);
  co_return Step();
}

}  // namespace

asio::awaitable<bool> adopt_pending(db::Db& db, cloud_store::CloudStore& store, const fernet::Fernet& key) {
  auto parked = pending(db);
  if (!parked) co_return true;
  if (!store.enabled()) co_return false;
  auto item = co_await store.find(std::string(kKind), std::nullopt, std::string(kBuiltinName));
  if (store.last_error()) co_return false;

  const Json* given = json::find(*parked, "config");
  Json config = given != nullptr && given->is_object() ? *given : Json::object();
  Json device = split(config).second;

  credentials::Store secrets(db, key);
  Step done;
  if (item) {
    done = co_await add_device_entry(db, store, secrets, *item, std::move(device));
  } else {
    done = co_await create_builtin(db, store, secrets, *parked, std::move(config), device);
  }
  if (!done) co_return failed(done.error());

  if (auto cleared = settings::set_field(db, kPendingField, Json()); !cleared) co_return failed(cleared.error().text());
  log::event(log::Level::info, kModule, "agent_settings_adopted");
  co_return true;
}

}  // namespace quorvia::agents
