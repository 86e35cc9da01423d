/*
 * Moves typed PostgreSQL passwords out of an agent's configuration into the credential store and
 * leaves only their ids behind. keep_owned_password_ids has to see a configuration before
 * store_passwords does: it skips connections that still carry a typed password and drops ids the
 * previous settings do not hold, which a newly created id would not be. dropped_passwords only
 * compares two configurations; delete_passwords does the removing, also as the rollback of a
 * store_passwords that fails halfway.
 */
#include "backend/agent_passwords.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "backend/credentials.hpp"
#include "backend/json.hpp"
#include "backend/log.hpp"
#include "backend/postgres_tools.hpp"
#include "backend/text.hpp"

namespace quorvia::agents {
namespace {

constexpr std::string_view kModule = "quorvia::agents";

// Asks for the key before indexing, since indexing a missing key would add it to the settings.
Json* connections(Json& config) {
  if (!config.is_object() || !config.contains("postgres_databases")) return nullptr;
  Json& list = config["postgres_databases"];
  return list.is_array() ? &list : nullptr;
}

std::string trimmed_id(const Json& entry) {
  auto id = json::string_at(entry, "password_id");
  return id ? std::string(text::trim(*id)) : std::string();
}

std::vector<std::string> ids_of(const Json* config) {
  std::vector<std::string> ids;
  if (config == nullptr) return ids;
  const Json* list = json::find(*config, "postgres_databases");
  if (list == nullptr || !list->is_array()) return ids;
  for (const auto& entry : *list) {
    if (auto id = trimmed_id(entry); !id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace

db::Result<std::vector<std::string>> store_passwords(credentials::Store& store, Json& config) {
  std::vector<std::string> stored;
  Json* list = connections(config);
  if (list == nullptr) return stored;
  for (auto& entry : *list) {
    if (!entry.is_object() || !entry.contains("password")) continue;
    // Copied before the member is removed, because `secret` refers into this copy.
    const Json password = entry["password"];
    json::remove(entry, "password");
    if (!password.is_string()) continue;
    const auto& secret = password.get_ref<const std::string&>();
    if (secret.empty()) {
      json::remove(entry, "password_id");
      continue;
    }
    auto name = json::string_at(entry, "name").value_or("");
    auto created = store.create(fmt::format("PostgreSQL: {}", text::trim(name)), "postgres", secret,
                                "A PostgreSQL connection's password.");
    if (!created) {
      // Only the store is rolled back; the entries handled so far stay changed in `config`.
      delete_passwords(store, stored);
      return std::unexpected(std::move(created).error());
    }
    entry["password_id"] = created->id;
    stored.push_back(created->id);
  }
  return stored;
}

void keep_owned_password_ids(Json& config, const Json* previous) {
  Json* list = connections(config);
  if (list == nullptr) return;
  std::vector<postgres_tools::Connection> before;
  // Without previous settings this list stays empty, so an id sent without a typed password is
  // removed.
  if (previous != nullptr) before = postgres_tools::connections_of(*previous);
  for (std::size_t i = 0; i < list->size(); ++i) {
    Json& entry = (*list)[i];
    if (!entry.is_object()) continue;
    // A typed password replaces whatever id the connection had.
    if (const Json* typed = json::find(entry, "password"); typed != nullptr && typed->is_string()) continue;
    const std::string id = trimmed_id(entry);
    if (id.empty()) continue;
    auto now = postgres_tools::parse_one(entry, i + 1);
    // An entry that cannot be parsed owns nothing and loses its id. An id saved for port 5432 is
    // also lost when the entry now says 5433, even if host, database and user still match.
    const bool owned = now && std::any_of(before.begin(), before.end(), [&](const postgres_tools::Connection& c) {
                         return c.password_id == id && c.host == now->host && c.port == now->port &&
                                c.database == now->database && c.user == now->user;
                       });
    if (!owned) json::remove(entry, "password_id");
  }
}

std::vector<std::string> dropped_passwords(const Json* before, const Json* after) {
  const auto kept = ids_of(after);
  std::vector<std::string> dropped;
  // An id shared by two old connections is listed once: p1, p1, p2 before and p2 after gives p1.
  for (auto& id : ids_of(before)) {
    if (std::find(kept.begin(), kept.end(), id) == kept.end() &&
        std::find(dropped.begin(), dropped.end(), id) == dropped.end()) {
      dropped.push_back(std::move(id));
    }
  }
  return dropped;
}

void delete_passwords(credentials::Store& store, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (auto removed = store.remove(id); !removed) {
      log::event(log::Level::warn, kModule, "postgres_password_delete_failed",
                 {{"id", id}, {"error", removed.error().text()}});
    }
  }
}

}  // namespace quorvia::agents
