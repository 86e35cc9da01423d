#pragma once
// The local table mirror: five local tables and four shared settings, mirrored row by row into the
// person's cloud account. The local database stays the working copy.
//
// - Writers change their local row first, then mark it in the outbox (`mark_entry`); a row waits at most
//   once, in the order it was first marked.
// - The push loop (`run`) sends each waiting row as it is at push time (a row gone locally is sent as a
//   deletion) and removes its mark only when the local row still holds what was sent, so a change made
//   while its push is in flight waits for the next pass.
// - Readers pull rows (`pull_one`, `pull_list`, `pull_settings`) just before they answer. A pull never
//   overwrites or deletes a row that still waits: the outbox check and the local write are one step under
//   the database lock. A pulled conversation keeps the local folder contents that the cloud copy holds
//   only as the kept-local sentence.
//
//   QV_TRY_VOID(cloud_data::mark_entry(db, "topics", topic_id));        // after the local write
//   co_await cloud_data::pull_list(state, cloud_data::kTopics, {});      // before reading topics
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "backend/cloud/cloud_configs.hpp"
#include "backend/common/async.hpp"
#include "backend/common/json_fwd.hpp"
#include "backend/store/db.hpp"

namespace quorvia {
struct State;
}

namespace quorvia::cloud_data {

// Wakes the outbox push loop. Process-wide.
[[nodiscard]] runtime::Notify& kick();

// Records that row `row_key` of cloud table `table` must be pushed (an entry already waiting stays one
// entry), then wakes the push loop. On a database error nothing is woken.
[[nodiscard]] db::Result<void> mark_entry(db::Db& db, std::string_view table, std::string_view row_key);

// The same statement for a writer that already holds the connection inside `Db::with`; the caller wakes
// the loop with `kick().notify()` after its closure returns.
[[nodiscard]] db::Result<void> mark_entry_in(db::Conn& conn, std::string_view table, std::string_view row_key);

// ---- mirrored tables

struct MirroredTable {
  std::string_view cloud;                          // the cloud table name
  std::string_view local;                          // the local table
  std::string_view key;                            // the key column
  std::span<const std::string_view> columns;       // every column, in order
  std::span<const std::string_view> json_columns;  // columns whose text holds a JSON document

