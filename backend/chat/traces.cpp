/*
 * Reads stored traces and their spans out of SQLite and shapes them as JSON. The public functions
 * build SQL with a parameter list and hand both to the shared `query`, which turns each row into
 * one object through a reader function. A reader takes columns by position from a `Row`, which
 * checks their SQLite types, and collects them in a `Builder`. Failures travel back as values of
 * `db::Result`, and a row that was not found is an empty optional inside a successful result.
 */
#include "backend/chat/traces.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cmath>
#include <memory>
#include <vector>

#include "backend/common/json.hpp"
#include "backend/common/try.hpp"

namespace quorvia::traces {
namespace {

// `summary` reads these columns by position, from TRACE_ID at 0 to CREATED_AT at 12, so adding,
// removing or moving one means renumbering there too.
constexpr std::string_view kTraceColumns =
    "TRACE_ID, REQUEST_ID, SESSION_ID, MESSAGE_ID, USER_ID, USER_NAME, USER_EMAIL, AGENT_NAME, TOOL_NAME, "
    "ENTRY_POINT, ROOT_DURATION_MS, STATUS, CREATED_AT";
// `span` reads this list by position, 0 to 9. There is no LIMIT, so a trace is answered with all
// its spans at once.
constexpr std::string_view kSpanQuery =
    "SELECT SPAN_ID, TRACE_ID, PARENT_SPAN_ID, NAME, SPAN_TYPE, START_OFFSET_MS, DURATION_MS, STATUS, ATTRIBUTES, "
    "CREATED_AT FROM user_data_AGENT_SPANS WHERE TRACE_ID = ? ORDER BY START_OFFSET_MS";

// Uses SQLite's own mismatch code, so a badly typed column reaches the caller as the same error
// type as a failed statement.
db::DbError unreadable(int column) {
  return db::DbError{SQLITE_MISMATCH, fmt::format("unreadable trace row (column {})", column)};
}

// The columns are read by position with the types the readers require; the row fails as a whole.
class Row {
 public:
  // Holds only a reference to the statement, so a Row must be read before the next step. The
  // readers copy the values out into JSON.
  explicit Row(const db::Stmt& stmt) : stmt_(stmt) {}
  [[nodiscard]] db::Result<Json> text(int column) const {
    if (stmt_.type(column) != db::ColumnType::text) return std::unexpected(unreadable(column));
    return Json(stmt_.text_or_empty(column));
  }
  [[nodiscard]] db::Result<Json> text_or_null(int column) const {
    if (stmt_.type(column) == db::ColumnType::null) return Json(nullptr);
    return text(column);
  }
  // Integers and reals both come back as a double. An infinite value becomes null, because JSON
  // has no number for it.
  [[nodiscard]] db::Result<Json> number_or_null(int column) const {
    const db::ColumnType type = stmt_.type(column);
    if (type == db::ColumnType::null) return Json(nullptr);
    if (type != db::ColumnType::integer && type != db::ColumnType::real) return std::unexpected(unreadable(column));
    const double value = stmt_.real(column);
    if (!std::isfinite(value)) return Json(nullptr);
    return Json(value);
  }
  // Refuses only a stored NULL. An infinite value still comes out as JSON null through
  // `number_or_null`.
  [[nodiscard]] db::Result<Json> number(int column) const {
    if (stmt_.type(column) == db::ColumnType::null) return std::unexpected(unreadable(column));
    return number_or_null(column);
  }
  [[nodiscard]] db::Result<Json> integer(int column) const {
    if (stmt_.type(column) != db::ColumnType::integer) return std::unexpected(unreadable(column));
    return Json(stmt_.int64(column));
  }
  [[nodiscard]] db::Result<Json> time(int column) const {
    auto value = text_or_null(column);
    if (!value || value->is_null()) return value;
    return Json(*db::iso(value->get<std::string>()));
  }
  // More lenient than the other readers: NULL, text that does not parse and JSON that is not an
  // object all give {}, so bad attributes do not cost the whole trace. Only a column of another
  // type, such as a blob, fails the row.
  [[nodiscard]] db::Result<Json> attributes(int column) const {
    const db::ColumnType type = stmt_.type(column);
    if (type == db::ColumnType::null) return Json::object();
    if (type != db::ColumnType::text) return std::unexpected(unreadable(column));
    auto parsed = json::parse(stmt_.text_or_empty(column), json::kStoredText);
    if (!parsed || !parsed->is_object()) return Json::object();
    return std::move(*parsed);
  }

