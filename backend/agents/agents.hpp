#pragma once
// The person's agents. An agent lives only in the person's cloud, as one item of kind "agent": its shared
// settings as compact JSON text under "CONFIG", and beside them "DEVICES", one small object per desktop
// (by install id) holding the eight settings that belong to each desktop separately. `Agent` is that item
// as this desktop sees it. The built-in agent "quorvia" always exists, also while the cloud holds no item
// for it (`fallback`).
//
// Lookups never fail: they take whatever item list the cloud store gives (the cached or an empty one when
// the cloud cannot be asked) and the failure shows only through `CloudStore::last_error`. Saving is the
// one fallible operation.
//
//   auto agent = co_await agents::get_any(db, store, name);          // nothing for an unknown name
//   if (agent) prompt += agent->config.value("instructions", "");
//   auto saved = co_await agents::save_any(db, store, name, agent->description, config);
//   if (!saved && saved.error().code == agents::AgentErrorCode::cloud) ...   // saved.error().cloud says how
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/cloud/cloud_error.hpp"
#include "backend/cloud/cloud_store.hpp"
#include "backend/common/json.hpp"
#include "backend/store/db.hpp"

namespace quorvia::fernet {
class Fernet;
}

namespace quorvia::agents {

inline constexpr std::string_view kBuiltinName = "quorvia";
inline constexpr std::string_view kKind = "agent";
// The settings kept per desktop, never in the shared "CONFIG".
inline constexpr std::string_view kDeviceKeys[] = {"browser",        "sqlite_database",   "docker_access",
                                                   "docker_changes", "local_programs",    "container_programs",
                                                   "folders",        "postgres_databases"};
// The settings field holding the built-in agent's settings carried over from an older local database.
inline constexpr std::string_view kPendingField = "agent_upload";

[[nodiscard]] bool is_device_key(std::string_view key);

enum class AgentErrorCode {
  not_found,    // no agent of that name to save
  bad_picture,  // the avatar is not a picture the cloud takes
  cloud,        // the cloud failed; `AgentError::cloud` says how
  invalid,      // a field broke its rule (agent_fields.hpp); the detail is the rule's sentence
  no_room,      // the name is another agent's, or the person has as many agents as they may
  storage,      // the database failed; `AgentError::db` says how
};

// A failed save, check or cloud read: the code, the sentence for the person, the cloud's own error for
// `cloud` (its sentence is the detail) and the database's for `storage`.
struct AgentError {
  AgentErrorCode code;
  std::string detail;
  std::optional<CloudError> cloud;
  std::optional<db::DbError> db;

  [[nodiscard]] static AgentError from(CloudError error);
  [[nodiscard]] static AgentError from(db::DbError error);
  [[nodiscard]] static AgentError invalid(std::string sentence) {
    return {AgentErrorCode::invalid, std::move(sentence), std::nullopt};
  }
};

// One agent as this desktop sees it. Owns copies of everything read from the item.
struct Agent {
  std::string item_id;
  std::string name;
  std::optional<std::string> creator;
  std::optional<std::string> creator_name;
  std::optional<std::string> description;
  std::optional<std::string> created_at;  // "YYYY-MM-DDTHH:MM:SS" (the stored blank turned into "T")
  std::optional<std::string> updated_at;
  std::optional<std::int64_t> revision;  // the item's; none for the built-in agent's defaults
  Json config = Json::object();          // shared settings plus this desktop's own
  std::string location = "cloud";

