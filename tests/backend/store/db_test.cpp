#include "backend/store/db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "backend/common/log.hpp"
#include "backend/common/try.hpp"
#include "backend/store/migrations.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::db {
namespace {

using quorvia::testing::TempDir;

// First column of every row, as text ("" for NULL).
std::vector<std::string> column_of(Db& db, std::string_view sql) {
  // The rows are copied into strings while the closure runs, so nothing the caller gets back
  // refers to the statement or the connection.
  return db.with([&](Conn& conn) {
    std::vector<std::string> out;
    auto stmt = conn.prepare(sql);
    // gtest evaluates the streamed text only when the check fails, so error() is not read from a
    // result that holds a statement.
    EXPECT_TRUE(stmt) << sql << ": " << stmt.error().text();
    if (!stmt) return out;
    // There are two ways out. A step error makes the result itself false, and the end of the rows
    // makes the bool inside it false. Either way the rows read so far are returned.
    while (auto row = stmt->step()) {
      if (!*row) break;
      out.push_back(stmt->text_or_empty(0));
    }
    return out;
  });
}

// The marker keeps "no row at all" apart from a row holding NULL or empty text, because column_of
// gives "" for both of those.
std::string text_of(Db& db, std::string_view sql) {
  auto rows = column_of(db, sql);
  return rows.empty() ? "<no row>" : rows.front();
}

// An ASSERT returns only from the function it stands in, and that function must return void. After
// a failure here the calling test therefore goes on with its next line.
void exec(Db& db, std::string_view sql) {
  auto done = db.with([&](Conn& conn) { return conn.exec(sql); });
  ASSERT_TRUE(done) << sql << ": " << done.error().text();
}

// A function that returns a value cannot use ASSERT, so a failed open is recorded and null is
// returned. Callers check the pointer with ASSERT_TRUE before they dereference it.
std::shared_ptr<Db> open_ok(const std::filesystem::path& file) {
  auto db = Db::open(file);
  EXPECT_TRUE(db) << db.error().text();
  return db ? *db : nullptr;
}

// Writes an SQLite file by hand, the way an older or newer version left it.
void write_file(const std::filesystem::path& file, std::string_view sql) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  // A string_view need not end in a NUL, but sqlite3_exec reads up to one, hence the copy.
  const std::string text(sql);
  // This is an EXPECT rather than an ASSERT so that the handle is still closed when the script
  // fails. Callers open the same file right afterwards.
  EXPECT_EQ(sqlite3_exec(raw, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
  sqlite3_close(raw);
}

// The order is SQLite's byte order, to match ORDER BY name: CONVERSATIONS comes before
// CONVERSATION_TAILS because 'S' (0x53) sorts before '_' (0x5f). The wipe test also relies on the
// twelve config_ names standing first.
const std::vector<std::string> kTables = {
    "config_CLOUD_OUTBOX",   "config_CREDENTIALS",     "config_NAV_ORDER",        "config_NAV_ORDER_PLACED",
    "config_REMINDERS",      "config_REMOTE_MACHINES", "config_SKILL_SYNC",       "config_SYSTEM_SETTINGS",
    "config_TASK_CONFIG",    "config_TASK_RUNS",       "config_TOPICS",           "config_USERS",
    "user_data_AGENT_SPANS", "user_data_AGENT_TRACES", "user_data_CONVERSATIONS", "user_data_CONVERSATION_TAILS"};

// Everything that describes the file: schema objects and every row, in a stable order.
std::string snapshot(Db& db) {
  std::string out = text_of(db, "PRAGMA user_version") + "\n";
  // Indexes that SQLite makes for PRIMARY KEY and UNIQUE have a NULL sql column. Joining NULL with
  // || would turn the whole line into NULL, so ifnull keeps their type and name in the text.
  for (const auto& sql :
       column_of(db, "SELECT type || ' ' || name || ' ' || ifnull(sql, '') FROM sqlite_master ORDER BY name")) {
    out += sql + "\n";
  }
  for (const auto& table : column_of(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    for (const auto& row :
         column_of(db, "SELECT quote(json_array(*)) FROM (SELECT * FROM " + quote_ident(table) + " ORDER BY 1)")) {
      out += table + ": " + row + "\n";
    }
  }
  return out;
}

TEST(DbOpen, CreatesFreshDatabaseAtCurrentVersion) {
  TempDir dir;
  // Neither "missing" nor "data" exists yet, so the open has to create two levels of folders
  // before SQLite can create the file.
  const auto file = dir / "missing" / "data" / "quorvia.db";
  log::Capture capture;
  auto db = open_ok(file);
  ASSERT_TRUE(db);

  EXPECT_TRUE(std::filesystem::exists(file));
  for (const auto& folder : {dir / "missing", dir / "missing" / "data"}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // st_mode also carries the file type, so the mask keeps just the permission bits. Both levels
    // are checked, since each was created by the open and each must be closed to group and others.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  EXPECT_EQ(text_of(*db, "PRAGMA user_version"), "20");
  EXPECT_EQ(text_of(*db, "PRAGMA journal_mode"), "wal");
  // SQLite reports the level as a number, where 2 is FULL.
  EXPECT_EQ(text_of(*db, "PRAGMA synchronous"), "2") << "commits after the set-up are synced again";
  EXPECT_EQ(text_of(*db, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(text_of(*db, "PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(column_of(*db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"), kTables);
  // The filter on sql leaves out the automatic indexes behind PRIMARY KEY and UNIQUE. In byte
  // order the upper-case IDX_ names come before the lower-case config_ ones.
  EXPECT_EQ(
      column_of(*db,
                "SELECT name || ' ON ' || tbl_name FROM sqlite_master "
                "WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
      (std::vector<std::string>{
          "IDX_SPANS_TRACE ON user_data_AGENT_SPANS", "IDX_TRACES_CREATED_AT ON user_data_AGENT_TRACES",
          "IDX_TRACES_SESSION ON user_data_AGENT_TRACES", "config_NAV_ORDER_PLACED_scope ON config_NAV_ORDER_PLACED",
          "config_TASK_RUNS_task ON config_TASK_RUNS"}));

  // Column order matters to readers that select *; check each table's columns as declared.
  const std::map<std::string, std::string> kColumns = {
      {"config_USERS",
       "USER_ID,PROVIDER_SUBJECT,EMAIL,USER_ROLE,AUTH_PROVIDER,ADDITIONAL_ATTRIBUTES,CREATED_AT,UPDATED_AT"},
      {"config_NAV_ORDER", "SCOPE,CONFIG,UPDATED_AT"},
      {"config_NAV_ORDER_PLACED", "SEQ,SCOPE,LIST,KIND,ID,PLACED_AT"},
      {"config_CREDENTIALS", "CREDENTIAL_ID,NAME,VENDOR,SECRET_VALUE,DESCRIPTION,BASE_URL,CREATED_AT,UPDATED_AT"},
      {"config_SYSTEM_SETTINGS", "SETTINGS_ID,CONFIG,UPDATED_AT,UPDATED_BY"},
      {"user_data_AGENT_TRACES",
       "TRACE_ID,REQUEST_ID,SESSION_ID,MESSAGE_ID,USER_ID,USER_NAME,USER_EMAIL,AGENT_NAME,"
       "TOOL_NAME,ENTRY_POINT,ROOT_DURATION_MS,STATUS,CREATED_AT"},
      {"user_data_AGENT_SPANS",
       "SPAN_ID,TRACE_ID,PARENT_SPAN_ID,NAME,SPAN_TYPE,START_OFFSET_MS,DURATION_MS,STATUS,"
       "ATTRIBUTES,CREATED_AT"},
      {"config_CLOUD_OUTBOX", "TBL,ROW_KEY"},
      {"config_SKILL_SYNC", "NAME,SIGNATURE,SYNCED_AT"},
      {"config_REMOTE_MACHINES",
       "ID,MACHINE_NAME,HOST,PORT,FINGERPRINT,CREDENTIAL_ID,DESCRIPTION,CREATOR,CREATED_AT,"
       "UPDATED_AT"},
      {"config_TASK_CONFIG", "ID,TASK_NAME,CONFIG,CREATOR,CREATED_AT,UPDATED_AT"},
      {"config_TASK_RUNS",
       "RUN_ID,TASK_ID,STATUS,TRIGGER,AGENT_NAME,MODEL,STARTED_AT,FINISHED_AT,OUTPUT,MESSAGES,ERROR,"
       "RECORDING"},
      {"config_REMINDERS", "ID,TEXT,DUE_AT,CREATED_AT,DELIVERED_AT"},
      {"config_TOPICS", "ID,NAME,POSITION,CREATED_AT"},
      {"user_data_CONVERSATIONS", "CONVERSATION_KEY,MESSAGES,UPDATED_AT"},
      {"user_data_CONVERSATION_TAILS", "CONVERSATION_KEY,STAMP,UPDATED_AT,TOTAL,STARTS"},
  };
  // The loop below walks kColumns, so a table listed only in kTables would go unchecked. Comparing
  // the sizes makes a new table fail here until its columns are added.
  ASSERT_EQ(kColumns.size(), kTables.size());
  for (const auto& [table, want] : kColumns) {
    EXPECT_EQ(text_of(*db, "SELECT group_concat(name, ',') FROM pragma_table_info('" + table + "')"), want) << table;
  }

  // A fresh file has no earlier content to keep, so reaching version 20 must leave neither a
  // backup nor a log event behind.
  EXPECT_TRUE(migrations::backups(file).empty());
  EXPECT_TRUE(capture.events().empty());
}

TEST(DbOpen, SchemaEnforcesKeysAndDefaults) {
  TempDir dir;
  auto db = open_ok(dir / "quorvia.db");
  ASSERT_TRUE(db);
  struct Case {
    std::string_view sql;
    bool ok;
  };
  // The cases run in order on one database. The first adds trace 't1', which the third needs for
  // its foreign key, while the second names a trace that does not exist. In the two-row inserts
  // the second row clashes with the first, and SQLite then undoes the whole statement, so no half
  // of it stays.
  const Case kCases[] = {
      {"INSERT INTO user_data_AGENT_TRACES (TRACE_ID, REQUEST_ID, SESSION_ID, MESSAGE_ID, USER_ID) "
       "VALUES ('t1', 'r', 's', 'm', 'u')",
       true},
      {"INSERT INTO user_data_AGENT_SPANS (SPAN_ID, TRACE_ID, NAME, SPAN_TYPE, START_OFFSET_MS) "
       "VALUES ('s0', 'nope', 'n', 'tool', 0)",
       false},
      {"INSERT INTO user_data_AGENT_SPANS (SPAN_ID, TRACE_ID, NAME, SPAN_TYPE, START_OFFSET_MS) "
       "VALUES ('s1', 't1', 'n', 'tool', 0)",
       true},
      {"INSERT INTO config_REMOTE_MACHINES (ID, MACHINE_NAME, HOST, PORT, FINGERPRINT, CREDENTIAL_ID) "
       "VALUES ('m1', 'laptop', 'h', 1, 'f', 'c'), ('m2', 'laptop', 'h', 1, 'f', 'c')",
       false},
      {"INSERT INTO config_TASK_CONFIG (ID, TASK_NAME, CONFIG) VALUES ('a', 'Plan', '{}'), ('b', 'Plan', '{}')", false},
      {"INSERT INTO config_USERS (USER_ID, PROVIDER_SUBJECT, USER_ROLE) "
       "VALUES ('u1', 'sub', 'AGENT_ADMIN'), ('u2', 'sub', 'AGENT_READER')",
       false},
      {"INSERT INTO config_REMINDERS (ID, TEXT) VALUES ('r1', 'call')", false},
      {"INSERT INTO config_TOPICS (ID, NAME) VALUES ('t1', 'Garden')", true},
      {"INSERT INTO config_CLOUD_OUTBOX VALUES ('settings', 'default'), ('settings', 'default')", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sql);
    auto done = db->with([&](Conn& conn) { return conn.exec(c.sql); });
    EXPECT_EQ(done.has_value(), c.ok) << (done ? "" : done.error().text());
  }
  // The refused statements left nothing behind, so each of these tables holds the single row of
  // its accepted insert, and the value read is the column's default.
  EXPECT_EQ(text_of(*db, "SELECT POSITION FROM config_TOPICS"), "0");
  EXPECT_EQ(text_of(*db, "SELECT STATUS FROM user_data_AGENT_TRACES"), "success");
  // Nineteen characters is the length of "YYYY-MM-DD HH:MM:SS": ten for the date, one blank and
  // eight for the time.
  EXPECT_EQ(text_of(*db, "SELECT length(CREATED_AT) FROM user_data_AGENT_SPANS"), "19");
}

TEST(DbError, UniqueViolationIsKnownByItsResultCode) {
  TempDir dir;
  auto db = open_ok(dir / "quorvia.db");
  ASSERT_TRUE(db);
  // One table can break each kind of constraint: primary key, unique, not null, check, and a
  // trigger that aborts. The trigger's message contains the word "unique" to show that
  // unique_violation goes by the code.
  exec(*db, R"sql(
    CREATE TABLE keyed (ID TEXT PRIMARY KEY, NAME TEXT UNIQUE, SIZE INTEGER NOT NULL CHECK (SIZE > 0));
    INSERT INTO keyed VALUES ('a', 'Plan', 1);
    CREATE TRIGGER shout BEFORE UPDATE ON keyed BEGIN SELECT RAISE(ABORT, 'every name must be unique'); END;
  )sql");
  struct Case {
    std::string_view sql;
    bool unique;
  };
  const Case kCases[] = {
      {"INSERT INTO keyed VALUES ('b', 'Plan', 1)", true},
      {"INSERT INTO keyed VALUES ('a', 'Other', 1)", true},
      {"INSERT INTO keyed VALUES ('c', 'Other', NULL)", false},
      {"INSERT INTO keyed VALUES ('c', 'Other', 0)", false},
      // A message that says "unique" is not what decides.
      {"UPDATE keyed SET SIZE = 2", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sql);
    auto done = db->with([&](Conn& conn) { return conn.exec(c.sql); });
    ASSERT_FALSE(done);
    // The low byte of an extended result code is its primary code. A UNIQUE clash is 2067 and a
    // primary key clash 1555, and both leave 19, SQLITE_CONSTRAINT, after the mask.
    // unique_violation has to accept both of them and refuse the other constraint codes.
    EXPECT_EQ(done.error().code & 0xff, SQLITE_CONSTRAINT) << done.error().text();
    EXPECT_EQ(done.error().unique_violation(), c.unique) << done.error().text();
  }
}

TEST(DbOpen, FileCutOffAfterTheSwitchToWalIsSetUpAgain) {
  // What a power cut leaves when the unsynced rest of a fresh file's set-up is lost: the synced header.
  TempDir dir;
  const auto file = dir / "quorvia.db";
  // Switching to WAL writes the header of an otherwise empty database, whose user_version is still
  // 0. Open must therefore not take an existing file as proof that the set-up was finished.
  write_file(file, "PRAGMA journal_mode = WAL");
  auto db = open_ok(file);
  ASSERT_TRUE(db);
  EXPECT_EQ(text_of(*db, "PRAGMA user_version"), "20");
  EXPECT_EQ(column_of(*db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"), kTables);
  EXPECT_EQ(text_of(*db, "PRAGMA synchronous"), "2");
}

TEST(DbOpen, SecondOpenChangesNothing) {
  TempDir dir;
  const auto file = dir / "quorvia.db";
  std::string before;
  {
    // The inner scope releases the first Db before the file is opened again, so the second open
    // starts from what is on disk.
    auto db = open_ok(file);
    ASSERT_TRUE(db);
    exec(*db,
         "INSERT INTO config_TOPICS (ID, NAME, POSITION) VALUES ('t1', 'Garden', 2);"
         "INSERT INTO config_SYSTEM_SETTINGS (SETTINGS_ID, CONFIG) VALUES ('default', '{\"a\":1}')");
    before = snapshot(*db);
  }
  // Capturing starts after the first open, so just the events of the second one count.
  log::Capture capture;
  auto db = open_ok(file);
  ASSERT_TRUE(db);
  EXPECT_EQ(snapshot(*db), before);
  EXPECT_TRUE(migrations::backups(file).empty());
  EXPECT_TRUE(capture.events().empty());
}

TEST(DbOpen, FileAtOrAboveCurrentVersionOnlyGetsMissingTables) {
  // 20 is the current version and 21 stands for a file from a newer one. Neither may be migrated,
  // and 21 must not be set back to 20.
  for (int version : {20, 21}) {
    SCOPED_TRACE(version);
    TempDir dir;
    const auto file = dir / "quorvia.db";
    write_file(file,
               "CREATE TABLE config_TOPICS (ID TEXT PRIMARY KEY, NAME TEXT, EXTRA TEXT);"
               "INSERT INTO config_TOPICS VALUES ('t1', 'Garden', 'kept');"
               "PRAGMA user_version = " +
                   std::to_string(version));
    log::Capture capture;
    auto db = open_ok(file);
    ASSERT_TRUE(db);
    EXPECT_EQ(text_of(*db, "PRAGMA user_version"), std::to_string(version));
    EXPECT_EQ(column_of(*db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"), kTables);
    EXPECT_EQ(text_of(*db, "SELECT NAME || '/' || EXTRA FROM config_TOPICS"), "Garden/kept");
    EXPECT_TRUE(migrations::backups(file).empty());
    EXPECT_TRUE(capture.events().empty());
  }
}

TEST(DbOpen, FailsWithTheSqliteError) {
  TempDir dir;
  // Each temporary stream is closed at the end of its statement, so the bytes are written before
  // the open. "plain" is a regular file, so no folder can be made below it, and 4096 times 'x'
  // lacks the SQLite header.
  std::ofstream(dir / "plain") << "not a folder";
  std::ofstream(dir / "garbage.db") << std::string(4096, 'x');
  struct Case {
    std::filesystem::path file;
    int code;
  };
  const Case kCases[] = {
      {dir / "plain" / "quorvia.db", SQLITE_CANTOPEN},
      {dir / "garbage.db", SQLITE_NOTADB},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    auto db = Db::open(c.file);
    ASSERT_FALSE(db);
    // The mask lets an extended form of the expected code match too.
    EXPECT_EQ(db.error().code & 0xff, c.code) << db.error().text();
  }
}

TEST(DbWith, RollsBackTransactionTheClosureLeftOpen) {
  TempDir dir;
  auto db = open_ok(dir / "quorvia.db");
  ASSERT_TRUE(db);
  log::Capture capture;
  auto failed = db->with([](Conn& conn) -> Result<void> {
    // Both statements succeed, so the connection is inside a transaction with one row written when
    // the closure gives up.
    if (auto begun = conn.exec("BEGIN; INSERT INTO config_TOPICS (ID, NAME) VALUES ('t1', 'Garden')"); !begun) {
      return begun;
    }
    return std::unexpected(DbError{SQLITE_ERROR, "closure gave up"});
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "closure gave up");  // the closure's error comes back unchanged
  // A transaction left open would make the next BEGIN on this connection fail and would take later
  // writes into it. The count below shows that the row went with the rollback.
  EXPECT_FALSE(db->with([](Conn& conn) { return conn.in_transaction(); }));
  EXPECT_EQ(text_of(*db, "SELECT COUNT(*) FROM config_TOPICS"), "0");
  auto events = capture.named("db_transaction_left_open");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::error);
  EXPECT_EQ(events[0].module, "quorvia::db");
}

// The backend's own connection refuses schema writes and calls of risky functions from the file's schema.
TEST(DbOpen, ConnectionIsDefensive) {
  TempDir dir;
  auto db = open_ok(dir / "quorvia.db");
  ASSERT_TRUE(db);
  EXPECT_EQ(text_of(*db, "PRAGMA trusted_schema"), "0");
  auto written = db->with([](Conn& conn) {
    // On a defensive connection SQLite ignores the request to turn writable_schema on, so it is
    // the UPDATE that fails and its message that comes back.
    return conn.exec("PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = 'x' WHERE name = 'config_TOPICS'");
  });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "table sqlite_master may not be modified");
}

TEST(DbStmt, ReadsEachStorageClassWithItsColumnName) {
  TempDir dir;
  auto db = open_ok(dir / "quorvia.db");
  ASSERT_TRUE(db);
  auto checked = db->with([](Conn& conn) -> Result<void> {
    // QV_TRY hands out the value or returns the error from the closure, which is why the lambda
    // spells out Result<void>. Such an early return shows up in the check of `checked` at the end.
    auto stmt = QV_TRY(conn.prepare("SELECT 7 AS i, 1.5 AS r, 'x' AS t, X'00FF' AS b, NULL AS n"));
    EXPECT_TRUE(QV_TRY(stmt.step()));
    const ColumnType want[] = {ColumnType::integer, ColumnType::real, ColumnType::text, ColumnType::blob,
                               ColumnType::null};
    const char* names[] = {"i", "r", "t", "b", "n"};
    for (int c = 0; c < 5; ++c) {
      EXPECT_EQ(stmt.type(c), want[c]) << c;
      EXPECT_EQ(stmt.column_name(c), names[c]);
    }
    // The length is given because the literal starts with a NUL byte; without it the string would
    // be empty and would no longer test the stored bytes.
    EXPECT_EQ(stmt.blob(3), std::string("\x00\xff", 2));
    EXPECT_EQ(stmt.blob(4), "");
    return {};
  });
  EXPECT_TRUE(checked);
}

TEST(DbWipe, EmptiesEveryTableInNameOrder) {
  TempDir dir;
  auto db = open_ok(dir / "quorvia.db");
  ASSERT_TRUE(db);
  // A child sorted after its parent needs the deferred check; an AUTOINCREMENT table brings
  // sqlite_sequence; a quote in a name has to survive the quoting.
  exec(*db, R"sql(
    CREATE TABLE zz_child (TOPIC TEXT NOT NULL REFERENCES config_TOPICS (ID));
    CREATE TABLE counters (N INTEGER PRIMARY KEY AUTOINCREMENT, V TEXT);
    CREATE TABLE "odd""name" (X TEXT);
    INSERT INTO config_TOPICS (ID, NAME) VALUES ('t1', 'Garden');
    INSERT INTO zz_child VALUES ('t1');
    INSERT INTO counters (V) VALUES ('a'), ('b');
    INSERT INTO "odd""name" VALUES ('x');
    INSERT INTO user_data_AGENT_TRACES (TRACE_ID, REQUEST_ID, SESSION_ID, MESSAGE_ID, USER_ID)
      VALUES ('t1', 'r', 's', 'm', 'u');
    INSERT INTO user_data_AGENT_SPANS (SPAN_ID, TRACE_ID, NAME, SPAN_TYPE, START_OFFSET_MS)
      VALUES ('s1', 't1', 'n', 'tool', 0);
    INSERT INTO config_SYSTEM_SETTINGS (SETTINGS_ID, CONFIG) VALUES ('default', '{}');
  )sql");

  auto names = wipe(*db);
  ASSERT_TRUE(names) << names.error().text();
  // The first twelve entries are the config_ tables. "counters" follows them because 'n' sorts
  // before 'u' in the third letter, and together with the seven names below the list has 19
  // entries.
  std::vector<std::string> want(kTables.begin(), kTables.begin() + 12);
  for (const char* extra : {"counters", "odd\"name", "user_data_AGENT_SPANS", "user_data_AGENT_TRACES",
                            "user_data_CONVERSATIONS", "user_data_CONVERSATION_TAILS", "zz_child"}) {
    want.emplace_back(extra);
  }
  EXPECT_EQ(*names, want);
  for (const auto& table : want) {
    EXPECT_EQ(text_of(*db, "SELECT COUNT(*) FROM " + quote_ident(table)), "0") << table;
  }
  // sqlite_sequence is not among the returned names, yet its rows must go too, or AUTOINCREMENT
  // would count on from the old numbers.
  EXPECT_EQ(text_of(*db, "SELECT COUNT(*) FROM sqlite_sequence"), "0");
  // Wiping removes rows, not schema: the version and the five declared indexes have to survive, so
  // the file needs no new set-up.
  EXPECT_EQ(text_of(*db, "PRAGMA user_version"), "20");
  EXPECT_EQ(column_of(*db, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL").size(), 5u);
}

TEST(DbWipe, FailureLeavesEveryTableAsItWas) {
  struct Case {
    std::string_view name, trigger;
    int code;
  };
  // Tables are emptied in name order, which both triggers depend on. config_CREDENTIALS is emptied
  // before config_TOPICS fails, so there is a delete to undo. The orphan span is inserted while
  // user_data_CONVERSATIONS is emptied, after user_data_AGENT_SPANS had its turn, so it is still
  // there at COMMIT.
  const Case kCases[] = {
      // A delete fails part-way through.
      {"delete", "CREATE TRIGGER keep BEFORE DELETE ON config_TOPICS BEGIN SELECT RAISE(ABORT, 'kept'); END",
       SQLITE_CONSTRAINT_TRIGGER},
      // Every delete succeeds, but the deferred reference check fails the COMMIT, which leaves SQLite
      // inside the transaction unless it is rolled back.
      {"commit",
       "CREATE TRIGGER orphan AFTER DELETE ON user_data_CONVERSATIONS BEGIN "
       "INSERT INTO user_data_AGENT_SPANS (SPAN_ID, TRACE_ID, NAME, SPAN_TYPE, START_OFFSET_MS) "
       "VALUES ('s9', 'no-such-trace', 'n', 'tool', 0); END",
       SQLITE_CONSTRAINT_FOREIGNKEY},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir / "quorvia.db";
    std::string before;
    {
      auto db = open_ok(file);
      ASSERT_TRUE(db);
      exec(*db, R"sql(
        INSERT INTO config_CREDENTIALS (CREDENTIAL_ID, NAME, VENDOR, SECRET_VALUE) VALUES ('c1', 'n', 'v', 's');
        INSERT INTO config_TOPICS (ID, NAME) VALUES ('t1', 'Garden');
        INSERT INTO user_data_CONVERSATIONS (CONVERSATION_KEY, MESSAGES) VALUES ('chat', '[]');
      )sql");
      exec(*db, c.trigger);
      // The snapshot is taken after the trigger is created, because the trigger is part of the
      // schema text being compared.
      before = snapshot(*db);

      auto names = wipe(*db);
      ASSERT_FALSE(names);
      EXPECT_EQ(names.error().code, c.code) << names.error().text();
      EXPECT_FALSE(db->with([](Conn& conn) { return conn.in_transaction(); }));
      EXPECT_EQ(snapshot(*db), before);
      // The connection is usable again and what it writes now is kept.
      exec(*db, "INSERT INTO config_TOPICS (ID, NAME) VALUES ('t2', 'Later')");
    }
    // Opening the file again reads what was committed. Had 't2' been written inside a leftover
    // transaction, closing the first connection would have dropped it.
    auto db = open_ok(file);
    ASSERT_TRUE(db);
    EXPECT_EQ(text_of(*db, "SELECT group_concat(ID) FROM (SELECT ID FROM config_TOPICS ORDER BY ID)"), "t1,t2");
  }
}

TEST(DbCompact, TruncatesLogAndShrinksFile) {
  TempDir dir;
  const auto file = dir / "quorvia.db";
  auto db = open_ok(file);
  ASSERT_TRUE(db);
  // 500 rows of 2000 hex digits make about 1 MB. Deleting all but row 7 frees pages without
  // shrinking the file, and the checkpoint moves everything into the main file, so `big` measures
  // a file that is mostly free space.
  exec(*db,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
       "INSERT INTO config_TOPICS (ID, NAME) SELECT i, hex(randomblob(1000)) FROM n;"
       "DELETE FROM config_TOPICS WHERE ID <> '7';"
       "PRAGMA wal_checkpoint(TRUNCATE);");
  const auto big = std::filesystem::file_size(file);
  // The checkpoint emptied the log, so one more write is needed to give compact something to
  // truncate.
  exec(*db, "INSERT INTO config_TOPICS (ID, NAME) VALUES ('8', 'after')");
  ASSERT_GT(std::filesystem::file_size(dir / "quorvia.db-wal"), 0u);

  auto done = compact(*db);
  ASSERT_TRUE(done) << done.error().text();
  // Truncating keeps the log file in place with zero bytes while the connection is open, so its
  // size can still be read.
  EXPECT_EQ(std::filesystem::file_size(dir / "quorvia.db-wal"), 0u);
  EXPECT_LT(std::filesystem::file_size(file), big / 4);
  EXPECT_EQ(text_of(*db, "SELECT group_concat(ID) FROM (SELECT ID FROM config_TOPICS ORDER BY ID)"), "7,8");
}

TEST(DbIds, NewIdIsVersion4Hex) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto id = new_id();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // In a version 4 UUID the 13th hex digit is 4 and the 17th is 8, 9, a or b. The dashed form
    // has two dashes before the version digit, so index 12 here becomes 14 there.
    EXPECT_EQ(id[12], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[16]), std::string_view::npos) << id;
    seen.insert(id);

    const auto uuid = new_uuid();
    ASSERT_EQ(uuid.size(), 36u);
    for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(uuid[at], '-') << uuid;
    EXPECT_EQ(uuid[14], '4') << uuid;
  }
  // A set drops duplicates, so 64 entries mean that no id came up twice.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(DbIso, ReplacesOnlyTheFirstBlank) {
  struct Case {
    std::optional<std::string> in, want;
  };
  // An absent value stays absent and an empty one stays empty. In the third case the blank before
  // "extra" must survive, and a text that already has its 'T' has no blank to replace.
  const Case kCases[] = {
      {std::nullopt, std::nullopt},
      {"2024-05-01 09:30:00", "2024-05-01T09:30:00"},
      {"2024-05-01 09:30:00 extra", "2024-05-01T09:30:00 extra"},
      {"2024-05-01T09:30:00Z", "2024-05-01T09:30:00Z"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in.value_or("<absent>"));
    EXPECT_EQ(iso(c.in), c.want);
  }
}

TEST(DbQuoteIdent, DoublesInnerQuotes) {
  EXPECT_EQ(quote_ident("config_TOPICS"), "\"config_TOPICS\"");
  // The three inner quotes become six and the outer pair makes eight. A single quote has no
  // meaning inside a quoted identifier and stays as it is.
  EXPECT_EQ(quote_ident("a\"b\"\""), "\"a\"\"b\"\"\"\"\"");
  EXPECT_EQ(quote_ident("it's"), "\"it's\"");
}

TEST(DbStmt, BindsAndReadsValues) {
  TempDir dir;
  auto db = open_ok(dir / "quorvia.db");
  ASSERT_TRUE(db);
  db->with([](Conn& conn) {
    auto stmt = conn.prepare("SELECT ?, ?, ?, ?, ?, ?, ?");
    ASSERT_TRUE(stmt);
    const std::string with_nul("a\0b", 3);
    // The absent optional and nullptr are both bound as NULL, while an optional holding "" is
    // bound as empty text. The reads below tell them apart through text(), which gives nullopt
    // only for NULL.
    stmt->bind_all(std::int64_t{INT64_MIN}, 2.5, with_nul, nullptr, std::optional<std::string>(),
                   std::optional<std::string>(""), "é");
    auto row = stmt->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(stmt->column_count(), 7);
    EXPECT_EQ(stmt->int64(0), INT64_MIN);
    EXPECT_EQ(stmt->real(1), 2.5);
    EXPECT_EQ(stmt->text(2), with_nul);
    EXPECT_TRUE(stmt->is_null(3));
    EXPECT_EQ(stmt->text(3), std::nullopt);
    EXPECT_EQ(stmt->text_or_empty(4), "");
    EXPECT_EQ(stmt->text(5), std::optional<std::string>(""));
    EXPECT_EQ(stmt->text(6), "é");

    auto bad_index = conn.prepare("SELECT ?");
    ASSERT_TRUE(bad_index);
    // The statement has one parameter, so index 2 is out of range. The bind itself is not checked
    // here: its error comes back from the next step.
    bad_index->bind(2, 1);
    auto failed = bad_index->step();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, SQLITE_RANGE);

    auto bad_sql = conn.prepare("SELEC 1");
    ASSERT_FALSE(bad_sql);
    EXPECT_NE(bad_sql.error().text().find("syntax error"), std::string::npos) << bad_sql.error().text();

    auto counted = conn.scalar_int("SELECT COUNT(*) FROM config_TOPICS WHERE NAME = ?", "none");
    ASSERT_TRUE(counted);
    EXPECT_EQ(*counted, std::optional<std::int64_t>(0));
    // COUNT(*) above yields a row holding 0, whereas this query yields no row. The inner optional
    // keeps those apart, and neither is an error.
    auto none = conn.scalar_text("SELECT NAME FROM config_TOPICS");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
  });
}

// The statements prepared on the connection now, finished or not.
int statements_of(Conn& conn) {
  int count = 0;
  // sqlite3_next_stmt starts from the first statement when given null and returns null after the
  // last.
  for (sqlite3_stmt* s = sqlite3_next_stmt(conn.handle(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(conn.handle(), s))
    ++count;
  return count;
}

// A statement that ended is used again for the same text: reset, without the bindings of its last use, never
// while another user holds it, and it follows changes of the schema it reads.
TEST(DbStmt, EndedStatementsAreReusedClean) {
  TempDir dir;
  auto db = open_ok(dir / "quorvia.db");
  ASSERT_TRUE(db);
  exec(*db, "CREATE TABLE t (x); INSERT INTO t VALUES (1), (2)");
  db->with([](Conn& conn) {
    // The connection may already hold statements from its set-up, so the counts below are compared
    // with this number instead of fixed values.
    const int before = statements_of(conn);
    {
      auto first = conn.prepare("SELECT ?, (SELECT COUNT(*) FROM t)");
      ASSERT_TRUE(first);
      first->bind(1, "bound");
      ASSERT_TRUE(first->step().value_or(false));
      EXPECT_EQ(first->text(0), "bound");
      // Held by `first`: the same text gets a statement of its own.
      auto second = conn.prepare("SELECT ?, (SELECT COUNT(*) FROM t)");
      ASSERT_TRUE(second);
      EXPECT_EQ(statements_of(conn), before + 2);
    }
    for (int use = 0; use < 3; ++use) {
      auto again = conn.prepare("SELECT ?, (SELECT COUNT(*) FROM t)");
      ASSERT_TRUE(again);
      ASSERT_TRUE(again->step().value_or(false));
      EXPECT_EQ(again->text(0), std::nullopt) << "no binding left from an earlier use";
      EXPECT_EQ(again->int64(1), 2);
    }
    // Two statements were made while `first` and `second` overlapped. The three later uses came
    // one after another, so they were served from those two.
    EXPECT_EQ(statements_of(conn), before + 2) << "no statement prepared again";

    // `again` has ended by now. SQLite refuses to drop a table while a statement is still reading
    // it, which is also why `after_change` has a scope of its own. The new table has one row, so a
    // count of 2 would be a stale answer.
    ASSERT_TRUE(conn.exec("DROP TABLE t; CREATE TABLE t (x, y); INSERT INTO t VALUES (1, 2)"));
    {
      auto after_change = conn.prepare("SELECT ?, (SELECT COUNT(*) FROM t)");
      ASSERT_TRUE(after_change);
      ASSERT_TRUE(after_change->step().value_or(false));
      EXPECT_EQ(after_change->int64(1), 1);
    }
    ASSERT_TRUE(conn.exec("DROP TABLE t"));
    auto gone = conn.prepare("SELECT ?, (SELECT COUNT(*) FROM t)");
    ASSERT_TRUE(gone) << "the kept statement is handed out";
    EXPECT_FALSE(gone->step()) << "and fails as a fresh one would";
  });
}

}  // namespace
}  // namespace quorvia::db