  [[nodiscard]] bool is_json(std::string_view column) const;
};

extern const MirroredTable kTopics;
extern const MirroredTable kConversations;
extern const MirroredTable kTaskRuns;
extern const MirroredTable kReminders;
extern const MirroredTable kNavOrder;

// The mirrored table of this cloud name; nothing for any other name.
[[nodiscard]] const MirroredTable* table_named(std::string_view cloud);

// The shared settings row: cloud table "settings", key "shared".
inline constexpr std::string_view kSettingsTable = "settings";
inline constexpr std::string_view kSharedKey = "shared";

// ---- stored values

struct Blob {
  std::string bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};
// A value as SQLite stores it: NULL, INTEGER, REAL, TEXT or BLOB.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

// Column to JSON: NULL null, numbers as they are (a non-finite real null), text parsed in a JSON column
// (kept as a string when it does not parse), a blob as its bytes read as UTF-8 with replacement.
[[nodiscard]] Json to_json(const Value& value, bool json_column);
// JSON to column: missing or null NULL, an integer in the signed 64-bit range INTEGER, a string in a
// plain column its text, anything else its compact JSON text. Never a REAL or a BLOB.
[[nodiscard]] Value to_sql(const Json* value, bool json_column);

// The rows of one query as stored, with the statement's column names. `params` are bound as text.
struct Rows {
  std::vector<std::string> names;
  std::vector<std::vector<Value>> rows;
};
[[nodiscard]] db::Result<Rows> select(db::Conn& conn, std::string_view sql, const std::vector<std::string>& params);

// ---- the outbox and the local side

[[nodiscard]] db::Result<bool> is_pending(db::Db& db, std::string_view table, std::string_view row_key);
[[nodiscard]] db::Result<bool> is_pending_in(db::Conn& conn, std::string_view table, std::string_view row_key);
// Every waiting (table, key), in the order first marked.
[[nodiscard]] db::Result<std::vector<std::pair<std::string, std::string>>> pending(db::Db& db);
// The number of entries removed.
[[nodiscard]] db::Result<std::int64_t> unmark(db::Db& db, std::string_view table, std::string_view row_key);

// The local row as a cloud data row (lower-case column names in column order); nothing when absent.
[[nodiscard]] db::Result<std::optional<Json>> local_row(db::Db& db, const MirroredTable& table,
                                                        std::string_view row_key);
[[nodiscard]] db::Result<std::optional<Json>> local_row_in(db::Conn& conn, const MirroredTable& table,
                                                           std::string_view row_key);
// {"config": {...}} with those of "language", "telemetry_enabled", "update_check_enabled" and
// "recording_enabled" that the settings document (defaults included) has, in that order.
[[nodiscard]] db::Result<Json> local_settings(db::Db& db);
[[nodiscard]] db::Result<Json> local_settings_in(db::Conn& conn);
// Writes a cloud data row in place of the local row with its key; answers the rows changed. Members that
// name no column are ignored.
[[nodiscard]] db::Result<std::int64_t> store_local(db::Db& db, const MirroredTable& table, const Json& row);
[[nodiscard]] db::Result<std::int64_t> store_local_in(db::Conn& conn, const MirroredTable& table, const Json& row);
[[nodiscard]] db::Result<std::int64_t> delete_local(db::Db& db, const MirroredTable& table, std::string_view row_key);
[[nodiscard]] db::Result<std::int64_t> delete_local_in(db::Conn& conn, const MirroredTable& table,
                                                       std::string_view row_key);

// A local database failure met while pushing: "refused", the database's text, no status.
[[nodiscard]] CloudError local_failure(const db::DbError& error);

// The conversation row to keep when the cloud answers `cloud` for the local row `local`: `local` itself
// when the cloud holds exactly what this desktop sent of it; otherwise the cloud row, with the local
// folder contents put back wherever the cloud copy holds the kept-local sentence in their place.
[[nodiscard]] Json merge_conversation(const Json& cloud, const Json& local);

// ---- pushing

// The count `flush` answers when the outbox cannot be read.
inline constexpr std::uint64_t kOutboxUnreadable = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::chrono::seconds kPushPeriod{30};

// Pushes one outbox row as the local side holds it now: the shared settings for "settings", the row (a
// conversation through `folders::kept_local`) or its deletion for a mirrored table, nothing for any other
// name. Answers what was read locally (the row, or null for a deletion or an unknown table): the mark is
// removed only while the local side still holds that.
[[nodiscard]] asio::awaitable<cloud_configs::CloudResult<Json>> push(std::shared_ptr<db::Db> db,
                                                                     std::shared_ptr<cloud_configs::DataClient> data,
                                                                     std::string table, std::string row_key);

// One pass over the outbox, one row at a time in order. Answers the number of rows it left waiting: 0
// when all went (or were refused for good and dropped), the rows from the first failing one on when the
// cloud could not take one, all of them without a data client, `kOutboxUnreadable` when the outbox
// cannot be read. Safe to run beside another pass.
[[nodiscard]] asio::awaitable<std::uint64_t> flush(std::shared_ptr<State> state);

// The push loop: a pass at once, then one after each `kick()` or `period`, whichever comes first.
// Runs until aborted.
asio::awaitable<void> run(std::shared_ptr<State> state, runtime::Clock::duration period);

// Starts `run` as a task of the state's sync tasks; the task keeps the state only while a pass runs.
void start(const std::shared_ptr<State>& state, runtime::Clock::duration period = kPushPeriod);
// Tells this backend's sync loops to end (the flag is shared with the event stream's loop) and wakes the
// push loop: it ends after the pass in progress, or at once from its wait. It is never cancelled from
// outside, so a pass is never cut short. Nothing when it is not running.
void stop(State& state);

// ---- pulling

// Refreshes one local row from the cloud; true when the cloud answered, false without a data client or
// when the cloud call failed (then nothing changed).
[[nodiscard]] asio::awaitable<bool> pull_one(std::shared_ptr<State> state, const MirroredTable& table,
                                             std::string row_key);
// Refreshes all local rows of the table, or those whose local column `filter->first` equals
// `filter->second`: rows the cloud has are stored, rows it lacks are deleted, rows waiting in the outbox
// are left alone. True when the cloud answered.
[[nodiscard]] asio::awaitable<bool> pull_list(std::shared_ptr<State> state, const MirroredTable& table,
                                              std::optional<std::pair<std::string, std::string>> filter);
// Refreshes the four shared settings from the cloud, unless they wait in the outbox.
asio::awaitable<void> pull_settings(std::shared_ptr<State> state);

}  // namespace quorvia::cloud_data
