/*
 * Checks the steps that bring older database files up to version 20, in two ways. Fixture scripts
 * are built into files and opened through Db::open, which shows the result of the whole chain and
 * the backup it writes. Single step functions run on a Scratch, an in-memory database with just
 * the tables a case needs. Results are compared as exact text, so key order and spacing matter: a
 * setup document that still has its blank after a colon was not written again.
 */
#include "backend/store/migration_steps.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/try.hpp"
#include "backend/store/db.hpp"
#include "backend/store/migrations.hpp"
#include "backend/store/nav_order.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::migrations {
namespace {

using testing::TempDir;

// An in-memory database holding the given SQL, to run single steps on.
class Scratch {
 public:
  // The connection is opened before the setup SQL runs. A constructor cannot use ASSERT, so bad
  // setup SQL is recorded as a failure and the test goes on.
  explicit Scratch(std::string_view sql) : conn_(open()) {
    auto done = conn_.exec(sql);
    EXPECT_TRUE(done) << done.error().text();
  }
  // conn_ is destroyed after this body runs and may still hold prepared statements.
  // sqlite3_close_v2 accepts that and puts off the real close until the last of them is finalized.
  ~Scratch() { sqlite3_close_v2(conn_.handle()); }
  // A copy would share the handle, and both destructors would close it.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  db::Conn& conn() { return conn_; }
  // The first column of every row, "NULL" for SQL NULL.
  std::vector<std::string> rows(std::string_view sql) {
    std::vector<std::string> out;
    auto stmt = conn_.prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    // The loop below ends on the last row and on a step error alike, so a failing query gives the
    // rows read up to then.
    if (!stmt) return out;
    while (stmt->step().value_or(false)) out.push_back(stmt->text(0).value_or("NULL"));
    return out;
  }
  // The first column of the first row, "<none>" when there is no row.
  std::string text(std::string_view sql) {
    auto all = rows(sql);
    return all.empty() ? "<none>" : all.front();
  }
  bool has_table(std::string_view name) { return table_exists(conn_, name).value_or(false); }

 private:
  static db::Conn open() {
    // Every connection to ":memory:" gets a database of its own, so two Scratch objects in one
    // test share nothing.
    sqlite3* raw = nullptr;
    sqlite3_open(":memory:", &raw);
    return db::Conn(raw);
  }
  db::Conn conn_;
};

// Calls the step directly instead of going through migrate, so a test sees the effect of this step
// alone and can start from tables that no real file need have in that form.
void run(db::Result<void> (*step)(db::Conn&), Scratch& db) {
  auto done = step(db.conn());
  ASSERT_TRUE(done) << done.error().text();
}

// ---- Fixture databases of older versions, opened the way the backend opens them.

std::filesystem::path build_fixture(const TempDir& dir, std::string_view script) {
  const auto file = dir / "quorvia.db";
  // One transaction for the whole script: it is built in a fraction of the time.
  const std::string sql =
      "BEGIN;\n" + testing::read_file(testing::source_dir() / "tests/fixtures" / script) + "\nCOMMIT;";
  // The added BEGIN and COMMIT lines are 15 characters long, so a size above 20 shows that the
  // script was found and is not empty.
  EXPECT_GT(sql.size(), 20u) << script;
  sqlite3* raw = nullptr;
  sqlite3_open(file.c_str(), &raw);
  EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
  // The file must be closed before it is returned, since callers dump it or open it as the backend
  // would.
  sqlite3_close_v2(raw);
  return file;
}

// Schema and rows of a database file, in an order that VACUUM does not change.
std::string dump(const std::filesystem::path& file) {
  sqlite3* raw = nullptr;
  // Opened read-only, so that looking at a file or its backup cannot change it or create it.
  sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  db::Conn conn(raw);
  std::string out;
  std::vector<std::string> tables;
  {
    auto stmt =
        conn.prepare("SELECT type, name, sql, user_version FROM sqlite_master, pragma_user_version ORDER BY name");
    while (stmt && stmt->step().value_or(false)) {
      out += stmt->text_or_empty(0) + " " + stmt->text_or_empty(1) + " v" + stmt->text_or_empty(3) + ": " +
             stmt->text_or_empty(2) + "\n";
      // The table names are collected first and read after the schema statement has ended.
      if (stmt->text_or_empty(0) == "table") tables.push_back(stmt->text_or_empty(1));
    }
  }
  for (const auto& table : tables) {
    auto stmt = conn.prepare("SELECT * FROM " + db::quote_ident(table));
    std::vector<std::string> rows;
    while (stmt && stmt->step().value_or(false)) {
      std::string row;
      for (int i = 0; i < stmt->column_count(); ++i) row += stmt->text(i).value_or("NULL") + "|";
      rows.push_back(row);
    }
    // VACUUM may give new rowids to a table without an INTEGER PRIMARY KEY, and with them a new
    // reading order. Sorting the finished lines makes the dump depend on content alone.
    std::ranges::sort(rows);
    for (const auto& row : rows) out += table + ": " + row + "\n";
  }
  // `conn` still exists here and may hold statements, so the tolerant sqlite3_close_v2 is used
  // again.
  sqlite3_close_v2(raw);
  return out;
}

// Does for an opened Db what Scratch::rows does for a bare connection, including "NULL" for SQL
// NULL.
std::vector<std::string> query(db::Db& db, std::string_view sql) {
  return db.with([&](db::Conn& conn) {
    std::vector<std::string> out;
    auto stmt = conn.prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    while (stmt && stmt->step().value_or(false)) out.push_back(stmt->text(0).value_or("NULL"));
    return out;
  });
}

// None of these names may be left after an upgrade, whichever of the three fixture versions it
// started from.
constexpr std::string_view kRetiredTables[] = {
    "user_data_NODE_TRACES",       "user_data_NODE_SPANS",    "config_NODE_CONFIG", "config_NODE_USERS",
    "config_NODE_CATEGORY",        "config_AGENT_CONFIG",     "config_AGENT_USERS", "config_AGENT_CATEGORY",
    "config_OAUTH_CLIENTS",        "config_OAUTH_GRANTS",     "config_TOOL_CONFIG", "config_TOOL_CATEGORY",
    "config_DATABASE_CONNECTIONS", "config_WORKSPACE_CONFIG", "config_MCP_CLIENTS", "config_MCP_CONNECTIONS",
    "config_SKILL_CONFIG",         "config_SKILL_CATEGORY",   "config_MENU_ITEMS",
};

TEST(MigrationFixtures, OpenAtCurrentVersionAfterBackup) {
  struct Case {
    std::string_view script;
    int version;
  };
  // The number is the version the script leaves in the file. The test needs it to work out the
  // name of the backup.
  constexpr Case kCases[] = {{"quorvia_v0.sql", 0}, {"quorvia_v7.sql", 7}, {"quorvia_v18.sql", 18}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.script);
    TempDir dir;
    const auto file = build_fixture(dir, c.script);
    // This has to be read before the open, which changes the file in place.
    const std::string before = dump(file);

    auto db = db::Db::open(file);
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_EQ(query(**db, "PRAGMA user_version"), std::vector<std::string>{"20"});

    // The name carries the version the file had, not the one it reaches: version 7 gives
    // quorvia.db.v7.bak. Comparing the whole list also shows that a chain of many steps writes a
    // single backup.
    const auto backup = dir / ("quorvia.db.v" + std::to_string(c.version) + ".bak");
    EXPECT_EQ(backups(file), std::vector{backup});
    EXPECT_EQ(dump(backup), before);

    const auto tables = query(**db, "SELECT name FROM sqlite_master WHERE type = 'table'");
    for (auto retired : kRetiredTables) EXPECT_EQ(std::ranges::count(tables, retired), 0) << retired;
    for (auto fresh : {"config_USERS", "config_CLOUD_OUTBOX", "config_TOPICS", "config_TASK_RUNS"}) {
      EXPECT_EQ(std::ranges::count(tables, fresh), 1) << fresh;
    }
    // Every document the steps wrote is compact JSON.
    for (const auto& text : query(**db,
                                  "SELECT CONFIG FROM config_SYSTEM_SETTINGS UNION ALL "
                                  "SELECT CONFIG FROM config_TASK_CONFIG")) {
      auto parsed = json::parse(text);
      ASSERT_TRUE(parsed) << text;
      // Parsing and dumping again gives the same text only when the stored text is already
      // compact; a blank after a colon would be lost and show up as a difference.
      EXPECT_EQ(json::dump(*parsed), text);
    }
  }
}