 private:
  const db::Stmt& stmt_;
};

// Builds an object from (key, reader result) pairs; the first unreadable column fails it.
class Builder {
 public:
  Builder& add(std::string_view key, db::Result<Json> value) {
    // Keeps the first error only. Later calls may still add their values, but `done` then drops
    // the whole object.
    if (!error_ && !value) error_ = value.error();
    if (value) out_[std::string(key)] = std::move(*value);
    return *this;
  }
  // Moves the object out, so call it once, at the end of the chain.
  [[nodiscard]] db::Result<Json> done() {
    if (error_) return std::unexpected(*error_);
    return std::move(out_);
  }

 private:
  Json out_ = Json::object();
  std::optional<db::DbError> error_;
};

db::Result<Json> summary(const Row& row) {
  return Builder()
      .add("trace_id", row.text(0))
      .add("request_id", row.text(1))
      .add("session_id", row.text(2))
      .add("message_id", row.text(3))
      .add("user_id", row.text(4))
      .add("user_name", row.text_or_null(5))
      .add("user_email", row.text_or_null(6))
      .add("agent_name", row.text_or_null(7))
      .add("tool_name", row.text_or_null(8))
      .add("entry_point", row.text_or_null(9))
      .add("root_duration_ms", row.number_or_null(10))
      .add("status", row.text(11))
      .add("created_at", row.time(12))
      .done();
}

db::Result<Json> span(const Row& row) {
  return Builder()
      .add("span_id", row.text(0))
      .add("trace_id", row.text(1))
      .add("parent_span_id", row.text_or_null(2))
      .add("name", row.text(3))
      .add("span_type", row.text(4))
      .add("start_offset_ms", row.number(5))
      .add("duration_ms", row.number_or_null(6))
      .add("status", row.text(7))
      .add("attributes", row.attributes(8))
      .add("created_at", row.time(9))
      .done();
}

using Reader = db::Result<Json> (*)(const Row&);

// Runs one query under the lock with its parameters bound as text, and reads every row.
db::Result<std::vector<Json>> query(db::Db& db, const std::string& sql, const std::vector<std::string>& params,
                                    Reader read) {
  return db.with([&](db::Conn& conn) -> db::Result<std::vector<Json>> {
    // A failed prepare, step or read leaves the lambda at once, and the rows gathered so far are
    // dropped with it.
    auto stmt = QV_TRY(conn.prepare(sql));
    // SQLite numbers its parameters from 1, while the vector counts from 0.
    for (std::size_t i = 0; i < params.size(); ++i) stmt.bind(static_cast<int>(i + 1), params[i]);
    std::vector<Json> rows;
    while (QV_TRY(stmt.step())) rows.push_back(QV_TRY(read(Row(stmt))));
    return rows;
  });
}

db::Result<Json> count_of(const Row& row) { return row.integer(0); }

// Appends one condition and its parameter together, which keeps the n-th "?" matched to the n-th
// value. A session "s1" and an excluded user "ann" give "SESSION_ID LIKE ? AND USER_ID NOT LIKE ?"
// with "%s1%" and "%ann%". The value is bound, but `column` goes into the SQL as it stands and so
// must be a fixed name.
void add_filter(std::string& clauses, std::vector<std::string>& params, std::string_view column,
                const std::optional<std::string>& value, bool negated) {
  if (!value || value->empty()) return;
  if (!clauses.empty()) clauses += " AND ";
  clauses += fmt::format("{} {}LIKE ?", column, negated ? "NOT " : "");
  params.push_back("%" + *value + "%");
}

// Two layers of answer: an error when the query failed, an empty optional when it matched nothing.
// Of several rows only the first is kept, so the order is up to the SQL passed in.
db::Result<std::optional<Json>> first_summary(db::Db& db, const std::string& sql, const std::string& param) {
  auto rows = query(db, sql, {param}, summary);
  if (!rows) return std::unexpected(std::move(rows).error());
  if (rows->empty()) return std::optional<Json>();
  return std::optional<Json>(std::move(rows->front()));
}

}  // namespace

db::Result<Json> list(db::Db& db, const Filters& filters, std::int64_t page, std::int64_t page_size) {
  std::string clauses;
  std::vector<std::string> params;
  add_filter(clauses, params, "SESSION_ID", filters.session_id, false);
  add_filter(clauses, params, "USER_ID", filters.user_id, filters.exclude);
  add_filter(clauses, params, "USER_NAME", filters.user_name, filters.exclude);
  add_filter(clauses, params, "USER_EMAIL", filters.user_email, filters.exclude);
  add_filter(clauses, params, "AGENT_NAME", filters.agent_name, false);
  // The trailing space matters, because ORDER BY is appended directly after this text.
  const std::string where = clauses.empty() ? std::string() : "WHERE " + clauses + " ";

  // Counts with the same conditions and parameters as the page query below, so the total covers
  // every match and not just one page.
  auto counted = query(db, "SELECT COUNT(*) FROM user_data_AGENT_TRACES " + where, params, count_of);
  if (!counted) return std::unexpected(std::move(counted).error());
  const std::int64_t total = counted->empty() ? 0 : counted->front().get<std::int64_t>();

  Json rows = Json::array();
  // (page - 1) * page_size can leave the 64-bit range; such a page lies past the end of any table.
  std::int64_t offset = 0;
  if (!__builtin_mul_overflow(page - 1, page_size, &offset)) {
    // LIMIT and OFFSET come last in the SQL, so their values go after the filter values. `query`
    // binds text only, hence the casts to INTEGER in the statement. Page 3 of size 20 binds "20"
    // and "40".
    auto page_params = params;
    page_params.push_back(std::to_string(page_size));
    page_params.push_back(std::to_string(offset));
    auto found = query(db,
                       fmt::format("SELECT {} FROM user_data_AGENT_TRACES {}ORDER BY CREATED_AT DESC "
                                   "LIMIT CAST(? AS INTEGER) OFFSET CAST(? AS INTEGER)",
                                   kTraceColumns, where),
                       page_params, summary);
    if (!found) return std::unexpected(std::move(found).error());
    for (auto& row : *found) rows.push_back(std::move(row));
  }

  Json out = Json::object();
  out["rows"] = std::move(rows);
  out["total_count"] = total;
  out["page"] = page;
  out["page_size"] = page_size;
  // total + page_size - 1 cannot overflow: total is a row count far below the 64-bit range.
  out["total_pages"] = page_size > 0 ? (total + page_size - 1) / page_size : 0;
  return out;
}

db::Result<std::optional<Json>> get(db::Db& db, const std::string& trace_id) {
  auto trace = first_summary(db, fmt::format("SELECT {} FROM user_data_AGENT_TRACES WHERE TRACE_ID = ?", kTraceColumns),
                             trace_id);
  if (!trace) return std::unexpected(std::move(trace).error());
  // An unknown id ends here, before the spans are queried. A known trace without spans still
  // answers, with "spans" as [].
  if (!*trace) return std::optional<Json>();
  auto spans = query(db, std::string(kSpanQuery), {trace_id}, span);
  if (!spans) return std::unexpected(std::move(spans).error());
  Json out = Json::object();
  // The first star opens the result and the second the optional; both were checked above.
  out["trace"] = std::move(**trace);
  out["spans"] = Json::array();
  for (auto& s : *spans) out["spans"].push_back(std::move(s));
  return std::optional<Json>(std::move(out));
}

db::Result<std::optional<Json>> by_message(db::Db& db, const std::string& message_id) {
  return first_summary(db,
                       fmt::format("SELECT {} FROM user_data_AGENT_TRACES WHERE MESSAGE_ID = ? "
                                   "ORDER BY CREATED_AT DESC LIMIT 1",
                                   kTraceColumns),
                       message_id);
}

}  // namespace quorvia::traces
