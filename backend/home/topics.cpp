#include "backend/home/topics.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <vector>

#include "backend/common/json.hpp"
#include "backend/common/json_splice.hpp"
#include "backend/common/text.hpp"
#include "backend/common/try.hpp"
#include "backend/store/outbox.hpp"

namespace quorvia::topics {
namespace {

constexpr std::string_view kTopicsTable = "topics";
constexpr std::string_view kConversationsTable = "conversations";
constexpr std::string_view kColumns = "SELECT ID, NAME, POSITION, CREATED_AT FROM config_TOPICS";

db::DbError unreadable(std::string_view column) {
  return db::DbError{SQLITE_MISMATCH, fmt::format("unreadable topic row (column {})", column)};
}

db::Result<std::optional<Json>> get_in(db::Conn& conn, std::string_view id) {
  auto stmt = QV_TRY(conn.prepare(std::string(kColumns) + " WHERE ID = ?"));
  stmt.bind(1, id);
  if (!QV_TRY(stmt.step())) return std::optional<Json>();
  return std::optional<Json>(QV_TRY(topic_row(stmt)));
}

TopicError storage(db::DbError error) { return TopicError{TopicErrorCode::storage, {}, std::move(error)}; }

}  // namespace

std::expected<std::string, std::string> check_name(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  if (trimmed.empty()) return std::unexpected(std::string(kNoNameText));
  if (trimmed.find_first_of("\r\n") != std::string_view::npos) return std::unexpected(std::string(kOneLineText));
  if (text::char_count(trimmed) > kMaxNameChars) return std::unexpected(std::string(kTooLongText));
  return std::string(trimmed);
}

std::expected<Json, TopicError> create(db::Db& db, std::string_view name) {
  auto checked = check_name(name);
  if (!checked) return std::unexpected(TopicError{TopicErrorCode::invalid, std::move(checked).error(), {}});
  const std::string id = db::new_id();
  // The name check, the insert, its outbox mark and the read-back share one lock hold, so the answer is
  // always the row as written and two creations of one name cannot both pass.
  auto made = db.with([&](db::Conn& conn) -> std::expected<Json, TopicError> {
    auto taken = conn.scalar_int("SELECT COUNT(*) FROM config_TOPICS WHERE NAME = ? COLLATE NOCASE", *checked);
    if (!taken) return std::unexpected(storage(std::move(taken).error()));
    if (taken->value_or(0) > 0) return std::unexpected(TopicError{TopicErrorCode::taken, *checked, {}});
    auto inserted = conn.run(
        "INSERT INTO config_TOPICS (ID, NAME, POSITION, CREATED_AT) VALUES "
        "(?, ?, (SELECT COALESCE(MAX(POSITION), -1) + 1 FROM config_TOPICS), CURRENT_TIMESTAMP)",
        id, *checked);
    if (!inserted) return std::unexpected(storage(std::move(inserted).error()));
    if (auto marked = outbox::mark_entry_in(conn, kTopicsTable, id); !marked) {
      return std::unexpected(storage(std::move(marked).error()));
    }
    auto row = get_in(conn, id);
    if (!row) return std::unexpected(storage(std::move(row).error()));
    if (!*row) return std::unexpected(storage(unreadable("ID")));
    return std::move(**row);
  });
  if (made || made.error().code == TopicErrorCode::storage) outbox::kick().notify();
  return made;
}

db::Result<Json> topic_row(const db::Stmt& row) {
  if (row.type(0) != db::ColumnType::text) return std::unexpected(unreadable("ID"));
  if (row.type(1) != db::ColumnType::text) return std::unexpected(unreadable("NAME"));
  if (row.type(2) != db::ColumnType::integer) return std::unexpected(unreadable("POSITION"));
  Json topic = Json::object();
  topic["id"] = row.text_or_empty(0);
  topic["name"] = row.text_or_empty(1);
  topic["position"] = row.int64(2);
  const auto created = db::iso(row.text(3));
  topic["created_at"] = created ? Json(*created) : Json(nullptr);
  return topic;
}

db::Result<std::optional<Json>> get(db::Db& db, std::string_view id) {
  return db.with([&](db::Conn& conn) { return get_in(conn, id); });
}

db::Result<Json> list(db::Db& db) {
  return db.with([&](db::Conn& conn) -> db::Result<Json> {
    auto stmt = QV_TRY(conn.prepare(std::string(kColumns) + " ORDER BY POSITION, CREATED_AT, ID"));
    Json all = Json::array();
    while (QV_TRY(stmt.step())) all.push_back(QV_TRY(topic_row(stmt)));
    return all;
  });
}

db::Result<bool> remove(db::Db& db, std::string_view id) {
  // The conversation goes only with its topic: an id that names no topic ("chat", a direct conversation)
  // must not lose what is kept under it.
  auto removed = db.with([&](db::Conn& conn) -> db::Result<bool> {
    QV_TRY_VOID(conn.run("DELETE FROM config_TOPICS WHERE ID = ?", id));
    if (conn.changes() == 0) return false;
    QV_TRY_VOID(conn.run("DELETE FROM user_data_CONVERSATIONS WHERE CONVERSATION_KEY = ?", id));
    QV_TRY_VOID(outbox::mark_entry_in(conn, kConversationsTable, id));
    QV_TRY_VOID(outbox::mark_entry_in(conn, kTopicsTable, id));
    return true;
  });
  if (removed && *removed) outbox::kick().notify();
  return removed;
}

db::Result<bool> exists(db::Db& db, std::string_view key, bool (*agent_name)(std::string_view)) {
  if (key == "chat") return true;
  if (key.starts_with("dm:") && agent_name(key.substr(3))) return true;
  return QV_TRY(get(db, key)).has_value();
}

namespace {

struct StoredConversation {
  std::optional<std::string> messages;
  std::optional<std::string> updated_at;
};

db::Result<std::optional<StoredConversation>> read_conversation(db::Db& db, std::string_view key) {
  return db.with([&](db::Conn& conn) -> db::Result<std::optional<StoredConversation>> {
    auto stmt =
        QV_TRY(conn.prepare("SELECT MESSAGES, UPDATED_AT FROM user_data_CONVERSATIONS WHERE CONVERSATION_KEY = ?"));
    stmt.bind(1, key);
    if (!QV_TRY(stmt.step())) return std::optional<StoredConversation>();
    return std::optional<StoredConversation>(StoredConversation{stmt.text(0), stmt.text(1)});
  });
}

// Walks JSON text without keeping its values, refusing what `json::read` refuses: bad syntax and nesting
// deeper than `json::kMaxDepth`.
class Checker {
 public:
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool key(Json::string_t&) { return true; }
  bool start_object(std::size_t) { return ++depth_ <= json::kMaxDepth; }
  bool end_object() { return --depth_, true; }
  bool start_array(std::size_t) { return ++depth_ <= json::kMaxDepth; }
  bool end_array() { return --depth_, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  std::size_t depth_ = 0;
};

// Whether `text` is a JSON array that `json::read` would accept.
bool is_json_array(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '[') return false;
  Checker checker;
  return Json::sax_parse(text, &checker, nlohmann::detail::input_format_t::json, /*strict=*/true);
}

}  // namespace

db::Result<Json> conversation(db::Db& db, std::string_view key) {
  auto stored = QV_TRY(read_conversation(db, key));
  // Parsing happens outside the lock: a conversation may be megabytes long.
  Json out = Json::object();
  out["messages"] = Json::array();
  out["updated_at"] = nullptr;
  if (!stored) return out;
  if (stored->messages) {
    if (auto parsed = json::parse(*stored->messages); parsed && parsed->is_array()) {
      out["messages"] = std::move(*parsed);
    }
  }
  if (auto at = db::iso(stored->updated_at)) out["updated_at"] = *at;
  return out;
}

db::Result<std::string> conversation_text(db::Db& db, std::string_view key) {
  auto stored = QV_TRY(read_conversation(db, key));
  Json shell = Json::object();
  shell["messages"] = Json::array();
  shell["updated_at"] = nullptr;
  if (stored) {
    if (auto at = db::iso(stored->updated_at)) shell["updated_at"] = *at;
  }
  // Checked outside the lock, as `conversation` parses.
  if (!stored || !stored->messages || !is_json_array(*stored->messages)) return json::dump(shell);
  const json::Splice splices[] = {{"/messages", *stored->messages}};
  return json::dump_spliced(shell, splices);
}

std::span<const Json> fit(std::span<const Json> messages, std::size_t limit) {
  // The compact text of messages[start..] is "[" + the messages joined by "," + "]", so its length is
  // 2 + the sum of the messages' lengths + one comma fewer than there are messages. Each message is
  // written once; every cut then costs a subtraction.
  const std::size_t n = messages.size();
  std::vector<std::size_t> sizes(n);
  std::size_t total = 2;
  for (std::size_t i = 0; i < n; ++i) {
    sizes[i] = json::dump(messages[i]).size();
    total += sizes[i] + (i > 0 ? 1 : 0);
  }
  std::size_t start = 0;
  std::size_t next = 1;  // where to look for the next user message
  while (total > limit) {
    while (next < n) {
      const Json& message = messages[next];
      const Json* role = message.is_object() ? json::find(message, "role") : nullptr;
      if (role != nullptr && role->is_string() && role->get_ref<const std::string&>() == "user") break;
      ++next;
    }
    if (next >= n) break;
    for (; start < next; ++start) total -= sizes[start] + 1;  // the message and the comma after it
    ++next;
  }
  return messages.subspan(start);
}

db::Result<Json> save(db::Db& db, std::string_view key, const Json& messages) {
  static const Json::array_t kNone;
  const Json::array_t& given = messages.is_array() ? messages.get_ref<const Json::array_t&>() : kNone;
  const std::span<const Json> kept = fit(given, kMaxConversationBytes);
  std::string text = "[";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) text += ',';
    text += json::dump(kept[i]);
  }
  text += ']';
  auto written = db.with([&](db::Conn& conn) -> db::Result<void> {
    if (kept.empty()) {
      QV_TRY_VOID(conn.run("DELETE FROM user_data_CONVERSATIONS WHERE CONVERSATION_KEY = ?", key));
    } else {
      QV_TRY_VOID(
          conn.run("INSERT INTO user_data_CONVERSATIONS (CONVERSATION_KEY, MESSAGES, UPDATED_AT) "
                   "VALUES (?, ?, CURRENT_TIMESTAMP) ON CONFLICT(CONVERSATION_KEY) DO UPDATE SET "
                   "MESSAGES = excluded.MESSAGES, UPDATED_AT = excluded.UPDATED_AT",
                   key, text));
    }
    return outbox::mark_entry_in(conn, kConversationsTable, key);
  });
  QV_TRY_VOID(written);
  outbox::kick().notify();
  Json answer = Json::object();
  answer["kept"] = kept.size();
  answer["dropped"] = given.size() - kept.size();
  return answer;
}

}  // namespace quorvia::topics
