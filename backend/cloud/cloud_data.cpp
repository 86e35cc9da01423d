/*
 * Keeps a set of local database tables and the shared settings in step with a cloud copy, in both
 * directions. Local changes wait as marks in the outbox; `run` wakes for each pass, and `flush`
 * reads what the local side holds now for each mark, sends it, and drops the mark if nothing
 * changed meanwhile. The pull functions go the other way and leave alone a row that still has a
 * mark, so an unsent local change wins over the cloud. Rows travel as JSON objects with lower-case
 * column names, built and stored from the `MirroredTable` descriptions. Functions ending in `_in`
 * work inside the caller's hold of the connection, and the coroutines move database work to the
 * blocking pool.
 */
#include "backend/cloud/cloud_data.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <shared_mutex>

#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"
#include "backend/common/try.hpp"
#include "backend/core/settings.hpp"
#include "backend/store/nav_order.hpp"
#include "backend/store/outbox.hpp"

namespace quorvia::cloud_data {
namespace {

constexpr std::string_view kModule = "quorvia::cloud_data";

// Each name serves twice: as written it is the local SQL column, and in lower case it is the
// member of the JSON row. A name added here is at once read, sent and stored, so the local table
// must have that column.
constexpr std::array<std::string_view, 4> kTopicColumns = {"ID", "NAME", "POSITION", "CREATED_AT"};
constexpr std::array<std::string_view, 3> kConversationColumns = {"CONVERSATION_KEY", "MESSAGES", "UPDATED_AT"};
constexpr std::array<std::string_view, 12> kRunColumns = {"RUN_ID",     "TASK_ID",  "STATUS",     "TRIGGER",
                                                          "AGENT_NAME", "MODEL",    "STARTED_AT", "FINISHED_AT",
                                                          "OUTPUT",     "MESSAGES", "ERROR",      "RECORDING"};
constexpr std::array<std::string_view, 5> kReminderColumns = {"ID", "TEXT", "DUE_AT", "CREATED_AT", "DELIVERED_AT"};
constexpr std::array<std::string_view, 3> kNavColumns = {"SCOPE", "CONFIG", "UPDATED_AT"};
constexpr std::array<std::string_view, 1> kMessagesJson = {"MESSAGES"};
constexpr std::array<std::string_view, 1> kConfigJson = {"CONFIG"};

// The shared settings, in the order the cloud row lists them.
constexpr std::array<std::string_view, 4> kSharedSettings = {"language", "telemetry_enabled", "update_check_enabled",
                                                             "recording_enabled"};

// Both the SELECT and the INSERT take their columns from here, which is why values can be matched
// to `table.columns` by position.
std::string column_list(const MirroredTable& table) {
  std::string out;
  for (const auto& column : table.columns) {
    if (!out.empty()) out += ", ";
    out += db::quote_ident(column);
  }
  return out;
}

// SQL NULL and any type not listed end as `std::monostate`, which `to_json` turns into a JSON
// null.
Value value_at(const db::Stmt& stmt, int column) {
  switch (stmt.type(column)) {
    case db::ColumnType::integer:
      return stmt.int64(column);
    case db::ColumnType::real:
      return stmt.real(column);
    case db::ColumnType::text:
      return stmt.text_or_empty(column);
    case db::ColumnType::blob:
      return Blob{stmt.blob(column)};
    case db::ColumnType::null:
      break;
  }
  return std::monostate{};
}

// Integers and texts are bound as they are and everything else becomes NULL. That is enough for
// the results of `to_sql`, which yields an integer, a text or nothing; a fractional number arrives
// here already written as text.
void bind_value(db::Stmt& stmt, int index, const Value& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) {
    stmt.bind(index, *i);
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    stmt.bind(index, std::string_view(*s));
  } else {
    stmt.bind(index, nullptr);
  }
}

// The hooks of `set_local_content`.
struct LocalContentHooks {
  std::shared_mutex mutex;
  LocalContent hooks;
};

// A function-local static is built on first use and its construction is thread-safe, so the hooks
// can be set or read during start-up whatever the order of initialisation.
LocalContentHooks& local_content_hooks() {
  static LocalContentHooks registry;
  return registry;
}

// Returns a copy, so the hooks run after the lock is released. A call already holding its copy
// goes on with the old hooks when `set_local_content` replaces them.
LocalContent local_content() {
  auto& registry = local_content_hooks();
  std::shared_lock lock(registry.mutex);
  return registry.hooks;
}

Json withheld(const LocalContent& hooks, Json document) {
  return hooks.withhold ? hooks.withhold(std::move(document)) : document;
}

// The shared settings as the document lays them out, read inside the caller's hold of the connection.
db::Result<Json> shared_settings(db::Conn& conn) {
  // Starting from the defaults means a setting the user has not saved is still sent with its
  // default value.
  Json document = settings::defaults();
  auto text = QV_TRY(conn.scalar_text("SELECT CONFIG FROM config_SYSTEM_SETTINGS WHERE SETTINGS_ID = 'default'"));
  if (text) {
    // A stored text that cannot be parsed, or is not an object, is ignored and the defaults stand.
    auto saved = json::parse(*text, json::kStoredText);
    if (saved && saved->is_object()) {
      for (auto it = saved->begin(); it != saved->end(); ++it) document[it.key()] = it.value();
    }
  }
  Json config = Json::object();
  // Other settings stay on this side. With a saved document of {"language": "de", "x": 1},
  // `language` goes out as "de", `x` is left out, and the remaining shared settings keep their
  // default values.
  for (const auto key : kSharedSettings) {
    if (const Json* value = json::find(document, key)) config[std::string(key)] = *value;
  }
  Json out = Json::object();
  out["config"] = std::move(config);
  return out;
}

// What the local side holds now for an outbox row: the shared settings, the row (null when gone), or
// null for a table that is not mirrored.
db::Result<Json> local_state(db::Conn& conn, std::string_view table, std::string_view key) {
  if (table == kSettingsTable) return shared_settings(conn);
  const MirroredTable* mirrored = table_named(table);
  if (mirrored == nullptr) return Json(nullptr);
  auto row = QV_TRY(local_row_in(conn, *mirrored, key));
  return row ? std::move(*row) : Json(nullptr);
}

// Removes the mark only while the local side still holds what was pushed (`pushed`: its compact text); a
// change made meanwhile keeps its row waiting for the next pass. Errors leave the mark.
void unmark_if_unchanged(db::Db& db, const std::string& table, const std::string& key, const std::string& pushed) {
  (void)db.with([&](db::Conn& conn) -> db::Result<void> {
    // The comparison and the removal happen in one hold of the connection, so a local write made
    // through it cannot slip in between and lose its mark.
    auto now = QV_TRY(local_state(conn, table, key));
    if (json::dump(now) != pushed) return {};
    QV_TRY_VOID(outbox::unmark_in(conn, table, key));
    return {};
  });
}

// Whether a cloud error means the cloud refused this change for good.
bool refused_for_good(const CloudError& error) {
  // Example: 400, 403 and 422 count as final, while 401, 404, 408, 429, a 5xx status or an error
  // without a status leave the change waiting. A conflict also waits, whatever its status.
  if (error.code == CloudErrorCode::conflict || !error.status) return false;
  const auto status = *error.status;
  return status >= 400 && status <= 499 && status != 401 && status != 404 && status != 408 && status != 429;
}

// The key member of a pulled row when it is a text.
std::string key_of(const Json& row, const MirroredTable& table) {
  // An empty result stands for a missing key, a key that is not a text, or a row that is not an
  // object.
  const Json* key = row.is_object() ? json::find(row, text::ascii_lower(table.key)) : nullptr;
  return key != nullptr && key->is_string() ? key->get<std::string>() : std::string();
}

// Applies one pulled row (or its absence) unless the row waits in the outbox; one hold of the connection.
db::Result<void> apply_pulled(db::Conn& conn, const MirroredTable& table, const std::string& key,
                              const std::optional<Json>& row) {
  // This check comes before both the deletion and the store, because either would overwrite a
  // local change the cloud has not received yet. The outbox names tables by their cloud name.
  const bool waiting = QV_TRY(outbox::is_pending_in(conn, table.cloud, key));
  if (waiting) return {};
  if (!row) {
    QV_TRY_VOID(delete_local_in(conn, table, key));
    return {};
  }
  if (table.cloud == kConversations.cloud) {
    auto local = QV_TRY(local_row_in(conn, table, key));
    if (local) {
      // Merging looks inside the messages; only a new conversation is stored from the text as it came.
      auto cloud = json::unkept(*row);
      // If the cloud's messages cannot be read, the local conversation is kept as it is.
      if (!cloud) return {};
      Json kept = merge_conversation(*cloud, *local);
      // When the merge brings nothing new, the write is skipped.
      if (kept == *local) return {};
      QV_TRY_VOID(store_local_in(conn, table, kept));
      return {};
    }
  }
  QV_TRY_VOID(store_local_in(conn, table, *row));
  return {};
}

}  // namespace

