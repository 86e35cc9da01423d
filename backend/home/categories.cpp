/*
 * Reads and writes sidebar order documents through nav_order, and pairs each write with an outbox
 * entry made under the same database call. The push loop is notified only after that call has
 * returned and only when both steps succeeded. Saving reports a failure to its caller, while
 * placing a single element just logs it.
 */
#include "backend/home/categories.hpp"

#include <string>

#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/try.hpp"
#include "backend/store/nav_order.hpp"
#include "backend/store/outbox.hpp"

namespace quorvia::categories {
namespace {

constexpr std::string_view kModule = "quorvia::categories";
constexpr std::string_view kCloudTable = "nav_order";

// Stores the document and records its outbox entry; the caller wakes the push loop once the lock is gone.
db::Result<void> store_in(db::Conn& conn, std::string_view scope, const Json& document) {
  // The document goes first: if replacing it fails, no outbox entry is made for it.
  QV_TRY_VOID(nav_order::replace_in(conn, scope, json::dump(document)));
  return outbox::mark_entry_in(conn, kCloudTable, scope);
}

}  // namespace

db::Result<Json> stored_order(db::Db& db, std::string_view scope) {
  return db.with([&](db::Conn& conn) { return nav_order::document_in(conn, scope); });
}

Json normalize(const Json& document) { return nav_order::normalize(document); }

db::Result<Json> save_order(db::Db& db, std::string_view scope, const Json& document) {
  Json normalized = normalize(document);
  // Returns early on failure, so the push loop is not woken.
  QV_TRY_VOID(db.with([&](db::Conn& conn) { return store_in(conn, scope, normalized); }));
  outbox::kick().notify();
  return normalized;
}

void place_last(db::Db& db, std::string_view scope, std::string_view id, std::optional<std::string_view> category,
                std::string_view kind) {
  // An absent category and an empty one both mean the "root" list.
  const std::string_view list_key = category && !category->empty() ? *category : std::string_view("root");
  auto placed = db.with([&](db::Conn& conn) -> db::Result<void> {
    QV_TRY_VOID(nav_order::place_last_in(conn, scope, list_key, kind, id));
    return outbox::mark_entry_in(conn, kCloudTable, scope);
  });
  // The failure ends here as a warning, and the caller cannot tell it from success.
  if (!placed) {
    log::event(log::Level::warn, kModule, "nav_order_place_last_failed",
               {{"scope", scope}, {"error", placed.error().text()}});
    return;
  }
  outbox::kick().notify();
}

}  // namespace quorvia::categories
