#include "backend/home/topics.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

#include "backend/common/json.hpp"
#include "backend/common/json_splice.hpp"
#include "backend/common/log.hpp"
#include "backend/common/text.hpp"
#include "backend/common/try.hpp"
#include "backend/store/outbox.hpp"

namespace quorvia::topics {
namespace {

constexpr std::string_view kModule = "quorvia::topics";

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
    auto stmt = QV_TRY(conn.prepare(
        "SELECT ID, NAME, POSITION, CREATED_AT, rowid FROM config_TOPICS ORDER BY POSITION, CREATED_AT, ID"));
    Json all = Json::array();
    while (QV_TRY(stmt.step())) {
      // A row that does not read (another program wrote it) is left out, so the others stay listed.
      auto topic = topic_row(stmt);
      if (!topic) {
        log::event(log::Level::warn, kModule, "topic_row_skipped",
                   {{"rowid", stmt.int64(4)}, {"error", topic.error().message}});
        continue;
      }
      all.push_back(std::move(*topic));
    }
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

// Where the last elements of an array's text start, in a ring of `keep` places, and how many elements it has:
// memory stays bounded by `keep` however many elements the text holds.
class ElementStarts {
 public:
  explicit ElementStarts(std::size_t keep) : ring_(keep) {}

  void add(std::size_t at) {
    if (!ring_.empty()) ring_[count_ % ring_.size()] = at;
    ++count_;
  }
  [[nodiscard]] std::size_t count() const { return count_; }
  // The starts of the elements kept, in order.
  [[nodiscard]] std::vector<std::size_t> kept() const {
    const std::size_t n = std::min(count_, ring_.size());
    std::vector<std::size_t> out;
    out.reserve(n);
    for (std::size_t i = count_ - n; i < count_; ++i) out.push_back(ring_[i % ring_.size()]);
    return out;
  }

 private:
  std::vector<std::size_t> ring_;
  std::size_t count_ = 0;
};

// A check of JSON text that keeps none of its values, accepting what `json::read` accepts: the grammar,
// UTF-8 text, escapes whose surrogates pair up, finite numbers, and nesting at most `json::kMaxDepth`
// deep. One pass, with a flag per level of nesting for memory.
class Checker {
 public:
  // With `starts`, the start of each element of the outer array is recorded there.
  explicit Checker(std::string_view text, ElementStarts* starts = nullptr) : s_(text), starts_(starts) {}

  // Whether the whole text is one JSON array.
  bool array() {
    blanks();
    if (!at('[')) return false;
    if (!value()) return false;
    blanks();
    return i_ == s_.size() && text::valid_utf8(s_);
  }