// ---- tables

bool MirroredTable::is_json(std::string_view column) const {
  // The comparison is exact, so callers pass the column name as the table lists it, not its
  // lower-case JSON form.
  return std::find(json_columns.begin(), json_columns.end(), column) != json_columns.end();
}

// The values are the cloud name, the local table, the key column, the columns, and those columns
// that hold JSON text. An optional last one is a function called with the row's key before that
// row is read, stored or deleted; `kNavOrder` is the one table here that has it.
const MirroredTable kTopics{"topics", "config_TOPICS", "ID", kTopicColumns, {}};
const MirroredTable kConversations{"conversations", "user_data_CONVERSATIONS", "CONVERSATION_KEY", kConversationColumns,
                                   kMessagesJson};
const MirroredTable kTaskRuns{"task_runs", "config_TASK_RUNS", "RUN_ID", kRunColumns, kMessagesJson};
const MirroredTable kReminders{"reminders", "config_REMINDERS", "ID", kReminderColumns, {}};
const MirroredTable kNavOrder{"nav_order", "config_NAV_ORDER", "SCOPE", kNavColumns, kConfigJson, nav_order::settle_in};

// A new mirrored table must be added to this list as well. A table not found here has a null local
// state, `send` reports success without sending, and `flush` then drops its mark.
const MirroredTable* table_named(std::string_view cloud) {
  for (const MirroredTable* table : {&kTopics, &kConversations, &kTaskRuns, &kReminders, &kNavOrder}) {
    if (table->cloud == cloud) return table;
  }
  return nullptr;
}