TEST(MigrationFixtures, UnversionedFileCarriesItsRowsForward) {
  TempDir dir;
  auto db = db::Db::open(build_fixture(dir, "quorvia_v0.sql"));
  ASSERT_TRUE(db) << db.error().text();
  auto& d = **db;

  // The built-in agent's settings, through every step that touched them, end in the settings document.
  EXPECT_EQ(query(d, "SELECT CONFIG FROM config_SYSTEM_SETTINGS WHERE SETTINGS_ID = 'default'"),
            std::vector<std::string>{
                R"({"theme":"dark","language":"en","onboarding_completed":true,"agent_upload":{"config":)"
                R"({"label":"Quorvia","browser":"Work Mac","chat_model":"m1","browser_devtools":true},)"
                R"("description":"The built-in agent"}})"});
  // The helper agent's settings folded into the task that named it; the query task went with its runs.
  EXPECT_EQ(
      query(d, "SELECT ID || ' ' || CONFIG FROM config_TASK_CONFIG ORDER BY ID"),
      (std::vector<std::string>{R"(t1 {"prompt":"Summarise","label":"Daily","browser":"Attic","chat_model":"m2"})",
                                R"(t3 {"prompt":"p"})"}));
  EXPECT_EQ(query(d, "SELECT RUN_ID FROM config_TASK_RUNS"), std::vector<std::string>{"r1"});
  // cid is the column's position, so these are the last two columns in reverse. In a fresh file
  // TRIGGER is the fourth column, so an upgraded config_TASK_RUNS has another column order and
  // must be read by name.
  EXPECT_EQ(query(d, "SELECT name FROM pragma_table_info('config_TASK_RUNS') ORDER BY cid DESC LIMIT 2"),
            (std::vector<std::string>{"RECORDING", "TRIGGER"}));

  // The loopback machine stays under a new opaque id (its index made again); the other goes with its key.
  EXPECT_EQ(query(d,
                  "SELECT MACHINE_NAME || ' ' || length(ID) || ' ' || (ID GLOB '*[^0-9a-f]*') "
                  "FROM config_REMOTE_MACHINES"),
            std::vector<std::string>{"Laptop 32 0"});
  EXPECT_EQ(query(d,
                  "SELECT name FROM sqlite_master WHERE tbl_name = 'config_REMOTE_MACHINES' AND sql IS NOT NULL "
                  "AND type = 'index'"),
            std::vector<std::string>{"REMOTE_MACHINES_HOST"});
  EXPECT_EQ(query(d, "SELECT CREDENTIAL_ID FROM config_CREDENTIALS ORDER BY 1"),
            (std::vector<std::string>{"c1", "c6"}));

  EXPECT_EQ(query(d, "SELECT SCOPE FROM config_NAV_ORDER"), std::vector<std::string>{"tasks"});
  // Both roles end with the AGENT_ prefix, which step 1 puts in place of NODE_.
  EXPECT_EQ(query(d, "SELECT USER_ROLE FROM config_USERS ORDER BY USER_ID"),
            (std::vector<std::string>{"AGENT_ADMIN", "AGENT_READER"}));
  EXPECT_EQ(query(d,
                  "SELECT TRACE_ID || ' ' || AGENT_NAME || ' ' || ENTRY_POINT FROM user_data_AGENT_TRACES "
                  "ORDER BY 1"),
            (std::vector<std::string>{"tr1 quorvia agent_api", "tr2 quorvia chat"}));
  EXPECT_EQ(query(d, "SELECT SPAN_ID FROM user_data_AGENT_SPANS"), std::vector<std::string>{"sp1"});
  // The spans' foreign key must name the agent traces table. A reference left on the old node
  // table would point to one that no longer exists. "table" is quoted because it is an SQL
  // keyword.
  EXPECT_EQ(query(d, "SELECT \"table\" FROM pragma_foreign_key_list('user_data_AGENT_SPANS')"),
            std::vector<std::string>{"user_data_AGENT_TRACES"});
  // Nothing ever drops the inert sessions table.
  EXPECT_EQ(query(d, "SELECT SESSION_ID FROM user_data_SESSIONS"), std::vector<std::string>{"s1"});
}

TEST(MigrationFixtures, Version7KeepsLoopbackMachinesAndFoldsBrowserTools) {
  TempDir dir;
  auto db = db::Db::open(build_fixture(dir, "quorvia_v7.sql"));
  ASSERT_TRUE(db) << db.error().text();
  auto& d = **db;

  EXPECT_EQ(query(d, "SELECT MACHINE_NAME FROM config_REMOTE_MACHINES ORDER BY ID"),
            (std::vector<std::string>{"Browser", "Named", "Shouted", "Six"}));
  EXPECT_EQ(query(d, "SELECT CREDENTIAL_ID FROM config_CREDENTIALS ORDER BY 1"),
            (std::vector<std::string>{"c1", "c2", "c3", "c4"}));
  // The settings' own keys stay in front and agent_upload is added at the end. A description that
  // is null is written as null, not left out.
  EXPECT_EQ(query(d, "SELECT CONFIG FROM config_SYSTEM_SETTINGS"),
            std::vector<std::string>{R"({"onboarding_completed":true,"theme":"light","agent_upload":{"config":)"
                                     R"({"label":"Quorvia","browser_devtools":true,"browser":"Attic"},)"
                                     R"("description":null}})"});
  // The decision task went with its run; the plain one got its browser back from the "Browser" tool.
  EXPECT_EQ(query(d, "SELECT ID || ' ' || CONFIG FROM config_TASK_CONFIG"),
            std::vector<std::string>{R"(t1 {"prompt":"Go","browser":"Work Mac"})"});
  // TRIGGER is an SQL keyword and has to be quoted as a column name.
  EXPECT_EQ(query(d, "SELECT RUN_ID || ' ' || \"TRIGGER\" FROM config_TASK_RUNS"),
            std::vector<std::string>{"r1 manual"});
  EXPECT_EQ(query(d, "SELECT SCOPE FROM config_NAV_ORDER"), std::vector<std::string>{"tasks"});
}

