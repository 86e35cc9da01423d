/*
 * Turns the cloud's agent items into Agent values and back, keeping the settings of a single
 * desktop apart from those shared by all. Shared settings lie as JSON text in CONFIG, the others
 * in DEVICES under each desktop's install id; from_cloud merges both for this desktop, while split
 * and devices_with take them apart for save_any. When the built-in agent is not found, the reading
 * functions that use fallback show parked or default settings instead. store_avatar belongs before
 * save_any, so that the saved configuration refers to a picture instead of containing it.
 */
#include "backend/agents/agents.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "backend/common/text.hpp"
#include "backend/core/settings.hpp"
#include "backend/store/db.hpp"

namespace quorvia::agents {
namespace {

constexpr std::string_view kAssetPrefix = "asset:";

std::optional<std::string> text_at(const Json& object, std::string_view key) { return json::string_at(object, key); }

// "YYYY-MM-DD HH:MM:SS" as stored becomes "YYYY-MM-DDTHH:MM:SS"; no zone is added.
std::optional<std::string> iso_at(const Json& data, std::string_view key) {
  auto value = text_at(data, key);
  if (value) {
    if (auto blank = value->find(' '); blank != std::string::npos) (*value)[blank] = 'T';
  }
  return value;
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// The id after "asset:" of an avatar that is such a reference.
std::optional<std::string> asset_id(const Json* config) {
  // "asset:42" gives "42"; a missing avatar or one in another form, such as a "data:" text, gives
  // nothing.
  if (config == nullptr) return std::nullopt;
  auto avatar = text_at(*config, "avatar");
  if (!avatar || avatar->size() < kAssetPrefix.size() || !avatar->starts_with(kAssetPrefix)) return std::nullopt;
  return avatar->substr(kAssetPrefix.size());
}

// A password inside a connection must never reach the cloud, whoever calls.
void drop_inline_passwords(Json& config) {
  Json* list = config.is_object() && config.contains("postgres_databases") ? &config["postgres_databases"] : nullptr;
  if (list == nullptr || !list->is_array()) return;
  for (auto& entry : *list) json::remove(entry, "password");
}

// Compares the item's own "name", whereas from_cloud prefers AGENT_NAME from its data. An item
// without a name matches nothing, because an empty optional never equals a text.
bool named(const Json& item, std::string_view name) { return json::string_at(item, "name") == name; }

AgentError upload_failure(const cloud_store::UploadError& error) {
  if (error.code == cloud_store::UploadErrorCode::bad_picture) {
    return AgentError{AgentErrorCode::bad_picture, std::string(cloud_store::kBadPictureText), std::nullopt};
  }
  return AgentError::from(error.cloud);
}

}  // namespace

AgentError AgentError::from(CloudError error) {
  // Copied before `error` is moved into the result, which keeps the whole cloud error beside its
  // message.
  std::string detail = error.message;
  return AgentError{AgentErrorCode::cloud, std::move(detail), std::move(error)};
}

AgentError AgentError::from(db::DbError error) {
  // The person gets a fixed sentence, while the database's own error travels along in the last
  // member.
  return AgentError{AgentErrorCode::storage, "The database could not be read or written.", std::nullopt,
                    std::move(error)};
}

// kDeviceKeys decides both directions: split uses it when saving and from_cloud when reading. A
// key added to it leaves the shared settings at the next save, and a copy still lying in CONFIG is
// ignored from then on.
bool is_device_key(std::string_view key) {
  return std::find(std::begin(kDeviceKeys), std::end(kDeviceKeys), key) != std::end(kDeviceKeys);
}

std::string Agent::label() const { return text_at(config, "label").value_or(""); }

Json Agent::detail() const {
  // Works on a copy, in which the item's own creator and description replace whatever the
  // configuration held under those keys. An empty one is left out of "config" but still appears as
  // "" at the top level.
  Json shown = config.is_object() ? config : Json::object();
  json::remove(shown, "creator");
  json::remove(shown, "description");
  if (creator && !creator->empty()) shown["creator"] = *creator;
  if (description && !description->empty()) shown["description"] = *description;
  Json out = Json::object();
  out["id"] = item_id;
  out["agent_name"] = name;
  out["config"] = std::move(shown);
  out["creator"] = creator.value_or("");
  out["creator_name"] = creator_name.value_or("");
  out["description"] = description.value_or("");
  out["created_at"] = optional_text(created_at);
  out["updated_at"] = optional_text(updated_at);
  out["location"] = location;
  out["revision"] = revision ? Json(*revision) : Json();
  return out;
}

Json Agent::list_row() const {
  Json out = Json::object();
  out["agent_name"] = name;
  out["updated_at"] = optional_text(updated_at);
  // A missing setting is written as null, so each row has the same keys.
  for (const auto key : {"label", "category_id", "avatar", "home"}) out[key] = json::member_or_null(config, key);
  out["location"] = location;
  return out;
}

Json new_item_data(std::string_view name, std::string_view label, std::string_view home, std::string_view home_name,
                   std::string_view stamp) {
  Json config = Json::object();
  config["label"] = label;
  config["browser_access"] = false;
  config["home"] = home;
  config["home_name"] = home_name;
  Json data = Json::object();
  data["AGENT_NAME"] = name;
  // Stored as JSON text, as save_any does too, while DEVICES stays an object. An agent starts
  // without device settings, so the first save from a desktop adds its entry.
  data["CONFIG"] = json::dump(config);
  data["DESCRIPTION"] = nullptr;
  data["DEVICES"] = Json::object();
  data["CREATED_AT"] = stamp;
  data["UPDATED_AT"] = stamp;
  return data;
}

Agent from_cloud(const Json& item, std::string_view device_key) {
  const Json* found = json::find(item, "data");
  const Json data = found != nullptr ? *found : Json();
  Agent agent;
  agent.config = cloud_store::config_of(data, "CONFIG");
  // Device keys found in the shared settings are dropped before this desktop's are added;
  // otherwise a value could show here although this desktop never set it.
  for (const auto key : kDeviceKeys) json::remove(agent.config, key);
  if (const Json* devices = json::find(data, "DEVICES"); devices != nullptr && devices->is_object()) {
    if (const Json* mine = json::find(*devices, device_key); mine != nullptr && mine->is_object()) {
      for (const auto& [key, value] : mine->items()) {
        // The filter works the other way as well: a shared key inside a device entry cannot
        // override the shared value.
        if (is_device_key(key)) agent.config[key] = value;
      }
    }
  }
  agent.item_id = text_at(item, "item_id").value_or("");
  // The name in the data wins; the item's own name is used only when AGENT_NAME is not text.
  agent.name = text_at(data, "AGENT_NAME").value_or(text_at(item, "name").value_or(""));
  agent.creator = text_at(data, "CREATOR");
  agent.creator_name = text_at(data, "CREATOR_NAME");
  agent.description = text_at(data, "DESCRIPTION");
  agent.created_at = iso_at(data, "CREATED_AT");
  agent.updated_at = iso_at(data, "UPDATED_AT");
  agent.revision = cloud_configs::revision_of(json::find(item, "revision"));
  return agent;
}

// "my-bot2" passes, while "2bot", "-bot" and "Bot" fail on their first character. Only ASCII is
// accepted, so 30 bytes are also 30 characters.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 30) return false;
  if (name[0] < 'a' || name[0] > 'z') return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; });
}

