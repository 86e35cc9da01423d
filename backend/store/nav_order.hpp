#pragma once
// Sidebar order documents as stored. Each tree ("scope") has one JSON document in config_NAV_ORDER, the
// row the cloud mirror sends and replaces, and the elements placed last in it since it was last written
// whole, one row each in config_NAV_ORDER_PLACED, so that placing one element costs one row however long
// the order is.
//
// Whoever reads a document or replaces it settles it first: the placed elements are folded into the
// document row, in the order placed, and their rows removed. The row then holds exactly what writing the
// whole normalised document at every placement would have left, its UPDATED_AT the time of the last one.
//
// A normalised document is an object whose keys name lists ("root" for the top level, else a category
// id), in the order they first appeared. Each list is a non-empty array of elements {"k", "id"[, "t"]}:
// "k" is "c" (category) or "i" (item), "id" a non-empty text, "t" present only as 1. A (kind, id) pair
// occurs at most once per list.
//
// Every function works on a connection the caller holds inside `Db::with`; none touches the outbox.
#include <string_view>

#include "backend/common/json_fwd.hpp"
#include "backend/store/db.hpp"

namespace quorvia::nav_order {

// The normalised form of any JSON value (an empty object for a non-object). Touches no table.
[[nodiscard]] Json normalize(const Json& document);

// Folds the scope's placed elements into its document row; does nothing when none wait. A failure
// leaves both tables as they were.
[[nodiscard]] db::Result<void> settle_in(db::Conn& conn, std::string_view scope);

// The scope's settled document as it is stored (not normalised); an empty object when there is none or
// it is not a JSON object.
[[nodiscard]] db::Result<Json> document_in(db::Conn& conn, std::string_view scope);

// Stores `text` as the scope's whole document, stamped now, in place of its row and of any placed elements.
[[nodiscard]] db::Result<void> replace_in(db::Conn& conn, std::string_view scope, std::string_view text);

// Records that the (kind, id) element moves to the end of the list `list_key`, leaving every other list,
// and carries "t": 1. An element that is no normalised element ("k" not "c" or "i", or an empty id) is
// placed nowhere, though settling still normalises the document. One row, whatever the document holds.
[[nodiscard]] db::Result<void> place_last_in(db::Conn& conn, std::string_view scope, std::string_view list_key,
                                             std::string_view kind, std::string_view id);

}  // namespace quorvia::nav_order