// A 'default' settings row that is not an object must not cost the built-in agent its settings when the
// agent table is dropped.
TEST(MigrationFixtures, Version18KeepsAgentSettingsOverNonObjectSettings) {
  TempDir dir;
  auto db = db::Db::open(build_fixture(dir, "quorvia_v18.sql"));
  ASSERT_TRUE(db) << db.error().text();
  // The document holds nothing but agent_upload: the value that was not an object could not take a
  // key, so a new object stands in its place.
  EXPECT_EQ(query(**db, "SELECT CONFIG FROM config_SYSTEM_SETTINGS"),
            std::vector<std::string>{R"({"agent_upload":{"config":{"label":"Quorvia","browser_devtools":true,)"
                                     R"("chat_model":"m1"},"description":null}})"});
}

// A file's order documents stay as they were written whole; elements placed after the upgrade join them.
TEST(MigrationFixtures, Version18OrderTakesPlacementsOnItsDocument) {
  TempDir dir;
  auto db = db::Db::open(build_fixture(dir, "quorvia_v18.sql"));
  ASSERT_TRUE(db) << db.error().text();
  // Placing and reading share one closure, so the document is read on the connection that has just
  // written the element. QV_TRY_VOID leaves with the error if the placing fails.
  auto order = (*db)->with([](db::Conn& conn) -> db::Result<Json> {
    QV_TRY_VOID(nav_order::place_last_in(conn, "tasks", "root", "i", "t2"));
    return nav_order::document_in(conn, "tasks");
  });
  ASSERT_TRUE(order) << order.error().text();
  // The element from the old document comes first and has no "t". The one placed now follows it
  // and carries "t":1.
  EXPECT_EQ(json::dump(*order), R"({"root":[{"k":"i","id":"t1"},{"k":"i","id":"t2","t":1}]})");
}

TEST(MigrationFixtures, FailingStepLeavesTheFileAsItWas) {
  TempDir dir;
  const auto file = build_fixture(dir, "quorvia_v0.sql");
  {
    // A TEXT primary key admits NULL in SQLite; the rebuilt table's NOT NULL name column refuses it.
    sqlite3* raw = nullptr;
    sqlite3_open(file.c_str(), &raw);
    // The row is added to the closed fixture through a connection of its own, closed again before
    // the dump, so that `before` already contains it.
    ASSERT_EQ(sqlite3_exec(raw, "INSERT INTO config_SKILL_CONFIG VALUES (NULL, '{}')", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close_v2(raw);
  }
  const std::string before = dump(file);

  // migrate is called on a raw connection here, not through Db::open, so the state of the
  // connection can be inspected after the failure.
  sqlite3* raw = nullptr;
  sqlite3_open(file.c_str(), &raw);
  db::Conn conn(raw);
  log::Capture events;
  // The second round shows that a failure leaves things ready for another try: it must fail in the
  // same way and not trip over remains of the first.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto migrated = migrate(conn);
    ASSERT_FALSE(migrated);
    // Foreign keys must be on and no transaction open, even when a step has failed. Otherwise
    // later writes on this connection would go unchecked or never be committed.
    EXPECT_EQ(conn.scalar_int("PRAGMA foreign_keys").value(), 1);
    EXPECT_FALSE(conn.in_transaction());
    const auto failed = events.named("db_migration_failed");
    // The capture spans both rounds, so the count grows with them: one event after the first
    // attempt, two after the second.
    ASSERT_EQ(failed.size(), static_cast<std::size_t>(attempt));
    // The file starts at version 0 and the rebuild that refuses the row belongs to step 1, so "to"
    // stays 1 on both attempts.
    EXPECT_EQ(failed.back().field("to"), "1");
  }
  sqlite3_close_v2(raw);
  EXPECT_EQ(dump(file), before);
  // The second attempt reuses the first one's backup.
  const auto written = backups(file);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(dump(written[0]), before);
  // Only the second attempt found a backup already there, hence one event for two attempts.
  EXPECT_EQ(events.named("db_migration_backup_reused").size(), 1u);
}

// ---- Step 1

TEST(Step1, RebuildsNameKeyedTableUnderAnOpaqueId) {
  // The key column is in lower case here, so the step has to find it whatever its case and keep
  // the spelling. The CHECK and the index are there to show what a rebuild carries over.
  Scratch db(R"sql(
    CREATE TABLE config_REMOTE_MACHINES (machine_name TEXT PRIMARY KEY, HOST TEXT NOT NULL DEFAULT 'localhost',
                                         PORT INTEGER CHECK (PORT > 0));
    CREATE INDEX machines_host ON config_REMOTE_MACHINES (HOST);
    INSERT INTO config_REMOTE_MACHINES VALUES ('Laptop', '127.0.0.1', 9222), ('Desk', 'localhost', 9223);
  )sql");
  run(to_1, db);

  EXPECT_EQ(db.rows("SELECT name FROM pragma_table_info('config_REMOTE_MACHINES')"),
            (std::vector<std::string>{"ID", "machine_name", "HOST", "PORT"}));
  // ID becomes the primary key, and the old key column becomes NOT NULL UNIQUE. HOST keeps its NOT
  // NULL and its default, while the CHECK on PORT is not part of the new table.
  EXPECT_EQ(db.text("SELECT sql FROM sqlite_master WHERE name = 'config_REMOTE_MACHINES'"),
            "CREATE TABLE \"config_REMOTE_MACHINES\" (\n  \"ID\" TEXT NOT NULL PRIMARY KEY,\n"
            "  \"machine_name\" TEXT NOT NULL UNIQUE,\n  \"HOST\" TEXT NOT NULL DEFAULT 'localhost',\n"
            "  \"PORT\" INTEGER\n)");
  EXPECT_EQ(db.rows("SELECT machine_name || ' ' || HOST || ' ' || PORT FROM config_REMOTE_MACHINES ORDER BY 1"),
            (std::vector<std::string>{"Desk localhost 9223", "Laptop 127.0.0.1 9222"}));
  // The filter keeps ids of 32 lower-case hex digits and DISTINCT merges equal ones, so "2" means
  // that both rows got a well-formed id of their own.
  EXPECT_EQ(db.text("SELECT COUNT(DISTINCT ID) FROM config_REMOTE_MACHINES "
                    "WHERE length(ID) = 32 AND NOT ID GLOB '*[^0-9a-f]*'"),
            "2");
  // Dropping a table drops its indexes, so the step has to create this one again after the
  // rebuild.
  EXPECT_EQ(db.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"),
            std::vector<std::string>{"machines_host"});
  // The name no longer is the primary key, yet a second 'Desk' must still be refused, now by
  // UNIQUE.
  EXPECT_FALSE(db.conn().exec("INSERT INTO config_REMOTE_MACHINES (ID, machine_name) VALUES ('x', 'Desk')"));
  // The rebuild fills a table under this temporary name. It must be gone afterwards, or the name
  // would be taken.
  EXPECT_FALSE(db.has_table("config_REMOTE_MACHINES__migrating"));
}

TEST(Step1, LeavesTablesItCannotRename) {
  log::Capture events;
  // The node table cannot take the agent table's name because that table exists already, so both
  // stay. config_TOOL_CONFIG has NAME where the step looks for TOOL_NAME, so it cannot be given an
  // id and keeps its columns.
  Scratch db(R"sql(
    CREATE TABLE config_NODE_CONFIG (NODE_NAME TEXT PRIMARY KEY, CONFIG TEXT);
    CREATE TABLE config_AGENT_CONFIG (ID TEXT PRIMARY KEY, AGENT_NAME TEXT, CONFIG TEXT);
    CREATE TABLE config_TOOL_CONFIG (NAME TEXT PRIMARY KEY, CONFIG TEXT);
  )sql");
  run(to_1, db);
  EXPECT_TRUE(db.has_table("config_NODE_CONFIG"));
  EXPECT_TRUE(db.has_table("config_AGENT_CONFIG"));
  EXPECT_EQ(db.rows("SELECT name FROM pragma_table_info('config_TOOL_CONFIG')"),
            (std::vector<std::string>{"NAME", "CONFIG"}));
  const auto skipped = events.named("db_migration_id_skipped");
  // Just the tool table is reported under this event. The event names the table and the column
  // that was looked for.
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].field("table"), "config_TOOL_CONFIG");
  EXPECT_EQ(skipped[0].field("missing"), "TOOL_NAME");
}

