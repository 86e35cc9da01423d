#pragma once
// The system settings document: one JSON object in the row 'default' of config_SYSTEM_SETTINGS. Only the
// keys ever written are stored; readers lay the stored keys over the defaults. Other modules keep records
// of their own here (`account`, `agent_upload`, `cloud_items_seen`); they are stored like any key and
// never shown to the page. The parsed document is kept with the connection: a write through this module
// replaces it, and any other change to the database (another module's SQL, a wipe, another connection's
// commit) makes the next read parse the row anew. Each read and each write is one statement under the
// database lock, so writers of different keys never undo each other.
#include <memory>
#include <string>
#include <string_view>

#include "backend/common/json_fwd.hpp"
#include "backend/store/db.hpp"

namespace quorvia::settings {

// The sixteen options with their defaults, in the order every answer lists them.
[[nodiscard]] Json defaults();

// The stored object alone. No row, text that is not JSON, or JSON that is not an object read as {}; only
// a failing query is an error.
[[nodiscard]] db::Result<Json> stored(db::Db& db);

// The defaults with the stored keys laid over them: a default key keeps its place with the stored value
// (whatever its type), other stored keys follow in stored order.
[[nodiscard]] db::Result<Json> get(db::Db& db);

// The stored object as kept with the connection, shared rather than copied (see `stored`). Fails as `stored`.
[[nodiscard]] db::Result<std::shared_ptr<const Json>> kept(db::Db& db);

// The member `key` of `get`, copied alone: the stored value, else the default, else null. Fails as `get`.
[[nodiscard]] db::Result<Json> value(db::Db& db, std::string_view key);

// The view the page gets: exactly the sixteen default keys, in order, each from `document` when present;
// `language` only when it is one of "en", "fr", "ja", "zh-CN", "zh-TW", "" (else "").
[[nodiscard]] Json public_view(const Json& document);

// `public_view` of a stored object as `kept` answers it, as compact JSON text. The text is made once for
// each kept object and used again while that object is the one kept. Any thread may call it.
[[nodiscard]] std::string public_text(const std::shared_ptr<const Json>& stored);

// Stores each member of `changes` (an object) inside the stored document, leaving every other stored key
// as it is; a stored text that is not an object is replaced by one. Creates the row with exactly
// `changes` when there is none. An empty `changes` runs nothing. Keys travel as bound parameters; a key
// that a JSON path cannot name exactly (one holding '"', '\' or a control character) is refused with
// SQLITE_MISUSE and nothing is written, as is a `changes` that is not an object.
[[nodiscard]] db::Result<void> write(db::Db& db, const Json& changes);

// For the page's settings route: `write`, then, when any of the shared keys `telemetry_enabled`,
// `recording_enabled`, `language` or `update_check_enabled` is among `changes` (changed or not), marks the
// cloud outbox row ("settings", "shared") and wakes the push loop; answers `get`. The write's error comes
// before any mark; when only the mark fails, the written keys stay written.
[[nodiscard]] db::Result<Json> update(db::Db& db, const Json& changes);

// `write` of the one key.
[[nodiscard]] db::Result<void> set_field(db::Db& db, std::string_view key, const Json& value);

// Keeps a stored `install_id` of exactly 32 lowercase hexadecimal digits; otherwise (missing, another
// type, upper case, hyphenated, not a UUID) stores a new random UUID v4 in that form. Answers the stored
// object as `kept` does, with that install id in it.
[[nodiscard]] db::Result<std::shared_ptr<const Json>> ensure_install_id(db::Db& db);

// The stored `language` when it is a string; "" when missing, of another type, or unreadable. Never fails.
[[nodiscard]] std::string language(db::Db& db);

}  // namespace quorvia::settings