std::pair<Json, Json> split(const Json& config) {
  Json shared = Json::object();
  Json device = Json::object();
  if (config.is_object()) {
    // The conditional picks one of the two objects by reference, so each key lands in exactly one
    // half. Anything but an object gives two empty halves.
    for (const auto& [key, value] : config.items()) (is_device_key(key) ? device : shared)[key] = value;
  }
  return {std::move(shared), std::move(device)};
}

// Answers "" both when the setting cannot be read and when it is not text, so callers cannot tell
// the two apart.
std::string device_key(db::Db& db) {
  auto id = settings::value(db, "install_id");
  if (!id || !id->is_string()) return "";
  return id->get<std::string>();
}

// Starts from a copy of the item's entries, so the other desktops keep theirs. This desktop's
// entry is replaced as a whole, not merged: with entries for a and b, key b and an empty `entry`,
// only a is left.
Json devices_with(const Json* item, std::string_view key, const Json& entry) {
  Json devices = Json::object();
  if (item != nullptr) {
    const Json* data = json::find(*item, "data");
    const Json* old = data != nullptr ? json::find(*data, "DEVICES") : nullptr;
    if (old != nullptr && old->is_object()) devices = *old;
  }
  if (entry.is_object() && !entry.empty()) {
    devices[std::string(key)] = entry;
  } else {
    json::remove(devices, key);
  }
  return devices;
}