TEST(Step1, RenamesStoredNodeValues) {
  // In 'a1' the value appears as a plain entry, as the type of an object and inside a nested list.
  // In 'a2' it stands outside entry_points, and in 'a3' entry_points is not a list.
  Scratch db(R"sql(
    CREATE TABLE config_AGENT_CONFIG (ID TEXT PRIMARY KEY, AGENT_NAME TEXT, CONFIG TEXT);
    INSERT INTO config_AGENT_CONFIG VALUES
      ('a1', 'one', '{"entry_points":["node_api",{"type":"node_api","path":"/x"},"chat",["node_api"]],"m":1}'),
      ('a2', 'two', '{"entry_points": ["chat"], "note": "node_api"}'),
      ('a3', 'three', '{"entry_points":"node_api"}');
    CREATE TABLE config_SYSTEM_SETTINGS (SETTINGS_ID TEXT PRIMARY KEY, CONFIG TEXT);
    INSERT INTO config_SYSTEM_SETTINGS VALUES
      ('default', '{"a":1,"node_port":5,"b":2}'), ('both', '{"node_port":1,"agent_port":2}'), ('bad', 'node_port');
    CREATE TABLE config_USERS (USER_ID TEXT, USER_ROLE TEXT);
    INSERT INTO config_USERS VALUES ('u1', 'NODE_EDITOR'), ('u2', 'AGENT_READER');
  )sql");
  run(to_1, db);
  // Entries and the "type" of objects are renamed, but the nested list is not searched. 'a2' keeps
  // its blanks, so it was not written again, and the string in 'a3' is left alone.
  EXPECT_EQ(db.rows("SELECT CONFIG FROM config_AGENT_CONFIG ORDER BY ID"),
            (std::vector<std::string>{
                R"({"entry_points":["agent_api",{"type":"agent_api","path":"/x"},"chat",["node_api"]],"m":1})",
                R"({"entry_points": ["chat"], "note": "node_api"})", R"({"entry_points":"node_api"})"}));
  // Sorted by id the rows are 'bad', 'both' and 'default'. Text that is not JSON stays. Where both
  // ports exist agent_port keeps its 2 and node_port goes. Otherwise the value 5 moves to
  // agent_port at the end of the object.
  EXPECT_EQ(db.rows("SELECT CONFIG FROM config_SYSTEM_SETTINGS ORDER BY SETTINGS_ID"),
            (std::vector<std::string>{"node_port", R"({"agent_port":2})", R"({"a":1,"b":2,"agent_port":5})"}));
  EXPECT_EQ(db.rows("SELECT USER_ROLE FROM config_USERS ORDER BY USER_ID"),
            (std::vector<std::string>{"AGENT_EDITOR", "AGENT_READER"}));
}

TEST(Step1, NodesSidebarOrderGivesWayToAgents) {
  struct Case {
    std::string_view rows;
    std::vector<std::string> want;
  };
  // SCOPE is the primary key, so renaming 'nodes' while 'agents' exists would clash. In that case
  // the newer row wins and the old one is deleted; alone, 'nodes' becomes 'agents' and keeps its
  // document.
  const Case kCases[] = {
      {"('nodes', 'old'), ('agents', 'new')", {"agents new"}},
      {"('nodes', 'old'), ('tasks', 't')", {"agents old", "tasks t"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rows);
    Scratch db(
        "CREATE TABLE config_NAV_ORDER (SCOPE TEXT PRIMARY KEY, CONFIG TEXT);"
        "INSERT INTO config_NAV_ORDER VALUES " +
        std::string(c.rows));
    run(to_1, db);
    EXPECT_EQ(db.rows("SELECT SCOPE || ' ' || CONFIG FROM config_NAV_ORDER ORDER BY 1"), c.want);
  }
}

// ---- Step 5

TEST(Step5, FoldsTheNamedAgentsSettingsIntoTasks) {
  struct Case {
    std::string_view task, want;
  };
  // The task's own label "mine" beats the agent's "H", and "other" is not among the settings taken
  // over. The copied keys follow in the order tools, browser, chat_model, not in the agent's
  // order. An unknown or non-text agent adds nothing, but its key is still removed.
  const Case kCases[] = {
      {R"({"prompt":"p","agent":"helper","label":"mine"})",
       R"({"prompt":"p","label":"mine","tools":["t"],"browser":"Attic","chat_model":"m"})"},
      {R"({"prompt":"p","agent":"nobody"})", R"({"prompt":"p"})"},
      {R"({"agent":7,"prompt":"p"})", R"({"prompt":"p"})"},
      {R"({"prompt": "p"})", R"({"prompt": "p"})"},  // no agent: not rewritten
      {"not json", "not json"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.task);
    Scratch db(R"sql(
      CREATE TABLE config_AGENT_CONFIG (ID TEXT PRIMARY KEY, AGENT_NAME TEXT, CONFIG TEXT);
      INSERT INTO config_AGENT_CONFIG VALUES
        ('a1', 'helper', '{"label":"H","chat_model":"m","other":1,"browser":"Attic","tools":["t"]}');
      CREATE TABLE config_TASK_CONFIG (ID TEXT PRIMARY KEY, CONFIG TEXT);
    )sql");
    // The document is bound as a parameter, so quotes in it need no escaping and text that is not
    // JSON can be stored too.
    ASSERT_TRUE(db.conn().run("INSERT INTO config_TASK_CONFIG VALUES ('t1', ?)", c.task));
    run(to_5, db);
    EXPECT_EQ(db.text("SELECT CONFIG FROM config_TASK_CONFIG"), c.want);
  }
}

// ---- Steps 6 and 7

TEST(ToolName, MakesAFreeSlug) {
  struct Case {
    std::string_view label, suffix, fallback;
    std::set<std::string> taken;
    std::string_view want;
  };
  // Characters that cannot stand in a name become '_', one for a whole run: the "é" and two blanks
  // of the sixth case give a single one, while the "__" already there stays. Outer underscores are
  // trimmed. The fallback goes in front when the name would start with a digit, and stands alone
  // when nothing is left. A taken name gets _2, then _3.
  const Case kCases[] = {
      {"Team Docs", "shell", "workspace", {}, "Team_Docs_shell"},
      {"3d", "shell", "workspace", {}, "workspace_3d_shell"},
      {"?!", "shell", "workspace", {}, "workspace_shell"},
      {"Team Docs", "shell", "workspace", {"Team_Docs_shell"}, "Team_Docs_shell_2"},
      {"Team Docs", "shell", "workspace", {"Team_Docs_shell", "Team_Docs_shell_2"}, "Team_Docs_shell_3"},
      {"Café  au__lait", "browser", "browser", {}, "Caf_au__lait_browser"},
      {"_x_", "browser", "browser", {}, "x_browser"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(tool_name(c.label, c.suffix, c.fallback, c.taken), c.want);
  }
}

constexpr std::string_view kAgentAndTaskTables = R"sql(
  CREATE TABLE config_AGENT_CONFIG (ID TEXT PRIMARY KEY, AGENT_NAME TEXT, CONFIG TEXT);
  CREATE TABLE config_TASK_CONFIG (ID TEXT PRIMARY KEY, CONFIG TEXT);
)sql";
// TOOL_NAME is UNIQUE, so a step that picked a name already in use would fail on its insert.
constexpr std::string_view kToolTable = R"sql(
  CREATE TABLE config_TOOL_CONFIG (ID TEXT PRIMARY KEY, TOOL_NAME TEXT UNIQUE, TYPE TEXT, CONFIG TEXT,
                                   DESCRIPTION TEXT, CREATED_AT TEXT, UPDATED_AT TEXT);
)sql";