// ---- values

Json to_json(const Value& value, bool json_column) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
  // JSON has no form for infinity or NaN, so these become null.
  if (const auto* d = std::get_if<double>(&value)) return std::isfinite(*d) ? Json(*d) : Json(nullptr);
  if (const auto* s = std::get_if<std::string>(&value)) {
    if (json_column) {
      // A text in a JSON column that does not parse falls through and is passed on as a plain
      // string, so the content is not lost.
      if (auto parsed = json::parse(*s, json::kStoredText)) return std::move(*parsed);
    }
    return *s;
  }
  // Bytes are made valid UTF-8 first, since a JSON string must be.
  if (const auto* b = std::get_if<Blob>(&value)) return text::to_valid_utf8(b->bytes);
  return nullptr;
}

// Strings in ordinary columns are stored bare. In a JSON column the string abc is stored with its
// quotes, so that `to_json` can parse it back. Booleans, fractions, arrays and objects are stored
// as their JSON text, for example true as the text "true".
Value to_sql(const Json* value, bool json_column) {
  // An absent member and a JSON null both become SQL NULL, in JSON columns too.
  if (value == nullptr || value->is_null()) return std::monostate{};
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  // `is_number_integer` is also true for unsigned numbers, so these are tested apart. Up to
  // 9223372036854775807 they fit the signed SQL integer; a larger one would wrap, so it falls
  // through and is stored as decimal text.
  if (value->is_number_unsigned() && value->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
    return static_cast<std::int64_t>(value->get<std::uint64_t>());
  }
  if (value->is_string() && !json_column) return value->get<std::string>();
  return json::dump(*value);
}

// The parameters are bound as texts in order, and SQL parameters count from 1. An error part-way
// returns that error and drops the rows read so far.
db::Result<Rows> select(db::Conn& conn, std::string_view sql, const std::vector<std::string>& params) {
  auto stmt = QV_TRY(conn.prepare(sql));
  for (std::size_t i = 0; i < params.size(); ++i) stmt.bind(static_cast<int>(i + 1), params[i]);
  Rows out;
  const int columns = stmt.column_count();
  for (int c = 0; c < columns; ++c) out.names.push_back(stmt.column_name(c));
  for (;;) {
    if (!QV_TRY(stmt.step())) return out;
    std::vector<Value> row;
    row.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) row.push_back(value_at(stmt, c));
    out.rows.push_back(std::move(row));
  }
}

