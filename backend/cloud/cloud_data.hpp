#pragma once
// The local table mirror: five local tables and four shared settings, mirrored row by row into the
// person's cloud account. The local database stays the working copy.
//
// - Writers change their local row first, then mark it in the outbox (`outbox::mark_entry`); a row waits
//   at most once, in the order it was first marked.
// - The push loop (`run`) sends each waiting row as it is at push time (a row gone locally is sent as a
//   deletion) and removes its mark only when the local row still holds what was sent, so a change made
//   while its push is in flight waits for the next pass.
// - Readers pull rows (`pull_one`, `pull_list`, `pull_settings`) just before they answer. A pull never
//   overwrites or deletes a row that still waits: the outbox check and the local write are one step under
//   the database lock. A pulled conversation keeps the content that stays on this computer (see
//   `LocalContent`) where the cloud copy holds only its placeholder.
//
//   QV_TRY_VOID(outbox::mark_entry(db, "topics", topic_id));            // after the local write
//   co_await cloud_data::pull_list(deps, cloud_data::kTopics, {});       // before reading topics
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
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

namespace quorvia::cloud_data {

// ---- mirrored tables

struct MirroredTable {
  std::string_view cloud;                          // the cloud table name
  std::string_view local;                          // the local table
  std::string_view key;                            // the key column
  std::span<const std::string_view> columns;       // every column, in order
  std::span<const std::string_view> json_columns;  // columns whose text holds a JSON document
  // Brings the row up to date with what its table's writers keep beside it, before the mirror reads or
  // replaces it; none for a table whose rows hold everything.
  db::Result<void> (*settle)(db::Conn& conn, std::string_view row_key) = nullptr;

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

// ---- the local side

// The local row as a cloud data row (lower-case column names in column order); nothing when absent.
[[nodiscard]] db::Result<std::optional<Json>> local_row(db::Db& db, const MirroredTable& table,
                                                        std::string_view row_key);
[[nodiscard]] db::Result<std::optional<Json>> local_row_in(db::Conn& conn, const MirroredTable& table,
                                                           std::string_view row_key);
// Writes a cloud data row in place of the local row with its key; answers the rows changed. Members that
// name no column are ignored.
[[nodiscard]] db::Result<std::int64_t> store_local(db::Db& db, const MirroredTable& table, const Json& row);
[[nodiscard]] db::Result<std::int64_t> store_local_in(db::Conn& conn, const MirroredTable& table, const Json& row);
[[nodiscard]] db::Result<std::int64_t> delete_local_in(db::Conn& conn, const MirroredTable& table,
                                                       std::string_view row_key);

// A local database failure met while pushing: `refused`, the database's text, no status.
[[nodiscard]] CloudError local_failure(const db::DbError& error);

// ---- content that stays on this computer

// How mirrored conversations keep what must not leave this computer (what the folder tools read and
// wrote). The application sets the hooks when it opens; without them a conversation is mirrored as it is.
struct LocalContent {
  // The document as the cloud is sent it: the local-only content replaced by a placeholder.
  std::function<Json(Json document)> withhold;
  // Puts the local-only content of `local_message` back into `cloud_message`, the message at the same
  // place of a pulled copy, wherever that holds only the placeholder.
  std::function<void(Json& cloud_message, const Json& local_message)> restore;
};
// Replaces the process-wide hooks; any thread may call it, while the mirror runs too.
void set_local_content(LocalContent hooks);

// The conversation row to keep when the cloud answers `cloud` for the local row `local`: `local` itself
// when the cloud holds exactly what this desktop sent of it; otherwise the cloud row, with the local-only
// content put back into each message (`LocalContent::restore`, with the local message at its place).
[[nodiscard]] Json merge_conversation(const Json& cloud, const Json& local);

// ---- what pulls and pushes work with

// The database and the cloud's data client. Without a data client the cloud is not available here: pulls
// answer false and a pass leaves every row waiting.
struct Deps {
  std::shared_ptr<db::Db> db;
  std::shared_ptr<cloud_configs::DataClient> data;
};

// The push loop's hold on the backend, which it keeps only while a pass runs: `deps` answers what the next
// pass works with (the data client as it is then), or nothing once the backend is gone, which ends the
// loop; `stopped` is true once the loop is to end (empty: never).
struct Loop {
  std::function<std::optional<Deps>()> deps;
  std::function<bool()> stopped;
};

// ---- pushing

// The count `flush` answers when the outbox cannot be read.
inline constexpr std::uint64_t kOutboxUnreadable = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::chrono::seconds kPushPeriod{30};

// Pushes one outbox row as the local side holds it now: the shared settings for "settings", the row (a
// conversation through `LocalContent::withhold`) or its deletion for a mirrored table, nothing for any other
// name. Answers what was read locally (the row, or null for a deletion or an unknown table): the mark is
// removed only while the local side still holds that.
[[nodiscard]] asio::awaitable<cloud_configs::CloudResult<Json>> push(std::shared_ptr<db::Db> db,
                                                                     std::shared_ptr<cloud_configs::DataClient> data,
                                                                     std::string table, std::string row_key);

// One pass over the outbox, one row at a time in order. Answers the number of rows it left waiting: 0
// when all went (or were refused for good and dropped), the rows from the first failing one on when the
// cloud could not take one, all of them without a data client, `kOutboxUnreadable` when the outbox
// cannot be read. Safe to run beside another pass.
[[nodiscard]] asio::awaitable<std::uint64_t> flush(Deps deps);

// The push loop: a pass at once, then one after each `outbox::kick()` or `period`, whichever comes
// first. Ends before or after a pass once `loop.stopped` says so or the backend is gone, or when aborted.
asio::awaitable<void> run(Loop loop, runtime::Clock::duration period);

// Starts `run` as the task "cloud_outbox". To end it, make `loop.stopped` true and wake it with
// `outbox::kick()`: it ends after the pass in progress, or at once from its wait. Nobody needs to cancel
// it from outside, so a pass is never cut short.
[[nodiscard]] runtime::AbortHandle start(Loop loop, runtime::Clock::duration period = kPushPeriod);

// ---- pulling

// Refreshes one local row from the cloud; true when the cloud answered, false without a data client or
// when the cloud call failed (then nothing changed).
[[nodiscard]] asio::awaitable<bool> pull_one(Deps deps, const MirroredTable& table, std::string row_key);
// Refreshes all local rows of the table, or those whose local column `filter->first` equals
// `filter->second`: rows the cloud has are stored, rows it lacks are deleted, rows waiting in the outbox
// are left alone. True when the cloud answered.
[[nodiscard]] asio::awaitable<bool> pull_list(Deps deps, const MirroredTable& table,
                                              std::optional<std::pair<std::string, std::string>> filter);
// Refreshes the four shared settings from the cloud, unless they wait in the outbox.
asio::awaitable<void> pull_settings(Deps deps);

// ---- reminders

// Whether this desktop is the one to post the reminder `id`, as the cloud decides among the person's
// desktops (`DataClient::deliver`, within the client's 15 s limit):
// - no data client: true, and the cloud is not asked;
// - the cloud's answer, as it is;
// - the cloud has no such reminder: true while ("reminders", id) still waits in the outbox (the cloud has
//   not seen the row yet, and this desktop holds the only copy), else false;
// - any other failure: true (a reminder posted twice beats one never posted). Logged.
// The id reaches the cloud's path as one encoded segment, whatever it holds. Never fails.
[[nodiscard]] asio::awaitable<bool> claim_reminder(Deps deps, std::string id);

}  // namespace quorvia::cloud_data
