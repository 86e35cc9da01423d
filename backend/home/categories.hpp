#pragma once
// Sidebar order documents: one JSON document per tree ("scope"), holding the order the person arranged
// things in, stored as nav_order.hpp keeps them (which also defines the normalised form). The document is a
// hint: it names things only by id and never decides whether one exists. Every write also records an
// outbox entry (cloud table "nav_order", the scope as row key) and wakes the outbox push loop.
//
// Safe to call from any thread.
#include <optional>
#include <string_view>

#include "backend/common/json_fwd.hpp"
#include "backend/store/db.hpp"

namespace quorvia::categories {

// The scope's stored document as it is (not normalised), with the elements placed since it was written
// folded in; an empty object when there is none or it is not a JSON object. Fails only on SQLite errors.
[[nodiscard]] db::Result<Json> stored_order(db::Db& db, std::string_view scope);

// The normalised form of any JSON value (an empty object for a non-object). Touches no table.
[[nodiscard]] Json normalize(const Json& document);

// Normalises `document`, stores it, records the outbox entry and wakes the push loop; returns what is now
// stored. A failure to record the outbox entry is returned, with the document stored.
[[nodiscard]] db::Result<Json> save_order(db::Db& db, std::string_view scope, const Json& document);

// Moves the (kind, id) element to the end of the list of `category` ("root" when absent or empty), taking
// it out of every other list; the element carries "t": 1. Writes one row whatever the document's length, so
// concurrent callers do not lose each other's element. Never fails its caller: a failure is logged as
// `nav_order_place_last_failed`.
void place_last(db::Db& db, std::string_view scope, std::string_view id, std::optional<std::string_view> category,
                std::string_view kind);

}  // namespace quorvia::categories