// ---- local rows

db::Result<std::optional<Json>> local_row_in(db::Conn& conn, const MirroredTable& table, std::string_view row_key) {
  // The table's own step runs first, so the read sees its result; if it fails, no row is read.
  if (table.settle != nullptr) QV_TRY_VOID(table.settle(conn, row_key));
  const std::string sql = "SELECT " + column_list(table) + " FROM " + db::quote_ident(table.local) + " WHERE " +
                          db::quote_ident(table.key) + " = ?";
  auto rows = QV_TRY(select(conn, sql, {std::string(row_key)}));
  // An empty optional means the row does not exist, which callers keep apart from an error.
  // `local_state` turns it into null, and a push of null becomes a deletion.
  if (rows.rows.empty()) return std::optional<Json>();
  Json out = Json::object();
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    out[text::ascii_lower(table.columns[i])] = to_json(rows.rows.front()[i], table.is_json(table.columns[i]));
  }
  return std::optional<Json>(std::move(out));
}

db::Result<std::optional<Json>> local_row(db::Db& db, const MirroredTable& table, std::string_view row_key) {
  return db.with([&](db::Conn& conn) { return local_row_in(conn, table, row_key); });
}

// Replaces the whole row instead of updating parts of it: a column whose member is missing from
// `row` is stored as NULL. Callers must therefore pass a complete row.
db::Result<std::int64_t> store_local_in(db::Conn& conn, const MirroredTable& table, const Json& row) {
  if (table.settle != nullptr) QV_TRY_VOID(table.settle(conn, key_of(row, table)));
  std::string marks;
  // Builds one placeholder for each column, so three columns give "?, ?, ?".
  for (std::size_t i = 0; i < table.columns.size(); ++i) marks += i == 0 ? "?" : ", ?";
  auto stmt = QV_TRY(conn.prepare("INSERT OR REPLACE INTO " + db::quote_ident(table.local) + " (" + column_list(table) +
                                  ") VALUES (" + marks + ")"));
  int index = 0;
  for (const auto& column : table.columns) {
    const Json* member = row.is_object() ? json::find(row, text::ascii_lower(column)) : nullptr;
    // The index is raised before use because binding starts at 1, and the loop follows the same
    // column order as `column_list`.
    bind_value(stmt, ++index, to_sql(member, table.is_json(column)));
  }
  QV_TRY_VOID(stmt.run());
  return conn.changes();
}

db::Result<std::int64_t> store_local(db::Db& db, const MirroredTable& table, const Json& row) {
  return db.with([&](db::Conn& conn) { return store_local_in(conn, table, row); });
}

// Deleting a row that does not exist is no error and gives 0.
db::Result<std::int64_t> delete_local_in(db::Conn& conn, const MirroredTable& table, std::string_view row_key) {
  if (table.settle != nullptr) QV_TRY_VOID(table.settle(conn, row_key));
  QV_TRY_VOID(conn.run("DELETE FROM " + db::quote_ident(table.local) + " WHERE " + db::quote_ident(table.key) + " = ?",
                       row_key));
  return conn.changes();
}

// Lets a failed local read travel in the same result type as a failed cloud call, so `push` and
// `flush` handle both on one path.
CloudError local_failure(const db::DbError& error) {
  return CloudError::failure(CloudErrorCode::refused, error.text());
}

// Replaces both hooks together under the exclusive lock, so a reader cannot see one old and one
// new hook.
void set_local_content(LocalContent hooks) {
  auto& registry = local_content_hooks();
  std::unique_lock lock(registry.mutex);
  registry.hooks = std::move(hooks);
}