  // "label" when it is text, else "".
  [[nodiscard]] std::string label() const;
  // The view of one agent the page gets: id, agent_name, config, creator, creator_name, description,
  // created_at, updated_at, location, revision (null without one).
  [[nodiscard]] Json detail() const;
  // One row of the agent list: agent_name, updated_at, label, category_id, avatar, home, location.
  [[nodiscard]] Json list_row() const;
};

// The agent of one item: the shared "CONFIG" without device-bound keys, then this desktop's entry of
// "DEVICES" (only its device-bound keys). Never fails; missing members read as absent.
[[nodiscard]] Agent from_cloud(const Json& item, std::string_view device_key);

// The data of a new agent item made on this desktop: its name, a CONFIG of the label, browser access off
// and this desktop (`home`, `home_name`) as its home, no description, no device entries, both time stamps
// `stamp`.
[[nodiscard]] Json new_item_data(std::string_view name, std::string_view label, std::string_view home,
                                 std::string_view home_name, std::string_view stamp);

// 1 to 30 characters: a lowercase ASCII letter, then lowercase ASCII letters, digits, "_" or "-".
[[nodiscard]] bool valid_name(std::string_view name);

// (shared, device): the device half holds the entries of the device-bound keys, the shared half all
// others, each in the input's order.
[[nodiscard]] std::pair<Json, Json> split(const Json& config);

// This desktop's install id from the settings; "" when the settings cannot be read or it is not text.
[[nodiscard]] std::string device_key(db::Db& db);

// The "DEVICES" object to write: a copy of the item's (when given and an object, else {}) with the member
// `key` set to `entry`, or removed when `entry` is empty. Other desktops' entries are kept as they are.
[[nodiscard]] Json devices_with(const Json* item, std::string_view key, const Json& entry);

// The browser the agent drives on this desktop: "" when "browser_access" is false, else "browser"
// trimmed when it is text, else "". "" means no browser.
[[nodiscard]] std::string browser_of(const Json& config);

// The parked settings {"config", "description"} when the settings field is an object.
[[nodiscard]] std::optional<Json> pending(db::Db& db);

// {"label": "Quorvia", "browser_access": false}
[[nodiscard]] Json default_config();

// The built-in agent while the cloud holds no item for it: the parked settings when there are some,
// else the default configuration.
[[nodiscard]] Agent fallback(db::Db& db);

// The cloud agent of that item name (the first in the store's order), or nothing.
asio::awaitable<std::optional<Agent>> in_cloud(db::Db& db, cloud_store::CloudStore& store, std::string name);

// The built-in agent: its cloud item when there is one, else `fallback`.
asio::awaitable<Agent> quorvia(db::Db& db, cloud_store::CloudStore& store);

// "quorvia" (exactly) gives the built-in agent; any other name `in_cloud`.
asio::awaitable<std::optional<Agent>> get_any(db::Db& db, cloud_store::CloudStore& store, std::string name);

// Every cloud agent, plus the fallback when no agent is named "quorvia", sorted by the bytes of the name
// (stable).
asio::awaitable<std::vector<Agent>> list_all(db::Db& db, cloud_store::CloudStore& store);

// The cloud agent of that name as the cloud has it now: nothing when it has none, the cloud's error when
// the list cannot be read (`cloud`). For answers that must not mistake a failed read for a missing agent.
asio::awaitable<std::expected<std::optional<Agent>, AgentError>> in_cloud_now(db::Db& db,
                                                                              cloud_store::CloudStore& store,
                                                                              std::string name);

// Writes the agent's whole configuration (as this desktop sees it) and its description (none writes
// null): the shared half as "CONFIG", the device half as this desktop's "DEVICES" entry, conditional on
// the item's revision. The built-in agent's item is created when a fresh read of the cloud confirms it
// has none; any other unknown name fails with `not_found` "Agent '{name}' not found". Cloud failures
// (the conflict of a stale revision among them) fail with `cloud`; nothing is retried. A "password" inside
// a PostgreSQL connection is never written: callers move passwords to the credential store first. With
// `seen`, the save is refused with the conflict, writing nothing, unless the item is still the copy the
// person saw (`CloudStore::check_seen`).
asio::awaitable<std::expected<void, AgentError>> save_any(db::Db& db, cloud_store::CloudStore& store, std::string name,
                                                          std::optional<std::string> description, Json config,
                                                          std::optional<cloud_store::BasedOn> seen = std::nullopt);

// Uploads a data-URL "avatar" of `config` and puts "asset:<id>" in its place. Answers the id of the
// previous "asset:" picture when the new avatar no longer names it (the caller deletes it after saving).
// Fails with `bad_picture` for a data URL that is not a PNG, JPEG, WebP or GIF picture, else with `cloud`.
asio::awaitable<std::expected<std::optional<std::string>, AgentError>> store_avatar(cloud_store::CloudStore& store,
                                                                                    Json& config, const Json* previous);

// The agent with an "asset:" avatar turned into its data URL when the picture can be read; unchanged
// otherwise.
asio::awaitable<Agent> with_avatar(cloud_store::CloudStore& store, Agent agent);

// Carries the built-in agent's parked settings into the cloud once an account is available, without
// overwriting what the cloud already holds, then clears the field. True when there was nothing to do or
// it is done; false when the settings stay for a later attempt (failures are logged). PostgreSQL passwords
// among the parked settings go to the credential store made of `db` and `key`. All three must outlive the
// call: a detached task holds their owner.
asio::awaitable<bool> adopt_pending(db::Db& db, cloud_store::CloudStore& store, const fernet::Fernet& key);

}  // namespace quorvia::agents