// Only an explicit false hides the browser; when "browser_access" is missing or null, the name
// still counts.
std::string browser_of(const Json& config) {
  const Json* access = json::find(config, "browser_access");
  if (access != nullptr && access->is_boolean() && !access->get<bool>()) return "";
  auto browser = text_at(config, "browser");
  if (!browser) return "";
  return std::string(text::trim(*browser));
}

// A failed read and a value that is not an object both look like nothing parked.
std::optional<Json> pending(db::Db& db) {
  auto parked = settings::value(db, kPendingField);
  if (!parked || !parked->is_object()) return std::nullopt;
  return std::move(*parked);
}

Json default_config() {
  Json config = Json::object();
  config["label"] = "Quorvia";
  config["browser_access"] = false;
  return config;
}

Agent fallback(db::Db& db) {
  Agent agent;
  agent.item_id = std::string(kBuiltinName);
  agent.name = std::string(kBuiltinName);
  bool configured = false;
  if (auto parked = pending(db)) {
    // Only a parked "config" that is an object replaces the defaults, but the parked description
    // is used either way. Moving "config" out is fine because `parked` is a local copy that is not
    // written back.
    if (auto config = parked->find("config"); config != parked->end() && config->is_object()) {
      agent.config = std::move(*config);
      configured = true;
    }
    agent.description = text_at(*parked, "description");
  }
  if (!configured) agent.config = default_config();
  return agent;
}

// An empty answer does not prove that the agent is absent, since the store's list may be empty
// because the cloud could not be reached. in_cloud_now tells these cases apart.
asio::awaitable<std::optional<Agent>> in_cloud(db::Db& db, cloud_store::CloudStore& store, std::string name) {
  auto item = co_await store.find(std::string(kKind), std::nullopt, std::move(name));
  if (!item) co_return std::nullopt;
  co_return from_cloud(*item, device_key(db));
}

asio::awaitable<Agent> quorvia(db::Db& db, cloud_store::CloudStore& store) {
  auto found = co_await in_cloud(db, store, std::string(kBuiltinName));
  if (found) co_return std::move(*found);
  co_return fallback(db);
}

asio::awaitable<std::optional<Agent>> get_any(db::Db& db, cloud_store::CloudStore& store, std::string name) {
  if (name == kBuiltinName) co_return co_await quorvia(db, store);
  co_return co_await in_cloud(db, store, std::move(name));
}

asio::awaitable<std::vector<Agent>> list_all(db::Db& db, cloud_store::CloudStore& store) {
  const std::string key = device_key(db);
  const auto items = co_await store.items(std::string(kKind));
  std::vector<Agent> agents;
  // One place more than there are items, for the built-in agent that may be added below.
  agents.reserve(items.size() + 1);
  for (const auto& item : items) agents.push_back(from_cloud(item, key));
  const bool has_builtin =
      std::any_of(agents.begin(), agents.end(), [](const Agent& a) { return a.name == kBuiltinName; });
  // Added before the sort, so the fallback takes its place by name like the others.
  if (!has_builtin) agents.push_back(fallback(db));
  // std::string compares its characters as unsigned bytes.
  std::stable_sort(agents.begin(), agents.end(), [](const Agent& a, const Agent& b) { return a.name < b.name; });
  co_return agents;
}

// Asks for the cloud's present list, so a cloud failure is an error and an empty optional really
// means that no item has the name.
asio::awaitable<std::expected<std::optional<Agent>, AgentError>> in_cloud_now(db::Db& db,
                                                                              cloud_store::CloudStore& store,
                                                                              std::string name) {
  auto items = co_await store.items_now(std::string(kKind));
  if (!items) co_return std::unexpected(AgentError::from(std::move(items).error()));
  for (const auto& item : *items) {
    if (named(item, name)) co_return std::optional<Agent>(from_cloud(item, device_key(db)));
  }
  co_return std::optional<Agent>();
}