Json merge_conversation(const Json& cloud, const Json& local) {
  const LocalContent hooks = local_content();
  // The cloud copy lacks the local-only content, so the local side is compared in the form it
  // would be sent. If the two match, the local conversation is returned whole.
  if (withheld(hooks, local) == cloud) return local;
  // Otherwise the cloud's version wins, and the steps below only put local-only content back into
  // its messages.
  Json out = cloud;
  if (!hooks.restore) return out;
  auto messages = out.is_object() ? out.find("messages") : out.end();
  const Json* local_messages = json::find(local, "messages");
  if (messages == out.end() || !messages->is_array() || local_messages == nullptr || !local_messages->is_array()) {
    return out;
  }
  // Messages are paired by position. With 5 in the cloud and 3 here, the first 3 are offered to
  // `restore` and the last 2 stay as they came; with 2 in the cloud and 5 here, the result has 2.
  const std::size_t shared = std::min(messages->size(), local_messages->size());
  for (std::size_t i = 0; i < shared; ++i) {
    Json& message = (*messages)[i];
    const Json& mine = (*local_messages)[i];
    if (!message.is_object() || !mine.is_object()) continue;
    hooks.restore(message, mine);
  }
  return out;
}

// ---- pushing

namespace {

// What the local side holds now for an outbox row, read on the blocking pool.
asio::awaitable<cloud_configs::CloudResult<Json>> read_now(std::shared_ptr<db::Db> db, std::string table,
                                                           std::string row_key) {
  // The lambda refers to the coroutine's own parameters, which stay alive in its frame until the
  // awaited read is done. That is why they are taken by value.
  auto read = [&] { return db->with([&](db::Conn& conn) { return local_state(conn, table, row_key); }); };
  auto now = co_await runtime::blocking(read);
  if (!now) co_return std::unexpected(local_failure(now.error()));
  co_return std::move(*now);
}

// Sends `now`, the local state of an outbox row: nothing for a table that is not mirrored, a deletion
// for a row that is gone, else the row (a conversation without its local-only content) or the settings.
asio::awaitable<cloud_configs::CloudResult<void>> send(std::shared_ptr<cloud_configs::DataClient> data,
                                                       std::string table, std::string row_key, Json now) {
  if (table != kSettingsTable && table_named(table) == nullptr) co_return cloud_configs::CloudResult<void>{};
  // The null test must come after the table test, because a table that is not mirrored also has a
  // null state and would otherwise be sent as a deletion.
  if (now.is_null()) co_return co_await data->remove(std::move(table), std::move(row_key));
  // Content is withheld from this function's own copy, so neither the local row nor the value
  // `push` returns is affected.
  if (table == kConversations.cloud) now = withheld(local_content(), std::move(now));
  co_return co_await data->put(std::move(table), std::move(row_key), std::move(now));
}

}  // namespace

// Sends one row at once and returns the local state that was read, including any content withheld
// from the cloud. It does not touch the outbox mark, and `data` must not be null.
asio::awaitable<cloud_configs::CloudResult<Json>> push(std::shared_ptr<db::Db> db,
                                                       std::shared_ptr<cloud_configs::DataClient> data,
                                                       std::string table, std::string row_key) {
  auto now = co_await read_now(db, table, row_key);
  if (!now) co_return std::unexpected(std::move(now).error());
  // Passes a copy, because `*now` is still needed for the result.
  auto sent = co_await send(data, table, row_key, *now);
  if (!sent) co_return std::unexpected(std::move(sent).error());
  co_return std::move(*now);
}

// Returns how many rows are still unsent, 0 when the pass got through the list, or
// `kOutboxUnreadable` when the list could not be read. Rows marked after the list was read wait
// for another pass.
asio::awaitable<std::uint64_t> flush(Deps deps) {
  auto db = deps.db;
  auto read = [&] { return outbox::pending(*db); };
  auto rows = co_await runtime::blocking(read);
  if (!rows) co_return kOutboxUnreadable;
  auto data = std::move(deps.data);
  // Without a cloud client nothing is tried and every listed row counts as waiting.
  if (!data) co_return rows->size();
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const auto& [table, key] = (*rows)[i];
    auto now = co_await read_now(db, table, key);
    cloud_configs::CloudResult<void> sent;
    // What was read, as text: a row may be millions of values, and the values go to `send` rather than
    // being kept beside a copy of them until the mark is checked.
    std::string pushed;
    if (now) {
      auto write = [&] { return json::dump(*now); };
      // The text must be written before the next step moves the value away. Writing it on the
      // blocking pool keeps a large row from holding up other coroutines.
      pushed = co_await runtime::blocking(write);
      sent = co_await send(data, table, key, std::move(*now));
    } else {
      sent = std::unexpected(std::move(now).error());
    }
    // The mark goes when the change arrived, or when the cloud refused it for good (it is dropped), but
    // only while the local side still holds what was sent: a change made meanwhile waits for the next pass.
    const bool refused = !sent && refused_for_good(sent.error());
    if (refused) {
      log::event(log::Level::warn, kModule, "cloud_data_push_refused",
                 {{"table", table}, {"error", sent.error().text()}});
    }
    if (sent || refused) {
      // Named captures: clang 14 cannot capture structured bindings.
      auto unmark_now = [&, &table = table, &key = key] { unmark_if_unchanged(*db, table, key, pushed); };
      co_await runtime::blocking(unmark_now);
      continue;
    }
    const CloudError& error = sent.error();
    // Being signed out ends the pass like other failures but is not logged.
    if (error.code != CloudErrorCode::signed_out) {
      log::event(log::Level::info, kModule, "cloud_data_push_failed", {{"table", table}, {"error", error.text()}});
    }
    // The first failure that is not a final refusal ends the pass, and this row and those after it
    // keep their marks. With 5 rows and a failure at index 2, the result is 3.
    co_return rows->size() - i;
  }
  co_return 0;
}