TEST(Step6, WorkspacesBecomeShellTools) {
  // 'b1' has no workspace of its own and is listed by agents of two workspaces, 'a1' and 'a4'.
  // 'b2' has one, and the bash_command of 'b3' is not an object. The agents also cover a padded
  // name, a blank one and one that is not text.
  Scratch db(std::string(kAgentAndTaskTables) + std::string(kToolTable) + R"sql(
    INSERT INTO config_TOOL_CONFIG (ID, TOOL_NAME, TYPE, CONFIG) VALUES
      ('b1', 'b1', 'Bash Command', '{"bash_command":{"command":"ls"}}'),
      ('b2', 'b2', 'Bash Command', '{"bash_command":{"workspace":"Own"}}'),
      ('b3', 'b3', 'Bash Command', '{"bash_command":"ls"}');
    INSERT INTO config_AGENT_CONFIG VALUES
      ('a1', 'one', '{"workspace":"Team Docs","tools":["b1","b2","b3"],"model":"m"}'),
      ('a2', 'two', '{"workspace":" Team Docs ","tools":["a","b",5]}'),
      ('a3', 'three', '{"workspace":"  ","tools":[1]}'),
      ('a4', 'four', '{"workspace":"Other","tools":["b1"]}'),
      ('a5', 'five', '{"workspace":7}');
    INSERT INTO config_TASK_CONFIG VALUES ('t1', '{"workspace":"Team Docs"}');
  )sql");
  run(to_6, db);
  // The workspace key goes in every case, and a usable name adds its shell tool at the end of the
  // list. 'a2' loses the number 5 when its list is rebuilt, whereas 'a3' gains no tool and keeps
  // its [1]. 'a5' had nothing else, so {} is left.
  EXPECT_EQ(db.rows("SELECT CONFIG FROM config_AGENT_CONFIG ORDER BY ID"),
            (std::vector<std::string>{R"({"model":"m","tools":["b1","b2","b3","Team_Docs_shell"]})",
                                      R"({"tools":["a","b","Team_Docs_shell"]})", R"({"tools":[1]})",
                                      R"({"tools":["b1","Other_shell"]})", "{}"}));
  // The task names the same workspace as 'a1' and 'a2', so it gets the same tool and not a second
  // one.
  EXPECT_EQ(db.text("SELECT CONFIG FROM config_TASK_CONFIG"), R"({"tools":["Team_Docs_shell"]})");
  // 'b1' ends with the workspace of 'a1', not that of 'a4'. A workspace already set is not
  // replaced, and a bash_command that is no object is left as it was.
  EXPECT_EQ(db.rows("SELECT TOOL_NAME || ' ' || CONFIG FROM config_TOOL_CONFIG WHERE TYPE = 'Bash Command' ORDER BY 1"),
            (std::vector<std::string>{R"(b1 {"bash_command":{"command":"ls","workspace":"Team Docs"}})",
                                      R"(b2 {"bash_command":{"workspace":"Own"}})", R"(b3 {"bash_command":"ls"})"}));
  // Two distinct workspaces make two tools. " Team Docs " is trimmed before it is compared, so it
  // does not count as a third.
  EXPECT_EQ(db.rows("SELECT TOOL_NAME || ' | ' || CONFIG || ' | ' || DESCRIPTION || ' | ' || length(ID) "
                    "FROM config_TOOL_CONFIG WHERE TYPE = 'Workspace Shell' ORDER BY 1"),
            (std::vector<std::string>{
                R"(Other_shell | {"input_schema":{},"label":"Other shell","workspace_shell":{"workspace":"Other"}} | )"
                R"(A shell and files in the workspace 'Other'. | 32)",
                R"(Team_Docs_shell | {"input_schema":{},"label":"Team Docs shell","workspace_shell":)"
                R"({"workspace":"Team Docs"}} | A shell and files in the workspace 'Team Docs'. | 32)"}));
}

TEST(Step7, BrowserSettingsBecomeBrowserTools) {
  // 'x1' already holds the name Work_Mac_browser, though it is no browser tool, so the new tool
  // must pick another. 'x2' is a browser tool for Attic with dev tools, which can serve 'a3' as it
  // is.
  Scratch db(std::string(kAgentAndTaskTables) + std::string(kToolTable) + R"sql(
    INSERT INTO config_TOOL_CONFIG (ID, TOOL_NAME, TYPE, CONFIG) VALUES
      ('x1', 'Work_Mac_browser', 'Bash Command', '{}'),
      ('x2', 'Attic_b', 'Browser', '{"browser":{"machine":" Attic ","devtools":true}}');
    INSERT INTO config_AGENT_CONFIG VALUES
      ('a1', 'one', '{"browser":"Work Mac","browser_devtools":"true","tools":["x"]}'),
      ('a2', 'two', '{"browser_devtools":true,"m":1}'),
      ('a3', 'three', '{"browser":"Attic","browser_devtools":true}'),
      ('a4', 'four', '{"tools":["y"],"browser":"Work Mac","browser_devtools":true}'),
      ('a5', 'five', '{"label": "no browser"}');
    INSERT INTO config_TASK_CONFIG VALUES ('t1', '{"browser":"Work Mac"}');
  )sql");
  run(to_7, db);
  // The text "true" in 'a1' is not the boolean, so it gets the tool without dev tools, under the
  // name ending in _2. 'a4' has the boolean and gets a tool of its own. 'a2' names no browser, so
  // its flag goes and nothing is added.
  EXPECT_EQ(
      db.rows("SELECT CONFIG FROM config_AGENT_CONFIG ORDER BY ID"),
      (std::vector<std::string>{R"({"tools":["x","Work_Mac_browser_2"]})", R"({"m":1})", R"({"tools":["Attic_b"]})",
                                R"({"tools":["y","Work_Mac_browser_devtools"]})", R"({"label": "no browser"})"}));
  // Same machine and no dev tools, so the task shares the tool made for 'a1'.
  EXPECT_EQ(db.text("SELECT CONFIG FROM config_TASK_CONFIG"), R"({"tools":["Work_Mac_browser_2"]})");
  // Leaving out 'x2' shows what the step created: one tool for each pair of machine and dev tools
  // setting that had none.
  EXPECT_EQ(
      db.rows("SELECT TOOL_NAME || ' | ' || CONFIG || ' | ' || DESCRIPTION FROM config_TOOL_CONFIG "
              "WHERE TYPE = 'Browser' AND ID NOT IN ('x2') ORDER BY 1"),
      (std::vector<std::string>{
          R"(Work_Mac_browser_2 | {"input_schema":{},"label":"Work Mac browser","browser":)"
          R"({"machine":"Work Mac","devtools":false}} | The browser 'Work Mac'.)",
          R"(Work_Mac_browser_devtools | {"input_schema":{},"label":"Work Mac browser + dev tools","browser":)"
          R"({"machine":"Work Mac","devtools":true}} | The browser 'Work Mac', with the web development tools.)"}));
}

