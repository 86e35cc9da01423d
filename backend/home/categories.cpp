#include "backend/home/categories.hpp"

#include <set>
#include <string>
#include <utility>

#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/try.hpp"
#include "backend/store/outbox.hpp"

namespace quorvia::categories {
namespace {

constexpr std::string_view kModule = "quorvia::categories";
constexpr std::string_view kCloudTable = "nav_order";

db::Result<Json> stored_order_in(db::Conn& conn, std::string_view scope) {
  const auto text = QV_TRY(conn.scalar_text("SELECT CONFIG FROM config_NAV_ORDER WHERE SCOPE = ?", scope));
  if (text) {
    if (auto document = json::parse(*text); document && document->is_object()) return std::move(*document);
  }
  return Json::object();
}

// Stores the document and records its outbox entry; the caller wakes the push loop once the lock is gone.
db::Result<void> store_in(db::Conn& conn, std::string_view scope, const Json& document) {
  QV_TRY_VOID(
      conn.run("INSERT INTO config_NAV_ORDER (SCOPE, CONFIG, UPDATED_AT) VALUES (?, ?, CURRENT_TIMESTAMP) "
               "ON CONFLICT(SCOPE) DO UPDATE SET CONFIG = excluded.CONFIG, UPDATED_AT = CURRENT_TIMESTAMP",
               scope, json::dump(document)));
  return outbox::mark_entry_in(conn, kCloudTable, scope);
}

// "t" is kept unless it is null, false, zero or the empty text (an empty array or object still counts).
bool t_counts(const Json& t) {
  if (t.is_null()) return false;
  if (t.is_boolean()) return t.get<bool>();
  if (t.is_number()) return t.get<double>() != 0.0;
  if (t.is_string()) return !t.get_ref<const std::string&>().empty();
  return true;
}

}  // namespace

db::Result<Json> stored_order(db::Db& db, std::string_view scope) {
  return db.with([&](db::Conn& conn) { return stored_order_in(conn, scope); });
}

Json normalize(const Json& document) {
  Json result = Json::object();
  if (!document.is_object()) return result;
  for (const auto& [key, list] : document.items()) {
    if (!list.is_array()) continue;
    Json kept = Json::array();
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& element : list) {
      const auto kind = json::string_at(element, "k");
      const auto id = json::string_at(element, "id");
      if (!kind || (*kind != "c" && *kind != "i") || !id || id->empty()) continue;
      if (!seen.emplace(*kind, *id).second) continue;
      Json clean = Json::object();
      clean["k"] = *kind;
      clean["id"] = *id;
      if (const Json* t = json::find(element, "t"); t && t_counts(*t)) clean["t"] = 1;
      kept.push_back(std::move(clean));
    }
    if (!kept.empty()) result[key] = std::move(kept);
  }
  return result;
}

db::Result<Json> save_order(db::Db& db, std::string_view scope, const Json& document) {
  Json normalized = normalize(document);
  QV_TRY_VOID(db.with([&](db::Conn& conn) { return store_in(conn, scope, normalized); }));
  outbox::kick().notify();
  return normalized;
}

void place_last(db::Db& db, std::string_view scope, std::string_view id, std::optional<std::string_view> category,
                std::string_view kind) {
  const std::string list_key = category && !category->empty() ? std::string(*category) : std::string("root");
  auto placed = db.with([&](db::Conn& conn) -> db::Result<void> {
    Json document = normalize(QV_TRY(stored_order_in(conn, scope)));
    for (auto& list : document) {
      Json rest = Json::array();
      for (auto& element : list) {
        const bool same = json::string_at(element, "k") == kind && json::string_at(element, "id") == id;
        if (!same) rest.push_back(std::move(element));
      }
      list = std::move(rest);
    }
    Json element = Json::object();
    element["k"] = kind;
    element["id"] = id;
    element["t"] = 1;
    document[list_key].push_back(std::move(element));  // a missing list is added after the others
    return store_in(conn, scope, normalize(document));
  });
  if (!placed) {
    log::event(log::Level::warn, kModule, "nav_order_place_last_failed",
               {{"scope", scope}, {"error", placed.error().text()}});
    return;
  }
  outbox::kick().notify();
}

}  // namespace quorvia::categories