// The first pass runs at once. After that, a pass starts when the outbox is kicked or `period` has
// gone by, so a change that failed to send is tried again even if nothing new is marked.
asio::awaitable<void> run(Loop loop, runtime::Clock::duration period) {
  // What a pass works with is taken only for the pass, so a backend that is let go is not kept alive.
  auto stopped = [&] { return loop.stopped && loop.stopped(); };
  for (;;) {
    if (stopped()) co_return;
    {
      auto deps = loop.deps ? loop.deps() : std::nullopt;
      // Getting no dependencies ends the loop for good; it is not tried again later.
      if (!deps) co_return;
      (void)co_await flush(std::move(*deps));
    }
    // Asked again because a stop may have come during the pass, and the wait could otherwise last
    // a whole `period`.
    if (stopped()) co_return;
    (void)co_await outbox::kick().wait_for(period);
  }
}

runtime::AbortHandle start(Loop loop, runtime::Clock::duration period) {
  // The lambda is mutable so that `loop` can be moved into `run`, whose frame then owns it.
  return runtime::spawn("cloud_outbox", [loop = std::move(loop), period]() mutable -> asio::awaitable<void> {
    co_await run(std::move(loop), period);
  });
}

// ---- pulling

asio::awaitable<bool> pull_one(Deps deps, const MirroredTable& table, std::string row_key) {
  // The result tells whether the cloud answered, not whether anything was stored: it is also true
  // when the row was skipped because a local change is waiting, or when the local write failed.
  auto data = deps.data;
  if (!data) co_return false;
  auto got = co_await data->get(std::string(table.cloud), row_key);
  if (!got) co_return false;
  // An empty optional means the cloud has no such row, and `apply_pulled` then deletes the local
  // one.
  std::optional<Json> row = std::move(*got);
  // A row that is not the one asked for is not stored.
  if (row && key_of(*row, table) != row_key) co_return true;
  auto apply = [&] { return deps.db->with([&](db::Conn& conn) { return apply_pulled(conn, table, row_key, row); }); };
  (void)co_await runtime::blocking(apply);
  co_return true;
}

// Makes the local rows match the cloud's list: listed rows are stored, and local rows missing from
// it are deleted. The list must therefore be complete for the given filter, since a row left out
// counts as deleted.
asio::awaitable<bool> pull_list(Deps deps, const MirroredTable& table,
                                std::optional<std::pair<std::string, std::string>> filter) {
  auto data = deps.data;
  if (!data) co_return false;
  cloud_configs::DataClient::Filters filters;
  // The cloud takes the column in lower case, while the SQL below uses the name as given.
  if (filter) filters.emplace_back(text::ascii_lower(filter->first), filter->second);
  auto got = co_await data->list(std::string(table.cloud), std::move(filters));
  if (!got) co_return false;
  auto apply = [&] {
    deps.db->with([&](db::Conn& conn) {
      std::set<std::string> answered;
      for (const auto& row : *got) {
        std::string key = key_of(row, table);
        // The key is noted even if storing the row then fails, so the second loop does not delete
        // a row the cloud still has.
        answered.insert(key);
        if (key.empty()) continue;  // a row without its key cannot be stored
        (void)apply_pulled(conn, table, key, row);
      }
      std::string sql = "SELECT " + db::quote_ident(table.key) + " FROM " + db::quote_ident(table.local);
      std::vector<std::string> params;
      // The same filter must limit the local rows. If the filter asks for task a and the cloud
      // lists r1, then a local r2 of task a is deleted, while r3 of task b is left out of the
      // query and stays.
      if (filter) {
        sql += " WHERE " + db::quote_ident(filter->first) + " = ?";
        params.push_back(filter->second);
      }
      auto local = select(conn, sql, params);
      if (!local) return;
      for (const auto& row : local->rows) {
        const auto* key = std::get_if<std::string>(&row.front());
        // The deletion goes through `apply_pulled`, so a row created here and not yet sent
        // survives although the cloud does not list it.
        if (key == nullptr || answered.contains(*key)) continue;
        (void)apply_pulled(conn, table, *key, std::nullopt);
      }
    });
  };
  co_await runtime::blocking(apply);
  co_return true;
}

