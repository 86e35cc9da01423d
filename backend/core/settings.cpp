#include "backend/core/settings.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>

#include "backend/common/json.hpp"
#include "backend/common/try.hpp"
#include "backend/store/memo.hpp"
#include "backend/store/outbox.hpp"

namespace quorvia::settings {
namespace {

constexpr std::string_view kRowId = "default";
constexpr int kSqliteMisuse = 21;

constexpr std::array<std::string_view, 4> kSharedKeys = {"telemetry_enabled", "recording_enabled", "language",
                                                         "update_check_enabled"};
constexpr std::array<std::string_view, 6> kLanguages = {"en", "fr", "ja", "zh-CN", "zh-TW", ""};

// SQLite's JSON path names a key between double quotes with no escapes, and matches it against the key's
// text as stored (escapes included), so these characters cannot be addressed exactly.
bool nameable(std::string_view key) {
  for (unsigned char c : key) {
    if (c == '"' || c == '\\' || c < 0x20) return false;
  }
  return true;
}

bool is_install_id(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

Json defaults() {
  Json d = Json::object();
  d["show_feedback_nav"] = false;
  d["show_evaluation_nav"] = false;
  d["auth_choice"] = "";
  d["auth_connection"] = "";
  d["welcome_seen"] = false;
  d["telemetry_enabled"] = true;
  d["install_id"] = "";
  d["language"] = "";
  d["update_check_enabled"] = true;
  d["onboarding_completed"] = false;
  d["recording_enabled"] = false;
  d["mcp_relay_enabled"] = false;
  d["mcp_local_enabled"] = false;
  d["mcp_local_auth"] = true;
  d["mcp_local_port"] = 8790;
  d["mcp_local_forward"] = "";
  return d;
}

namespace {

// `defaults`, made once.
const Json& default_document() {
  static const Json document = defaults();
  return document;
}

// Reads and parses the row, and keeps the document with the connection. Under the connection's lock.
db::Result<std::shared_ptr<const Json>> read_row(db::Conn& conn) {
  // Taken before the read, so that a commit landing during it is not taken as seen.
  const db::Seen before = db::seen(conn);
  auto text = QV_TRY(conn.scalar_text("SELECT CONFIG FROM config_SYSTEM_SETTINGS WHERE SETTINGS_ID = ?", kRowId));
  std::optional<Json> document = text ? json::parse(*text, json::kStoredText) : std::nullopt;
  auto kept = std::make_shared<const Json>(document && document->is_object() ? std::move(*document) : Json::object());
  if (db::Memo* memo = db::memo_of(conn)) {
    memo->seen = db::seen_after_read(before, conn);
    memo->value = kept;
  }
  return kept;
}

// The stored document: the one kept with the connection while no connection has committed to the file
// since it was read, else the row read again.
db::Result<std::shared_ptr<const Json>> kept_document(db::Db& db) {
  return db.with([](db::Conn& conn) -> db::Result<std::shared_ptr<const Json>> {
    db::Memo* memo = db::memo_of(conn);
    if (memo != nullptr && memo->value) {
      if (db::unchanged_since(conn, memo->seen)) return memo->value;
      // Some connection committed (to this row or another), or the WAL index could not tell: a read brings
      // the connection up to date with what other connections committed, so that the version below counts
      // their commits too.
      const db::Seen before = db::seen(conn);
      QV_TRY(conn.scalar_int("PRAGMA data_version"));
      if (memo->seen.version == db::data_version(conn)) {
        memo->seen = db::seen_after_read(before, conn);
        return memo->value;
      }
    }
    return read_row(conn);
  });
}

}  // namespace

db::Result<Json> stored(db::Db& db) { return *QV_TRY(kept_document(db)); }

db::Result<std::shared_ptr<const Json>> kept(db::Db& db) { return kept_document(db); }

db::Result<Json> get(db::Db& db) {
  Json document = default_document();
  const auto saved = QV_TRY(kept_document(db));
  for (auto it = saved->begin(); it != saved->end(); ++it) document[it.key()] = it.value();
  return document;
}

db::Result<Json> value(db::Db& db, std::string_view key) {
  const auto saved = QV_TRY(kept_document(db));
  if (const Json* set = json::find(*saved, key)) return *set;
  if (const Json* given = json::find(default_document(), key)) return *given;
  return Json();
}

Json public_view(const Json& document) {
  Json view = defaults();
  for (auto it = view.begin(); it != view.end(); ++it) {
    if (const Json* set = json::find(document, it.key())) it.value() = *set;
  }
  const Json& language = view["language"];
  const bool known = language.is_string() && std::find(kLanguages.begin(), kLanguages.end(),
                                                       language.get_ref<const std::string&>()) != kLanguages.end();
  if (!known) view["language"] = "";
  return view;
}

namespace {

// The text of the last object shown; held weakly, so that the object stays the key only while it lives.
struct ShownText {
  std::mutex mutex;
  std::weak_ptr<const Json> stored;
  std::string text;
};

ShownText& shown_text() {
  static ShownText shown;
  return shown;
}

bool same_object(const std::weak_ptr<const Json>& a, const std::shared_ptr<const Json>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

std::string public_text(const std::shared_ptr<const Json>& stored) {
  auto& shown = shown_text();
  {
    std::lock_guard lock(shown.mutex);
    if (same_object(shown.stored, stored)) return shown.text;
  }
  std::string text = json::dump(public_view(*stored));
  std::lock_guard lock(shown.mutex);
  shown.stored = stored;
  shown.text = text;
  return text;
}

db::Result<void> write(db::Db& db, const Json& changes) {
  if (!changes.is_object()) return std::unexpected(db::DbError{kSqliteMisuse, "settings changes are not an object"});
  if (changes.empty()) return {};
  std::string sql =
      "INSERT INTO config_SYSTEM_SETTINGS (SETTINGS_ID, CONFIG, UPDATED_AT) VALUES (?, ?, CURRENT_TIMESTAMP) "
      "ON CONFLICT(SETTINGS_ID) DO UPDATE SET CONFIG = json_set(CASE WHEN json_valid(CONFIG) THEN CASE WHEN "
      "json_type(CONFIG) = 'object' THEN CONFIG ELSE '{}' END ELSE '{}' END";
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    if (!nameable(it.key())) {
      return std::unexpected(db::DbError{kSqliteMisuse, "settings key cannot be stored: " + json::dump(it.key())});
    }
    // The path is a parameter, so no key ever becomes SQL text.
    sql += ", ?, json(?)";
  }
  sql += "), UPDATED_AT = CURRENT_TIMESTAMP";

  return db.with([&](db::Conn& conn) -> db::Result<void> {
    auto stmt = QV_TRY(conn.prepare(sql));
    int index = 0;
    stmt.bind(++index, kRowId);
    stmt.bind(++index, json::dump(changes));
    for (const auto& [key, value] : changes.items()) {
      stmt.bind(++index, "$.\"" + key + "\"");
      stmt.bind(++index, json::dump(value));
    }
    QV_TRY_VOID(stmt.run());
    // The kept document follows the write; when it cannot be read back, the next read tries again.
    if (!read_row(conn)) {
      if (db::Memo* memo = db::memo_of(conn)) *memo = {};
    }
    return {};
  });
}

db::Result<Json> update(db::Db& db, const Json& changes) {
  QV_TRY_VOID(write(db, changes));
  const bool shared = std::any_of(kSharedKeys.begin(), kSharedKeys.end(),
                                  [&](std::string_view key) { return json::find(changes, key) != nullptr; });
  // Marking also wakes the outbox push loop, once.
  if (shared) QV_TRY_VOID(outbox::mark_entry(db, "settings", "shared"));
  return get(db);
}

db::Result<void> set_field(db::Db& db, std::string_view key, const Json& value) {
  Json changes = Json::object();
  changes[std::string(key)] = value;
  return write(db, changes);
}

db::Result<std::shared_ptr<const Json>> ensure_install_id(db::Db& db) {
  auto document = QV_TRY(kept_document(db));
  const Json* id = json::find(*document, "install_id");
  if (id != nullptr && is_install_id(*id)) return document;
  QV_TRY_VOID(set_field(db, "install_id", db::new_id()));
  return kept_document(db);
}

std::string language(db::Db& db) {
  auto document = stored(db);
  if (!document) return "";
  return json::string_at(*document, "language").value_or("");
}

}  // namespace quorvia::settings