TEST(Steps6And7, KeepSettingsWithoutAToolTable) {
  // With no config_TOOL_CONFIG there is nowhere to put a tool. Both steps must then leave the
  // settings in place, since removing them would lose the only copy.
  Scratch db(std::string(kAgentAndTaskTables) +
             R"sql(INSERT INTO config_AGENT_CONFIG VALUES ('a1', 'one', '{"workspace":"W","browser":"B"}');)sql");
  run(to_6, db);
  run(to_7, db);
  EXPECT_EQ(db.text("SELECT CONFIG FROM config_AGENT_CONFIG"), R"({"workspace":"W","browser":"B"})");
}

// ---- Step 8

TEST(Step8, WorkspaceContainerNames) {
  // The map goes from a workspace's name, exactly as stored, to its settings. A non-empty
  // remote_machine puts a workspace on another machine; an empty one counts as local.
  const std::map<std::string, Json> workspaces = {
      {"Team Docs", Json::object()},
      {"My.Project--1", Json::object()},
      {std::string(60, 'A'), Json::object()},
      {"?!?", Json::object()},
      {"Ünï KELVIN \xE2\x84\xAA \xC4\xB0x", Json::object()},
      {"Remote", *json::parse(R"({"remote_machine":"Studio"})")},
      {"Local", *json::parse(R"({"remote_machine":""})")},
      {" Padded ", Json::object()},
  };
  struct Case {
    Json value;
    std::string want;
  };
  const Case kCases[] = {
      {"Team Docs", "quorvia_workspace_team_docs"},
      {"  Team Docs\t", "quorvia_workspace_team_docs"},
      {"My.Project--1", "quorvia_workspace_my.project--1"},
      {std::string(60, 'A'), "quorvia_workspace_" + std::string(48, 'a')},
      {"?!?", "quorvia_workspace_agent_" + md5_hex("?!?").substr(0, 8)},
      {"Ünï KELVIN \xE2\x84\xAA \xC4\xB0x", "quorvia_workspace_n_kelvin_k_i_x"},
      {"Remote", ""},
      {"Local", "quorvia_workspace_local"},
      {"Padded", ""},
      {"Nowhere", ""},
      {7, ""},
      {nullptr, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(workspace_container(workspaces, c.value), c.want);
  }
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Step8, WorkingFolderStaysUnderWorkspace) {
  struct Case {
    Json given;
    std::string_view want;
  };
  // Relative paths start at /workspace, and "." and ".." are resolved before the check:
  // "./a/./b/../c" becomes a/c. "/workspace/../etc" resolves to a folder outside, and
  // "/workspace2" merely shares the leading text, so both fall back to /workspace. The same goes
  // for an empty value or one that is not text.
  const Case kCases[] = {
      {"src", "/workspace/src"},
      {"./a/./b/../c", "/workspace/a/c"},
      {"/workspace/notes", "/workspace/notes"},
      {" /workspace ", "/workspace"},
      {"/tmp", "/workspace"},
      {"/workspace2", "/workspace"},
      {"/workspace/../etc", "/workspace"},
      {"../../..", "/workspace"},
      {"", "/workspace"},
      {nullptr, "/workspace"},
      {5, "/workspace"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.given.dump());
    EXPECT_EQ(docker_working_dir(c.given), c.want);
  }
}

TEST(Step8, LoopbackHosts) {
  struct Case {
    std::string_view host;
    bool want;
  };
  const Case kCases[] = {
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"localhost", true},
      {"  LOCALHOST\t", true},
      {"[::1]", true},
      {"::1", true},
      {"192.168.1.5", false},
      {"studio.local", false},
      {"::ffff:127.0.0.1", false},
      {"", false},
      {"127.0.0.1.evil", false},
      {"0177.0.0.1", false},
      {std::string_view("127.0.0.1\0x", 11), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(loopback(c.host), c.want);
  }
}

TEST(Step8, ConvertsWorkspaceToolsToContainers) {
  // Row 1 and row 4 use a local workspace and row 2 a remote one. Row 3 is not JSON, and the block
  // in row 5 is a list. Row 6 is of a type the step does not convert.
  Scratch db(std::string(kToolTable) + R"sql(
    CREATE TABLE config_WORKSPACE_CONFIG (ID TEXT, WORKSPACE_NAME TEXT, CONFIG TEXT);
    INSERT INTO config_WORKSPACE_CONFIG VALUES ('w1', 'Team Docs', '{}'), ('w2', 'Remote', '{"remote_machine":"x"}');
    INSERT INTO config_TOOL_CONFIG (ID, TOOL_NAME, TYPE, CONFIG) VALUES
      ('1', 's1', 'Workspace Shell', '{"label":"L","workspace_shell":{"workspace":"Team Docs"},"input_schema":{}}'),
      ('2', 's2', 'Workspace Shell', '{"workspace_shell":{"workspace":"Remote"}}'),
      ('3', 's3', 'Workspace Shell', 'not json'),
      ('4', 'c1', 'Bash Command',
       '{"bash_command":{"working_dir":"src","command":"ls","shell":"sh","timeout":5,"workspace":"Team Docs"},"label":"B"}'),
      ('5', 'c2', 'Bash Command', '{"bash_command":[1]}'),
      ('6', 'o1', 'Browser', '{"browser": {}}');
    CREATE TABLE config_NAV_ORDER (SCOPE TEXT PRIMARY KEY, CONFIG TEXT);
    INSERT INTO config_NAV_ORDER VALUES ('workspaces', '{}'), ('tasks', '{}');
  )sql");
  run(to_8, db);
  // The old block is removed and the new one added at the end, after the keys that stay. The
  // command keeps "command" and "timeout", loses "shell", and has "src" resolved to
  // /workspace/src. Where no local container can be worked out the name is "", and the tool is
  // still converted. The browser row keeps its blank.
  EXPECT_EQ(
      db.rows("SELECT TOOL_NAME || ' ' || TYPE || ' ' || CONFIG FROM config_TOOL_CONFIG ORDER BY ID"),
      (std::vector<std::string>{
          R"(s1 Docker Shell {"label":"L","input_schema":{},"docker_shell":{"container":"quorvia_workspace_team_docs","working_dir":"/workspace"}})",
          R"(s2 Docker Shell {"docker_shell":{"container":"","working_dir":"/workspace"}})",
          R"(s3 Docker Shell {"docker_shell":{"container":"","working_dir":"/workspace"}})",
          R"(c1 Docker Command {"label":"B","docker_command":{"command":"ls","timeout":5,"container":"quorvia_workspace_team_docs","working_dir":"/workspace/src"}})",
          R"(c2 Docker Command {"docker_command":{"container":"","working_dir":"/workspace"}})",
          R"(o1 Browser {"browser": {}})"}));
  // The container names depend on this table's rows, so it can be dropped only after the tools
  // have been converted.
  EXPECT_FALSE(db.has_table("config_WORKSPACE_CONFIG"));
  EXPECT_EQ(db.rows("SELECT SCOPE FROM config_NAV_ORDER"), std::vector<std::string>{"tasks"});
}

// ---- Steps 10 and 11

TEST(Step10, BrowserToolsFoldBackIntoSettings) {
  // 'a1' lists two browser tools, 'a2' one without a machine, and 'a3' already has a browser
  // setting. In 'a4' tools is a string, and 'a5' lists no browser tool.
  Scratch db(std::string(kAgentAndTaskTables) + std::string(kToolTable) + R"sql(
    INSERT INTO config_TOOL_CONFIG (ID, TOOL_NAME, TYPE, CONFIG) VALUES
      ('1', 'Work_Mac_browser', 'Browser', '{"browser":{"machine":"Work Mac","devtools":false}}'),
      ('2', 'Attic_browser_devtools', 'Browser', '{"browser":{"machine":" Attic ","devtools":true}}'),
      ('3', 'Empty_browser', 'Browser', '{"browser":{"machine":""}}'),
      ('4', 'shell', 'Docker Shell', '{}');
    INSERT INTO config_AGENT_CONFIG VALUES
      ('a1', 'one', '{"tools":["Work_Mac_browser","shell","Attic_browser_devtools"]}'),
      ('a2', 'two', '{"tools":["Empty_browser"]}'),
      ('a3', 'three', '{"browser":"Mine","tools":["Work_Mac_browser"]}'),
      ('a4', 'four', '{"tools": "Work_Mac_browser"}'),
      ('a5', 'five', '{"tools": ["shell"]}');
    INSERT INTO config_TASK_CONFIG VALUES ('t1', '{"kind":"query","tools":["Work_Mac_browser"]}');
  )sql");
  run(to_10, db);
  // Browser tools leave every list, and 'a1' ends with the machine of its dev tools entry, trimmed
  // to "Attic". An empty machine sets nothing, and the "Mine" of 'a3' is not overwritten. 'a4' and
  // 'a5' keep their blanks, so they were not written again.
  EXPECT_EQ(db.rows("SELECT CONFIG FROM config_AGENT_CONFIG ORDER BY ID"),
            (std::vector<std::string>{R"({"tools":["shell"],"browser":"Attic","browser_devtools":true})",
                                      R"({"tools":[]})", R"({"browser":"Mine","tools":[]})",
                                      R"({"tools": "Work_Mac_browser"})", R"({"tools": ["shell"]})"}));
  // A query task loses the tool from its list but gets no browser setting in return, unlike the
  // agents above.
  EXPECT_EQ(db.text("SELECT CONFIG FROM config_TASK_CONFIG"), R"({"kind":"query","tools":[]})");
  EXPECT_EQ(db.rows("SELECT TOOL_NAME FROM config_TOOL_CONFIG"), std::vector<std::string>{"shell"});
}

TEST(Step11, RemovesQueryTasksAndToolSettings) {
  // The second round has no config_TASK_RUNS table, and the step has to remove the tasks without
  // it.
  for (const bool runs : {true, false}) {
    SCOPED_TRACE(runs);
    Scratch db(std::string(kAgentAndTaskTables) + std::string(kToolTable) + R"sql(
      INSERT INTO config_AGENT_CONFIG VALUES ('a1', 'one', '{"label":"A","tools":["x"],"database_write":true}');
      INSERT INTO config_TASK_CONFIG VALUES
        ('t1', '{"prompt":"p","kind":"plain","sql":"x","tools":[],"database":"d"}'),
        ('t2', '{"kind":"decision","branches":[]}'),
        ('t3', '{"kind":"query"}');
      CREATE TABLE config_CREDENTIALS (CREDENTIAL_ID TEXT, NAME TEXT, VENDOR TEXT);
      INSERT INTO config_CREDENTIALS VALUES ('c1', 'k', 'toolset'), ('c2', 'AI provider: Zuv API key', 'zuv'),
                                            ('c3', 'AI provider: Anthropic API key', 'anthropic');
      CREATE TABLE config_NAV_ORDER (SCOPE TEXT PRIMARY KEY, CONFIG TEXT);
      INSERT INTO config_NAV_ORDER VALUES ('tools', '{}'), ('tasks', '{}');
    )sql");
    if (runs) {
      // One run for each task: 'r2' and 'r3' must go with the decision and query tasks they belong
      // to, and 'r1' must stay.
      ASSERT_TRUE(
          db.conn().exec("CREATE TABLE config_TASK_RUNS (RUN_ID TEXT, TASK_ID TEXT);"
                         "INSERT INTO config_TASK_RUNS VALUES ('r1', 't1'), ('r2', 't2'), ('r3', 't3');"));
    }
    run(to_11, db);
    // The task of kind "plain" stays but loses its kind, sql, tools and database keys, which
    // leaves the prompt.
    EXPECT_EQ(db.rows("SELECT ID || ' ' || CONFIG FROM config_TASK_CONFIG"),
              std::vector<std::string>{R"(t1 {"prompt":"p"})"});
    if (runs) {
      EXPECT_EQ(db.rows("SELECT RUN_ID FROM config_TASK_RUNS"), std::vector<std::string>{"r1"});
    }
    EXPECT_EQ(db.text("SELECT CONFIG FROM config_AGENT_CONFIG"), R"({"label":"A"})");
    // 'c1' and 'c2' are removed along with the features that used them, while 'c3' is kept.
    EXPECT_EQ(db.rows("SELECT CREDENTIAL_ID FROM config_CREDENTIALS"), std::vector<std::string>{"c3"});
    EXPECT_EQ(db.rows("SELECT SCOPE FROM config_NAV_ORDER"), std::vector<std::string>{"tasks"});
    EXPECT_FALSE(db.has_table("config_TOOL_CONFIG"));
  }
}

// ---- Settings steps 14, 15 and 19

TEST(Step14, MarksOnboardingCompleted) {
  struct Case {
    std::string_view setup, want;
  };
  // A new key goes to the end, while an existing one is overwritten in its place, so false turns
  // true without moving. With no row the step inserts one, whose text has a blank after the colon.
  // A list cannot take the key and stays as it is.
  const Case kCases[] = {
      {R"(INSERT INTO config_SYSTEM_SETTINGS VALUES ('default', '{"a":1}'))", R"({"a":1,"onboarding_completed":true})"},
      {R"(INSERT INTO config_SYSTEM_SETTINGS VALUES ('default', '{"onboarding_completed":false,"a":1}'))",
       R"({"onboarding_completed":true,"a":1})"},
      {"", R"({"onboarding_completed": true})"},
      {R"(INSERT INTO config_SYSTEM_SETTINGS VALUES ('default', '["x"]'))", R"(["x"])"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.setup);
    Scratch db("CREATE TABLE config_SYSTEM_SETTINGS (SETTINGS_ID TEXT PRIMARY KEY, CONFIG TEXT NOT NULL);" +
               std::string(c.setup));
    run(to_14, db);
    EXPECT_EQ(db.rows("SELECT CONFIG FROM config_SYSTEM_SETTINGS"), std::vector<std::string>{std::string(c.want)});
  }
}

TEST(Step15, GivesOnlyTheBuiltInAgentDevTools) {
  // The flag is already present as false, so the step must overwrite it and not just add it when
  // absent. The second agent shows that the choice is made by name.
  Scratch db(R"sql(
    CREATE TABLE config_AGENT_CONFIG (ID TEXT PRIMARY KEY, AGENT_NAME TEXT, CONFIG TEXT);
    INSERT INTO config_AGENT_CONFIG VALUES ('a1', 'quorvia', '{"browser_devtools":false,"a":1}'),
                                           ('a2', 'other', '{"a":1}');
  )sql");
  run(to_15, db);
  EXPECT_EQ(db.rows("SELECT CONFIG FROM config_AGENT_CONFIG ORDER BY ID"),
            (std::vector<std::string>{R"({"browser_devtools":true,"a":1})", R"({"a":1})"}));
  // The name matches here but the document is a list, so there is no object to set the flag in.
  // The step must still succeed and leave the text alone.
  Scratch broken(R"sql(
    CREATE TABLE config_AGENT_CONFIG (ID TEXT PRIMARY KEY, AGENT_NAME TEXT, CONFIG TEXT);
    INSERT INTO config_AGENT_CONFIG VALUES ('a1', 'quorvia', '[1]');
  )sql");
  run(to_15, broken);
  EXPECT_EQ(broken.text("SELECT CONFIG FROM config_AGENT_CONFIG"), "[1]");
}

TEST(Step18, RemovesSkills) {
  // 'a1' has a "skills" key, whereas 'a2' just has the word as a value. The sidebar and menu
  // tables each hold one row to remove and one to keep.
  Scratch db(std::string(kAgentAndTaskTables) + R"sql(
    INSERT INTO config_AGENT_CONFIG VALUES ('a1', 'one', '{"skills":["s"],"label":"x","tools":[]}'),
                                           ('a2', 'two', '{"label": "skills"}');
    INSERT INTO config_TASK_CONFIG VALUES ('t1', '{"prompt":"p","skills":[]}');
    CREATE TABLE config_SKILL_CONFIG (ID TEXT); CREATE TABLE config_SKILL_CATEGORY (ID TEXT);
    CREATE TABLE config_NAV_ORDER (SCOPE TEXT PRIMARY KEY, CONFIG TEXT);
    INSERT INTO config_NAV_ORDER VALUES ('skills', '{}'), ('tasks', '{}');
    CREATE TABLE config_MENU_ITEMS (MENU_KEY TEXT);
    INSERT INTO config_MENU_ITEMS VALUES ('skills'), ('home');
  )sql");
  run(to_18, db);
  // In 'a1' the expected text has "tools" in the place where "skills" stood, ahead of "label", so
  // the order of the remaining keys is not the original one. 'a2' keeps its blank and was not
  // written again.
  EXPECT_EQ(db.rows("SELECT CONFIG FROM config_AGENT_CONFIG ORDER BY ID"),
            (std::vector<std::string>{R"({"tools":[],"label":"x"})", R"({"label": "skills"})"}));
  EXPECT_EQ(db.text("SELECT CONFIG FROM config_TASK_CONFIG"), R"({"prompt":"p"})");
  EXPECT_FALSE(db.has_table("config_SKILL_CONFIG"));
  EXPECT_FALSE(db.has_table("config_SKILL_CATEGORY"));
  EXPECT_EQ(db.rows("SELECT SCOPE FROM config_NAV_ORDER"), std::vector<std::string>{"tasks"});
  EXPECT_EQ(db.rows("SELECT MENU_KEY FROM config_MENU_ITEMS"), std::vector<std::string>{"home"});
}

TEST(Step19, MovesTheBuiltInAgentIntoSettings) {
  constexpr std::string_view kSettings =
      "CREATE TABLE config_SYSTEM_SETTINGS (SETTINGS_ID TEXT PRIMARY KEY, CONFIG TEXT NOT NULL, UPDATED_AT TEXT, "
      "UPDATED_BY TEXT);";
  constexpr std::string_view kUpload = R"("agent_upload":{"config":{"label":"Q"},"description":"Built in"})";
  struct Case {
    std::string setup;
    std::vector<std::string> want;
  };
  // The four starts are no settings table, an empty one, a row with an object, and a row that is
  // not JSON. The first needs the table created, the third must keep its theme in front of the new
  // key, and the last is replaced by a new object.
  const Case kCases[] = {
      {"", {"{" + std::string(kUpload) + "}"}},
      {std::string(kSettings), {"{" + std::string(kUpload) + "}"}},
      {std::string(kSettings) +
           R"(INSERT INTO config_SYSTEM_SETTINGS VALUES ('default', '{"theme":"dark"}', NULL, NULL))",
       {R"({"theme":"dark",)" + std::string(kUpload) + "}"}},
      {std::string(kSettings) + R"(INSERT INTO config_SYSTEM_SETTINGS VALUES ('default', 'oops', NULL, NULL))",
       {"{" + std::string(kUpload) + "}"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.setup);
    Scratch db(R"sql(
      CREATE TABLE config_AGENT_CONFIG (ID TEXT PRIMARY KEY, AGENT_NAME TEXT, CONFIG TEXT, DESCRIPTION TEXT);
      INSERT INTO config_AGENT_CONFIG VALUES ('a1', 'quorvia', '{"label":"Q"}', 'Built in');
      CREATE TABLE config_AGENT_CATEGORY (ID TEXT);
      CREATE TABLE config_NAV_ORDER (SCOPE TEXT PRIMARY KEY, CONFIG TEXT);
      INSERT INTO config_NAV_ORDER VALUES ('agents', '{}'), ('tasks', '{}');
    )sql" + c.setup);
    run(to_19, db);
    EXPECT_EQ(db.rows("SELECT CONFIG FROM config_SYSTEM_SETTINGS"), c.want);
    // Once this table is dropped, the settings document holds the only copy of the agent's label
    // and description, which is why the text is checked first.
    EXPECT_FALSE(db.has_table("config_AGENT_CONFIG"));
    EXPECT_FALSE(db.has_table("config_AGENT_CATEGORY"));
    EXPECT_EQ(db.rows("SELECT SCOPE FROM config_NAV_ORDER"), std::vector<std::string>{"tasks"});
  }
}

TEST(Step19, WithoutTheBuiltInAgentWritesNoUpload) {
  // There is no 'quorvia' row, no DESCRIPTION column and no valid JSON. The step must cope with
  // all three, drop the agent table all the same, and not create a settings table it has nothing
  // to put in.
  Scratch db(R"sql(
    CREATE TABLE config_AGENT_CONFIG (ID TEXT PRIMARY KEY, AGENT_NAME TEXT, CONFIG TEXT);
    INSERT INTO config_AGENT_CONFIG VALUES ('a1', 'other', 'not json');
  )sql");
  run(to_19, db);
  EXPECT_FALSE(db.has_table("config_SYSTEM_SETTINGS"));
  EXPECT_FALSE(db.has_table("config_AGENT_CONFIG"));
}

}  // namespace
}  // namespace quorvia::migrations