asio::awaitable<void> pull_settings(Deps deps) {
  auto data = deps.data;
  if (!data) co_return;
  auto got = co_await data->get(std::string(kSettingsTable), std::string(kSharedKey));
  // A failed call and an absent cloud row both leave the local settings as they are.
  if (!got || !*got) co_return;
  auto row = json::unkept(std::move(**got));
  if (!row) co_return;
  const Json* config = json::find(*row, "config");
  if (config == nullptr || !config->is_object()) co_return;
  Json changes = Json::object();
  // Only shared settings are taken over, so other members of the cloud's document do not reach the
  // local one.
  for (const auto key : kSharedSettings) {
    if (const Json* value = json::find(*config, key)) changes[std::string(key)] = *value;
  }
  if (changes.empty()) co_return;
  // The outbox check and the write are one step, so a setting changed here meanwhile is never undone.
  auto apply = [&] {
    return deps.db->with([&](db::Conn& conn) -> db::Result<void> {
      const bool waiting = QV_TRY(outbox::is_pending_in(conn, kSettingsTable, kSharedKey));
      if (waiting) return {};
      auto text = QV_TRY(conn.scalar_text("SELECT CONFIG FROM config_SYSTEM_SETTINGS WHERE SETTINGS_ID = 'default'"));
      // Starts from the saved document and not from the defaults, so settings that are not shared
      // keep their saved values and defaults are not written down as choices. If the saved text is
      // missing or unreadable, the new document holds just the pulled settings.
      Json document = Json::object();
      if (text) {
        auto saved = json::parse(*text, json::kStoredText);
        if (saved && saved->is_object()) document = std::move(*saved);
      }
      for (auto it = changes.begin(); it != changes.end(); ++it) document[it.key()] = it.value();
      return conn.run(
          "INSERT INTO config_SYSTEM_SETTINGS (SETTINGS_ID, CONFIG, UPDATED_AT) VALUES ('default', ?, "
          "CURRENT_TIMESTAMP) "
          "ON CONFLICT(SETTINGS_ID) DO UPDATE SET CONFIG = excluded.CONFIG, UPDATED_AT = CURRENT_TIMESTAMP",
          json::dump(document));
    });
  };
  (void)co_await runtime::blocking(apply);
}

// Gives the cloud's answer when there is one. With no client, a failed call or an unreadable
// outbox the result is true, so trouble in reaching the cloud does not turn a reminder down.
asio::awaitable<bool> claim_reminder(Deps deps, std::string id) {
  auto data = deps.data;
  if (!data) co_return true;
  auto answer = co_await data->deliver(id);
  if (!answer) {
    log::event(log::Level::info, kModule, "reminder_claim_failed", {{"reason", code_name(answer.error().code)}});
    co_return true;
  }
  // The answer itself may be empty, meaning the cloud said neither yes nor no, and the outbox then
  // decides.
  if (*answer) co_return **answer;
  auto waiting = [&] { return outbox::is_pending(*deps.db, kReminders.cloud, id); };
  auto pending = co_await runtime::blocking(waiting);
  if (!pending) {
    log::event(log::Level::warn, kModule, "reminder_claim_unchecked", {{"error", pending.error().text()}});
    co_return true;
  }
  // A reminder whose change is still waiting to be sent gives true; one with no mark gives false.
  co_return *pending;
}

}  // namespace quorvia::cloud_data