// Takes its texts and settings by value, because a coroutine may be suspended while the caller's
// temporaries go away. Saving replaces the shared settings and this desktop's entry, and it
// creates an item only for the built-in agent.
asio::awaitable<std::expected<void, AgentError>> save_any(db::Db& db, cloud_store::CloudStore& store, std::string name,
                                                          std::optional<std::string> description, Json config,
                                                          std::optional<cloud_store::BasedOn> seen) {
  const std::string key = device_key(db);
  // Has to come before split and dump, which would otherwise carry a typed password into the text
  // that is uploaded.
  drop_inline_passwords(config);
  auto [shared, device] = split(config);
  const std::string text = json::dump(shared);
  const Json described = optional_text(description);

  auto item = co_await store.find(std::string(kKind), std::nullopt, name);
  if (!item && name == kBuiltinName) {
    // The cached list may be empty only because the cloud could not be asked: creating the item then
    // would overwrite every other desktop's settings. Only the cloud's present list can say it is absent.
    auto fresh = co_await store.items_now(std::string(kKind));
    if (!fresh) co_return std::unexpected(AgentError::from(std::move(fresh).error()));
    for (auto& candidate : *fresh) {
      if (named(candidate, name)) {
        item = std::move(candidate);
        break;
      }
    }
  }
  // For a missing agent other than the built-in one, `seen` is not handed over; that case is meant
  // for the not_found answer below.
  if (auto same = store.check_seen(item ? &*item : nullptr, item || name == kBuiltinName ? seen : std::nullopt);
      !same) {
    co_return std::unexpected(AgentError::from(std::move(same).error()));
  }
  if (item) {
    // The fields are built before the item is moved away in the next statement, since devices_with
    // reads the other desktops' entries from it.
    cloud_store::Fields fields{
        {"CONFIG", text}, {"DESCRIPTION", described}, {"DEVICES", devices_with(&*item, key, device)}};
    auto saved = co_await store.update_row(std::move(*item), std::move(fields), std::nullopt);
    if (!saved) co_return std::unexpected(AgentError::from(std::move(saved).error()));
    co_return std::expected<void, AgentError>();
  }
  if (name != kBuiltinName) {
    co_return std::unexpected(
        AgentError{AgentErrorCode::not_found, fmt::format("Agent '{}' not found", name), std::nullopt});
  }

  const std::string stamp = cloud_store::now();
  Json data = Json::object();
  data["AGENT_NAME"] = name;
  data["CONFIG"] = text;
  data["DESCRIPTION"] = described;
  // There is no item to copy from, so the new one holds this desktop's entry alone, or none when
  // there are no device settings.
  data["DEVICES"] = devices_with(nullptr, key, device);
  data["CREATED_AT"] = stamp;
  data["UPDATED_AT"] = stamp;
  auto created = co_await store.put(std::string(kKind), std::string(kBuiltinName), name, std::move(data), std::nullopt);
  if (!created) co_return std::unexpected(AgentError::from(std::move(created).error()));
  co_return std::expected<void, AgentError>();
}

// Replaces an inline picture in `config` with a reference to its upload; when the upload fails,
// `config` is left as it was. Answers the id of the previous picture if the new settings no longer
// use it, and deletes nothing itself.
asio::awaitable<std::expected<std::optional<std::string>, AgentError>> store_avatar(cloud_store::CloudStore& store,
                                                                                    Json& config,
                                                                                    const Json* previous) {
  if (auto avatar = text_at(config, "avatar"); avatar && avatar->starts_with("data:")) {
    auto id = co_await store.upload_image(std::move(*avatar));
    if (!id) co_return std::unexpected(upload_failure(id.error()));
    config["avatar"] = std::string(kAssetPrefix) + *id;
  }
  auto old = asset_id(previous);
  if (!old) co_return std::optional<std::string>();
  const auto now = text_at(config, "avatar");
  // With "asset:7" before, keeping "asset:7" answers nothing, while "asset:9" or no avatar at all
  // answers "7".
  if (now && *now == std::string(kAssetPrefix) + *old) co_return std::optional<std::string>();
  co_return old;
}

asio::awaitable<Agent> with_avatar(cloud_store::CloudStore& store, Agent agent) {
  auto id = asset_id(&agent.config);
  if (!id) co_return agent;
  auto url = co_await store.image_data_url(std::move(*id));
  // If the picture cannot be fetched, the "asset:" reference stays in place and the agent is still
  // answered.
  if (url) agent.config["avatar"] = std::move(*url);
  co_return agent;
}

}  // namespace quorvia::agents