 private:
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  void blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // A value and, for arrays and objects, all they hold: their levels are kept in `in_object_`.
  bool value() {
    std::size_t depth = 0;
    while (true) {
      blanks();
      if (depth == 1 && starts_ != nullptr) starts_->add(i_);
      if (at('[') || at('{')) {
        if (depth == json::kMaxDepth) return false;
        in_object_[depth++] = s_[i_++] == '{';
        blanks();
        if (at(in_object_[depth - 1] ? '}' : ']')) {
          ++i_;
          --depth;
        } else {
          if (in_object_[depth - 1] && !key()) return false;
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // After a value: a comma and the next member, or the end of its container (and maybe of theirs).
      while (true) {
        if (depth == 0) return true;
        blanks();
        if (at(',')) {
          ++i_;
          if (in_object_[depth - 1] && !key()) return false;
          break;
        }
        if (!at(in_object_[depth - 1] ? '}' : ']')) return false;
        ++i_;
        --depth;
      }
    }
  }

  bool key() {
    blanks();
    if (!at('"') || !string()) return false;
    blanks();
    if (!at(':')) return false;
    ++i_;
    return true;
  }

  bool scalar() {
    if (at('"')) return string();
    if (at('-') || (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')) return number();
    for (std::string_view word : {"true", "false", "null"}) {
      if (s_.substr(i_, word.size()) == word) {
        i_ += word.size();
        return true;
      }
    }
    return false;
  }

  bool hex4(std::uint32_t& unit) {
    if (s_.size() - i_ < 4) return false;
    unit = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return false;
      unit = unit * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  bool string() {
    ++i_;  // the opening quote
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (i_ == s_.size()) return false;
      const char e = s_[i_++];
      if (e != 'u') {
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return false;
        continue;
      }
      std::uint32_t unit = 0;
      if (!hex4(unit)) return false;
      if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate alone
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        std::uint32_t low = 0;
        if (s_.substr(i_, 2) != "\\u") return false;
        i_ += 2;
        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      }
    }
    return false;
  }

  bool number() {
    const std::size_t start = i_;
    const auto digits = [&] {
      const std::size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - from;
    };
    if (at('-')) ++i_;
    if (at('0')) {
      ++i_;
    } else if (digits() == 0) {
      return false;
    }
    bool plain = true;
    if (at('.')) {
      ++i_;
      if (digits() == 0) return false;
      plain = false;
    }
    if (at('e') || at('E')) {
      ++i_;
      if (at('+') || at('-')) ++i_;
      if (digits() == 0) return false;
      plain = false;
    }
    // An integer of up to 18 digits fits; any other number is read as the reader reads it, which refuses
    // one that overflows a double.
    return (plain && i_ - start <= 18) || json::parse(s_.substr(start, i_ - start)).has_value();
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::array<bool, json::kMaxDepth> in_object_{};
  ElementStarts* starts_;
};

// Whether `text` is a JSON array that `json::read` would accept.
bool is_json_array(std::string_view text, ElementStarts* starts = nullptr) { return Checker(text, starts).array(); }

// The stored list's text past a byte order mark, which the reader passes over.
std::string_view list_text(std::string_view stored) {
  if (stored.starts_with("\xEF\xBB\xBF")) stored.remove_prefix(3);
  return stored;
}

// A conversation's answer without its messages: an empty list, and the stored update time when there is one.
Json answer_shell(const std::optional<StoredConversation>& stored) {
  Json out = Json::object();
  out["messages"] = Json::array();
  out["updated_at"] = nullptr;
  if (stored) {
    if (auto at = db::iso(stored->updated_at)) out["updated_at"] = *at;
  }
  return out;
}

// What a tail read needs of a stored list: its element count (-1 for text the reader refuses), where the
// list's text starts (past a byte order mark) and where its last elements start, at most
// `kMaxTailMessages` of them, as byte offsets in the stored text.
struct TailFacts {
  std::int64_t total = -1;
  std::size_t begin = 0;
  std::vector<std::size_t> starts;
};

TailFacts facts_of(std::string_view stored) {
  TailFacts facts;
  const std::string_view list = list_text(stored);
  facts.begin = stored.size() - list.size();
  ElementStarts starts(kMaxTailMessages);
  if (!is_json_array(list, &starts)) return facts;
  facts.total = static_cast<std::int64_t>(starts.count());
  facts.starts = starts.kept();
  for (std::size_t& at : facts.starts) at += facts.begin;
  return facts;
}

// The facts as kept in user_data_CONVERSATION_TAILS.STARTS: the list's start, then the elements'.
std::string starts_text(const TailFacts& facts) {
  std::string out = std::to_string(facts.begin);
  for (const std::size_t at : facts.starts) fmt::format_to(std::back_inserter(out), ",{}", at);
  return out;
}

// The kept facts of stored text of `size` bytes, or nothing when they do not fit it: offsets that do not
// rise, fall outside the text, or are more or fewer than `total` calls for.
std::optional<TailFacts> parse_facts(std::int64_t total, std::string_view text, std::size_t size) {
  TailFacts facts;
  facts.total = total;
  if (total < 0) return total == -1 ? std::optional(facts) : std::nullopt;
  const std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(total), kMaxTailMessages) + 1;
  std::vector<std::size_t> all;
  const char* next = text.data();
  const char* const end = text.data() + text.size();
  while (true) {
    std::size_t at = 0;
    const auto [past, error] = std::from_chars(next, end, at);
    if (error != std::errc() || at >= size || (!all.empty() && at <= all.back()) || all.size() == want) {
      return std::nullopt;
    }
    all.push_back(at);
    if (past == end) break;
    if (*past != ',') return std::nullopt;
    next = past + 1;
  }
  if (all.size() != want) return std::nullopt;
  facts.begin = all.front();
  facts.starts.assign(all.begin() + 1, all.end());
  return facts;
}

// Where the answer's list text starts in the stored text, and whether it is cut there (then the answer puts
// an opening bracket before it): the list whole when it has no more than `wanted` elements, else from the
// start of the first of its last `wanted`. To the text's end, either way: the closing bracket is the last
// element's.
struct TailCut {
  std::size_t from;
  bool cut;
};
TailCut tail_cut(const TailFacts& facts, std::size_t wanted) {
  if (facts.total <= static_cast<std::int64_t>(wanted)) return {facts.begin, false};
  return {facts.starts[facts.starts.size() - wanted], true};
}

// What one lock hold finds for a tail read: the row's update time, and either its facts and the text from
// the tail's start, or (facts not yet kept) the whole text and the stamp to keep them under.
struct TailRead {
  std::optional<StoredConversation> stored;
  std::optional<TailFacts> facts;
  std::optional<std::string> text;
  std::optional<std::int64_t> stamp;
};

// The kept facts of the row and the stored text's bytes from the tail's start to its end, read through
// SQLite's incremental blob reader, which reads only the pages that hold them. Nothing when the row's value
// is not text (or a blob) or the facts do not fit it.
db::Result<std::optional<std::pair<TailFacts, std::string>>> kept_tail(db::Conn& conn, std::int64_t rowid,
                                                                       std::int64_t total, std::string_view starts,
                                                                       std::size_t wanted) {
  using Answer = std::optional<std::pair<TailFacts, std::string>>;
  sqlite3_blob* blob = nullptr;
  const int opened = sqlite3_blob_open(conn.handle(), "main", "user_data_CONVERSATIONS", "MESSAGES", rowid, 0, &blob);
  if (opened != SQLITE_OK) {
    auto error = conn.last_error();
    sqlite3_blob_close(blob);
    if (opened == SQLITE_ERROR) return Answer();  // a value of another type
    return std::unexpected(std::move(error));
  }
  auto facts = parse_facts(total, starts, static_cast<std::size_t>(sqlite3_blob_bytes(blob)));
  if (!facts) {
    sqlite3_blob_close(blob);
    return Answer();
  }
  const std::size_t from = tail_cut(*facts, wanted).from;
  std::string bytes(static_cast<std::size_t>(sqlite3_blob_bytes(blob)) - from, '\0');
  const int rc = sqlite3_blob_read(blob, bytes.data(), static_cast<int>(bytes.size()), static_cast<int>(from));
  auto error = conn.last_error();
  sqlite3_blob_close(blob);
  if (rc != SQLITE_OK) return std::unexpected(std::move(error));
  return Answer(std::in_place, std::move(*facts), std::move(bytes));
}

// One lock hold of a tail read: the row's update time, and its kept facts with the tail's text, or
// without them the whole text and the stamp to keep them under. With the facts kept, nothing stored after
// the tail's start in the row is read.
db::Result<TailRead> read_tail(db::Conn& conn, std::string_view key, std::size_t wanted) {
  TailRead read;
  std::int64_t rowid = 0;
  std::optional<std::int64_t> total;
  std::string starts;
  {
    auto stmt = QV_TRY(
        conn.prepare("SELECT c.rowid, t.STAMP, t.UPDATED_AT, t.TOTAL, t.STARTS FROM user_data_CONVERSATIONS c "
                     "LEFT JOIN user_data_CONVERSATION_TAILS t USING (CONVERSATION_KEY) WHERE c.CONVERSATION_KEY = ?"));
    stmt.bind(1, key);
    if (!QV_TRY(stmt.step())) return read;
    rowid = stmt.int64(0);
    if (!stmt.is_null(1)) read.stamp = stmt.int64(1);
    read.stored = StoredConversation{std::nullopt, stmt.text(2)};
    if (!stmt.is_null(3)) total = stmt.int64(3);
    starts = stmt.text_or_empty(4);
  }
  if (total == -1) {
    read.facts = TailFacts{};
    return read;
  }
  if (total) {
    if (auto kept = QV_TRY(kept_tail(conn, rowid, *total, starts, wanted))) {
      read.facts = std::move(kept->first);
      read.text = std::move(kept->second);
      return read;
    }
  }
  auto stmt = QV_TRY(conn.prepare("SELECT MESSAGES, UPDATED_AT FROM user_data_CONVERSATIONS WHERE rowid = ?"));
  stmt.bind(1, rowid);
  if (!QV_TRY(stmt.step())) return TailRead{};
  read.text = stmt.text(0);
  read.stored->updated_at = stmt.text(1);
  return read;
}

// Keeps the facts of the conversation under `key` when its row is unchanged since the read that found
// `stamp`; without a stamp (no facts row: the text is older than the table), when none has appeared since.
db::Result<void> keep_facts(db::Conn& conn, std::string_view key, std::optional<std::int64_t> stamp,
                            const std::optional<std::string>& updated_at, const TailFacts& facts) {
  if (stamp) {
    return conn.run(
        "UPDATE user_data_CONVERSATION_TAILS SET TOTAL = ?, STARTS = ? WHERE CONVERSATION_KEY = ? AND STAMP = ?",
        facts.total, starts_text(facts), key, *stamp);
  }
  return conn.run(
      "INSERT OR IGNORE INTO user_data_CONVERSATION_TAILS (CONVERSATION_KEY, STAMP, UPDATED_AT, TOTAL, STARTS) "
      "VALUES (?, random(), ?, ?, ?)",
      key, updated_at, facts.total, starts_text(facts));
}

}  // namespace

db::Result<Json> conversation(db::Db& db, std::string_view key) {
  auto stored = QV_TRY(read_conversation(db, key));
  // Parsing happens outside the lock: a conversation may be megabytes long.
  Json out = answer_shell(stored);
  if (stored && stored->messages) {
    if (auto parsed = json::parse(*stored->messages, json::kStoredText); parsed && parsed->is_array()) {
      out["messages"] = std::move(*parsed);
    }
  }
  return out;
}

db::Result<std::string> conversation_text(db::Db& db, std::string_view key) {
  auto stored = QV_TRY(read_conversation(db, key));
  const Json shell = answer_shell(stored);
  if (!stored || !stored->messages) return json::dump(shell);
  // Checked outside the lock, as `conversation` parses.
  const std::string_view list = list_text(*stored->messages);
  if (!is_json_array(list)) return json::dump(shell);
  const json::Splice splices[] = {{"/messages", list}};
  return json::dump_spliced(shell, splices);
}

db::Result<std::string> conversation_tail(db::Db& db, std::string_view key, std::size_t count) {
  const std::size_t wanted = std::clamp<std::size_t>(count, 1, kMaxTailMessages);
  auto read = QV_TRY(db.with([&](db::Conn& conn) { return read_tail(conn, key, wanted); }));
  Json shell = answer_shell(read.stored);
  shell["total"] = 0;
  if (!read.stored) return json::dump(shell);
  const bool whole = !read.facts;  // the text read is the whole stored text, not the tail's
  if (whole) {
    // Worked out once, outside the lock, from the whole text, and kept unless the row changed meanwhile.
    // Failing to keep them costs only the next read this same pass, so the answer goes out regardless.
    read.facts = facts_of(read.text.value_or(""));
    (void)db.with(
        [&](db::Conn& conn) { return keep_facts(conn, key, read.stamp, read.stored->updated_at, *read.facts); });
  }
  if (read.facts->total < 0) return json::dump(shell);
  shell["total"] = read.facts->total;
  const TailCut cut = tail_cut(*read.facts, wanted);
  if (whole) read.text->erase(0, cut.from);
  const std::string list = cut.cut ? "[" + *read.text : std::move(*read.text);
  const json::Splice splices[] = {{"/messages", list}};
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
  const TailFacts facts = facts_of(text);
  auto written = db.with([&](db::Conn& conn) -> db::Result<void> {
    if (kept.empty()) {
      QV_TRY_VOID(conn.run("DELETE FROM user_data_CONVERSATIONS WHERE CONVERSATION_KEY = ?", key));
    } else {
      QV_TRY_VOID(
          conn.run("INSERT INTO user_data_CONVERSATIONS (CONVERSATION_KEY, MESSAGES, UPDATED_AT) "
                   "VALUES (?, ?, CURRENT_TIMESTAMP) ON CONFLICT(CONVERSATION_KEY) DO UPDATE SET "
                   "MESSAGES = excluded.MESSAGES, UPDATED_AT = excluded.UPDATED_AT",
                   key, text));
      // The write gave the row's facts a fresh stamp; they are known already.
      QV_TRY_VOID(conn.run("UPDATE user_data_CONVERSATION_TAILS SET TOTAL = ?, STARTS = ? WHERE CONVERSATION_KEY = ?",
                           facts.total, starts_text(facts), key));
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
