/*
 * Tests the tools through which an agent lists and queries PostgreSQL databases, from the setting
 * that holds the connections to statements on live servers. The first tests call functions that
 * need no server: the setting's check, the tool definitions, the grouping of columns into tables
 * and the search for statements that write outside the database. The later ones turn an entry()
 * into a connection with parse_one(), connect and call run_sql(), or go through chat::run_tool()
 * with passwords in a credential store. They share one cluster, so each creates its own pgt_
 * tables and databases after dropping leftovers. Results are compared as dumped JSON or as error
 * text, which pins the exact form an agent sees.
 */
#include "backend/databases/postgres_tools.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/chat/tool_runner.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/core/credentials.hpp"
#include "backend/databases/postgres.hpp"
#include "tests/peers/flood_peer.hpp"
#include "tests/peers/postgres_server.hpp"
#include "tests/support/local_app.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::postgres_tools {
namespace {

using namespace std::chrono_literals;
using testing::postgres_server;

Json parse(std::string_view text) { return json::parse(text).value(); }

// A connection object of the setting that reaches the database `database` of `s`.
Json entry(std::string name, std::string database, bool changes, const testing::PostgresServer& s = postgres_server()) {
  // Holds no password: tests pass it to connect() directly or add it to the entry before
  // store_passwords() runs.
  return Json{{"name", std::move(name)}, {"host", "127.0.0.1"}, {"port", s.port},    {"database", std::move(database)},
              {"user", s.user},          {"ssl", "disable"},    {"changes", changes}};
}

Json config_of(std::vector<Json> entries) {
  Json list = Json::array();
  for (auto& e : entries) list.push_back(std::move(e));
  return Json{{"postgres_databases", std::move(list)}};
}

// Runs statements as the superuser, outside any read-only transaction, on `database`.
void admin(const std::string& database, const std::vector<std::string>& statements) {
  // The 1 is the connection's position, which the messages of parse_one() quote as "Connection 1".
  // The entry allows changes, since a read-only session would refuse the CREATE and INSERT
  // statements given here.
  auto connection = parse_one(entry("admin", database, true), 1).value();
  auto client = runtime::block_on(postgres::connect(connection, postgres_server().password, CallLimits{}));
  ASSERT_TRUE(client) << client.error();
  for (const auto& sql : statements) {
    // One call per statement, because run_sql() takes a single command and CREATE DATABASE cannot
    // share a transaction with others. The false turns off the refusal of statements that write
    // outside the database.
    auto done = runtime::block_on(postgres::run_sql(*client, sql, false));
    ASSERT_TRUE(done) << sql << ": " << done.error();
  }
}

// How many statements other than the watcher's own run on the server with `marker` in their text.
std::string running_count(postgres::Client& watcher, const std::string& marker) {
  // The watcher's own query contains the marker too, so its backend is left out. An idle session
  // still shows the text of its last query, hence the condition on the state. The marker is
  // spliced into a quoted LIKE pattern, so it must not contain a single quote.
  auto count = runtime::block_on(postgres::first_value(
      watcher,
      "SELECT count(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND state = 'active' AND "
      "query LIKE '%" +
          marker + "%'"));
  EXPECT_TRUE(count) << count.error();
  return count ? count->value_or("") : std::string();
}

// Waits at most `limit` for the count of statements carrying `marker` to become `want`.
bool running_becomes(postgres::Client& watcher, const std::string& marker, std::string_view want,
                     std::chrono::steady_clock::duration limit) {
  // Polls without a pause, the query itself being the delay. The check after the loop catches a
  // change that arrived during the last round, and makes a limit of zero still look once.
  for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (running_count(watcher, marker) == want) return true;
  }
  return running_count(watcher, marker) == want;
}

// A failed connect gives back an empty client whose handle() is null. The caller has to assert on
// that before using it, since a function that returns a value cannot stop the test itself.
postgres::Client watcher() {
  auto client =
      runtime::block_on(postgres::connect(parse_one(entry("admin", postgres_server().database, true), 1).value(),
                                          postgres_server().password, CallLimits{}));
  EXPECT_TRUE(client) << client.error();
  return client ? std::move(*client) : postgres::Client();
}

TEST(PostgresTools, SettingCheckRefusesTheFirstBrokenRule) {
  // The setting as it was before the save. Its id "p1" is the one saved password that a new value
  // may refer to.
  const Json current = parse(R"({"postgres_databases":[{"name":"a","host":"h","database":"d","user":"u",
                                 "password_id":"p1"}]})");
  // Builds a valid entry named x and splices `extra` in before the closing brace. The name is the
  // character at index 9, right after {"name":" and so replace(9, 1, …) in the table below renames
  // the connection.
  const auto ok = [](std::string extra) {
    return fmt::format(R"({{"name":"x","host":"h","database":"d","user":"u"{}}})", extra);
  };
  struct Case {
    std::string value;
    std::string message;  // "" when it passes
  };
  // Ten connections are exactly the limit. One row below cuts off the final bracket and appends an
  // eleventh.
  const std::string ten = "[" + [&] {
    std::string items;
    for (int i = 0; i < 10; ++i)
      items += (i ? "," : "") + fmt::format(R"({{"name":"n{}","host":"h","database":"d","user":"u"}})", i);
    return items;
  }() + "]";
  // Rows that pass mark the edges: ten entries, a name with spaces around it, 1000 characters of
  // description, port 65535. An ssl value that is no text passes while an unknown word does not.
  // "p1" is accepted on a connection named x although it was saved with a: the id has to be one
  // the agent already holds, not one under the same name.
  const std::vector<Case> cases = {
      {"null", ""},
      {ten, ""},
      {ten.substr(0, ten.size() - 1) + "," + ok("") + "]", "'postgres_databases' is a list of at most 10 connections."},
      {"{}", "'postgres_databases' is a list of at most 10 connections."},
      {"[" + ok("") + "," + ok("").replace(9, 1, "y") + ",\"text\"]", "Connection 3 could not be read."},
      {"[" + ok("").replace(9, 1, " y_9 ") + "]", ""},
      {"[" + ok("").replace(9, 1, "Y") + "]",
       "Connection 1: its name is a lowercase letter, then lowercase letters, digits or _, at most 30."},
      {"[" + ok("").replace(9, 1, "a-b") + "]",
       "Connection 1: its name is a lowercase letter, then lowercase letters, digits or _, at most 30."},
      {"[" + ok("").replace(9, 1, std::string(31, 'a')) + "]",
       "Connection 1: its name is a lowercase letter, then lowercase letters, digits or _, at most 30."},
      {"[" + ok(R"(,"description":")" + std::string(1000, 'd') + "\"") + "]", ""},
      {"[" + ok(R"(,"description":")" + std::string(1001, 'd') + "\"") + "]",
       "Connection 1: say what it holds in at most 1000 characters."},
      {"[" + ok(R"(,"port":65535)") + "]", ""},
      {"[" + ok(R"(,"port":0)") + "]", "Connection 1: its port is a number from 1 to 65535."},
      {"[" + ok(R"(,"port":5432.5)") + "]", "Connection 1: its port is a number from 1 to 65535."},
      {"[" + ok(R"(,"port":"5432")") + "]", "Connection 1: its port is a number from 1 to 65535."},
      {"[" + ok(R"(,"ssl":7)") + "]", ""},
      {"[" + ok(R"(,"ssl":"VERIFY")") + "]", "Connection 1: its TLS is verify, require or disable."},
      {"[" + ok(R"(,"changes":"true")") + "]", "Connection 1: 'changes' is true or false."},
      {R"([{"name":"x","host":"a b","database":"d","user":"u"}])",
       "Connection 1: give its server's host (no spaces, at most 255 characters)."},
      {R"([{"name":"x","host":"h","database":"d"}])",
       "Connection 1: give its user name (no spaces, at most 63 characters)."},
      {"[" + ok("") + "," + ok("") + "]", "Connection 2: the name 'x' is there twice."},
      {"[" + ok(R"(,"password":1234)") + "]", "Connection 1: its password is text."},
      {"[" + ok(R"(,"password":null)") + "]", ""},
      {"[" + ok(R"(,"password_id":"p1")") + "]", ""},
      {"[" + ok(R"(,"password_id":"copied")") + "]", "Connection 1: that saved password is not this connection's."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 200));
    const Json value = parse(c.value);
    auto checked = check(&value, current);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.message);
  }
  // A null pointer means the setting is absent, which breaks no rule.
  EXPECT_TRUE(check(nullptr, current));
  const Json some_id = parse("[" + ok(R"(,"password_id":"p1")") + "]");
  // The same value that passed above is refused once the agent has no saved connections, because
  // then no id is its own.
  EXPECT_EQ(check(&some_id, Json::object()).error(), "Connection 1: that saved password is not this connection's.");

  // Reading skips what does not parse, silently.
  const auto read = connections_of(parse(R"({"postgres_databases":[{"name":"a","host":"h","database":"d","user":"u"},
      {"name":"b","host":"h","database":"d","user":"u","port":0},{"name":"c","host":"h","database":"d","user":"u"}]})"));
  // The middle connection has port 0 and is left out; the ones before and after it survive in
  // their order.
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].name + read[1].name, "ac");
  // A port that is not given becomes PostgreSQL's usual one.
  EXPECT_EQ(read[0].port, 5432);
}

TEST(PostgresTools, DefinitionsNameTheConnectionsAndCallsCheckTheirArguments) {
  // Without connections there is nothing to query, so the tools are neither listed nor found.
  EXPECT_TRUE(tools_for(Json::object()).empty());
  EXPECT_FALSE(find(Json::object(), "postgres_query"));
  EXPECT_FALSE(find(Json::object(), "postgres_schema"));

  const Json config = parse(R"({"postgres_databases":[
      {"name":"sales","host":"db1","database":"crm","user":"u"},
      {"name":"ops","host":"db2","database":"ops","user":"u","changes":true,"description":"The runbook"}]})");
  EXPECT_TRUE(find(config, "postgres_query"));
  EXPECT_TRUE(find(config, "postgres_schema"));
  EXPECT_FALSE(find(config, "postgres_other"));
  const auto defs = tools_for(config);
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].name, "postgres_schema");
  EXPECT_EQ(defs[1].name, "postgres_query");
  EXPECT_EQ(defs[1].pack, "postgres");
  EXPECT_TRUE(defs[1].description.starts_with(
      "Run one SQL statement on one of the person's PostgreSQL databases and get its rows (at most 200, every value "
      "as text) or how many rows it changed."));
  EXPECT_NE(defs[1].description.find("One statement per call, at most 30 seconds.\n\n"), std::string::npos);
  // The list at the end of the description is how the model learns which names it can use. A
  // connection that does not mention changes is shown as read only.
  EXPECT_TRUE(
      defs[1].description.ends_with("\n\nThe person's PostgreSQL databases:\n- sales (read only): database crm on db1\n"
                                    "- ops (read and write): database ops on db2 \u2014 The runbook"))
      << defs[1].description;
  // The enum is filled from the configured names, in their order.
  EXPECT_EQ(json::dump(defs[1].input_schema),
            R"({"type":"object","properties":{"database":{"type":"string","enum":["sales","ops"],)"
            R"("description":"Which connection, by its name."},"sql":{"type":"string","description":)"
            R"("One SQL statement, values written in it (no $1 parameters)."}},"required":["database","sql"]})");
  EXPECT_EQ(json::dump(defs[0].input_schema["required"]), R"(["database"])");

  struct Case {
    std::string name;
    Json arguments;
    std::string answer;
  };
  const std::string which = "Say which database: one of sales, ops.";
  // The hosts in this configuration are made up, so every answer here has to come from the
  // argument checks, before any connect. The database is checked ahead of the statement and its
  // name is matched exactly, so "Sales" does not find sales. A statement of blanks counts as none,
  // and 100,001 characters is one past the limit.
  const std::vector<Case> cases = {
      {"postgres_query", Json::object(), which},
      {"postgres_query", Json{{"database", "Sales"}, {"sql", "SELECT 1"}}, which},
      {"postgres_query", Json{{"database", 3}, {"sql", "SELECT 1"}}, which},
      {"postgres_query", Json{{"database", "sales"}, {"sql", "   \n"}}, "Give the SQL statement to run."},
      {"postgres_query", Json{{"database", "sales"}, {"sql", 1}}, "Give the SQL statement to run."},
      {"postgres_query", Json{{"database", "sales"}, {"sql", std::string(100'001, 'x')}},
       "The statement is longer than 100000 characters."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::dump(c.arguments).substr(0, 100));
    auto out = runtime::block_on(call_with(nullptr, config, c.name, c.arguments));
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(out.text, c.answer);
  }
  // A saved password without a store, and one whose credential is gone.
  Json saved = config;
  saved["postgres_databases"][0]["password_id"] = "0123456789abcdef0123456789abcdef";
  auto no_store = runtime::block_on(call_with(nullptr, saved, "postgres_schema", Json{{"database", "sales"}}));
  // The connection refers to a saved password, but the null store gives no way to read it, so the
  // call ends before it tries the host.
  EXPECT_EQ(no_store.text, "Its password can only be read in Quorvia Desktop.");

  // The listing groups a table's columns and stops at 200 tables.
  Json rows = Json::array();
  // A row is schema, table, column, type and "YES" or "NO" for nullable. The two rows of public.a
  // become one table with two columns, and a null type is written as an empty text.
  rows.push_back(Json::array({"public", "a", "x", "integer", "NO"}));
  rows.push_back(Json::array({"public", "a", "y", nullptr, "YES"}));
  rows.push_back(Json::array({"s", "b", "z", "text", "YES"}));
  EXPECT_EQ(json::dump(tables_of(Json{{"columns", Json::array()}, {"rows", rows}, {"truncated", false}})),
            R"({"tables":[{"table":"public.a","columns":[{"name":"x","type":"integer","nullable":false},)"
            R"({"name":"y","type":"","nullable":true}]},{"table":"s.b","columns":[{"name":"z","type":"text",)"
            R"("nullable":true}]}],"more":false})");
  Json many = Json::array();
  // One column for each of 201 tables, one table more than the listing holds.
  for (int i = 0; i < 201; ++i) many.push_back(Json::array({"s", fmt::format("t{:03}", i), "c", "int", "NO"}));
  const Json listed = tables_of(Json{{"rows", many}, {"truncated", false}});
  EXPECT_EQ(listed["tables"].size(), 200u);
  // The rows were marked as complete, so this true comes from the listing's own limit on tables.
  EXPECT_EQ(listed["more"], true);
  // An answer without rows at all reads as an empty listing, not as an error.
  EXPECT_EQ(json::dump(tables_of(Json::object())), R"({"tables":[],"more":false})");
}

// What a read-only connection refuses before sending it: writers of the server's files and programs,
// in whatever quoting; reads that only look like them pass.
TEST(PostgresTools, StatementsThatWriteOutsideTheDatabaseAreFound) {
  struct Case {
    std::string_view sql;
    bool writes;
  };
  // The refused rows hide the write in different places. PostgreSQL nests comments, so the COPY
  // behind the inner one is live code. In U&"lo\005fexport" the escape 005f is an underscore,
  // which spells lo_export, and UESCAPE can change the escape character. The body of a DO is a
  // string that runs, so it is searched as code, and text that EXECUTE puts together from pieces
  // is refused when it cannot be read as harmless. The dblink functions send their text to another
  // session, which the read-only setting does not reach.
  constexpr Case kCases[] = {
      {"COPY t TO '/tmp/x'", true},
      {"copy (select 1) to program 'id'", true},
      {"COPY t FROM PROGRAM 'id'", true},
      {"/* a /* b */ */ COPY t (a, b) TO E'/tmp/x' WITH (FORMAT csv)", true},
      {"SELECT pg_catalog.lo_export(1, '/tmp/x')", true},
      {R"(SELECT "lo_export"(1, '/tmp/x'))", true},
      {"SELECT pg_file_write('f', 'x', false)", true},
      {"SELECT dblink_exec('host=h', 'DROP TABLE t')", true},
      {"DO $body$ BEGIN EXECUTE 'COPY t TO ''/tmp/x'''; END $body$", true},
      {"DO $$BEGIN PERFORM lo_export(1, '/tmp/x'); END$$", true},
      {"DO $$ BEGIN IF true THEN COPY t TO '/x'; END IF; END $$", true},
      {R"(SELECT U&"lo\005fexport"(16452, '/tmp/x.txt'))", true},
      {R"(SELECT u&"lo!005fexport" /* c */ UESCAPE '!' (1, '/x'))", true},
      {R"(SELECT U&"lo\+00005Fexport"(1, '/x'))", true},
      {"SELECT * FROM dblink('host=h user=postgres', 'CREATE TABLE evil2(x int)') AS r(x text)", true},
      {"SELECT dblink_open('c', 'SELECT 1'), public.dblink_send_query('c', 'DELETE FROM t')", true},
      {"DO $$ BEGIN EXECUTE 'lo_' || 'export(1, ''/x'')'; END $$", true},
      {"DO $$ DECLARE q text := format('SELECT %s(1, %L)', 'lo_export', '/x'); BEGIN EXECUTE q; END $$", true},
      {"DO $$ BEGIN EXECUTE format('COPY %I TO ''/x''', 't'); END $$", true},
      {"DO LANGUAGE plpgsql 'BEGIN EXECUTE ''COPY t TO ''''/x''''''; END'", true},
      {"SELECT query_to_xml('SELECT lo_export(1, ''/x'')', true, true, '')", true},
      {"COPY t TO STDOUT", false},
      {"COPY (SELECT 'to' FROM t) TO STDOUT", false},
      {"COPY t FROM STDIN", false},
      {"SELECT * FROM notes WHERE title = 'Copy to clipboard'", false},
      {"SELECT copy, program FROM t", false},
      {"SELECT 'lo_export' AS name", false},
      {"SELECT $1::text, $$COPY$$ -- COPY t TO '/x'", false},
      {"SELECT lo_get(1)", false},
      {"SELECT 'COPY t TO ''/tmp/x''' AS s", false},
      {"SELECT 'lo_export(1, ''x'')' AS s", false},
      {"SELECT $$ COPY t TO '/x' $$ AS s", false},
      {R"(SELECT E'COPY t TO \'/x\' ' AS s, E'dblink_exec(\'h\', \'x\')' AS d)", false},
      {R"(SELECT U&'lo\005fexport(1, ''/x'')' AS s)", false},
      {"DO $$ BEGIN EXECUTE 'SELECT 1'; RAISE NOTICE 'COPY t TO ''/x'''; END $$", false},
      {"SELECT query_to_xml('SELECT 1', true, true, '')", false},
  };
  // In the rows that pass, the same words are column names, comments or string values that are not
  // run. COPY to STDOUT or from STDIN touches no file of the server. EXECUTE with the plain text
  // 'SELECT 1' passes as well, even beside a RAISE NOTICE that mentions COPY.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(postgres::writes_outside_database(c.sql), c.writes);
  }
}

// Everything against the real server, in one test so that the cluster starts once.
TEST(PostgresTools, RunsStatementsOnARealServer) {
  ASSERT_EQ(postgres_server().error, "");
  const std::string db = postgres_server().database;
  admin(db, {"DROP TABLE IF EXISTS pgt_items", "CREATE TABLE pgt_items (id int, label text)",
             "INSERT INTO pgt_items SELECT g, 'x' FROM generate_series(1, 250) g"});
  // One statement on the read-only "reader" or the "writer" connection, with the password given directly.
  const auto query = [&](std::string database, std::string sql, CallLimits limits = {}) {
    // The connection's name decides its mode: "writer" allows changes, any other name is read
    // only. Each call opens a session of its own, so what one statement sets or reads cannot lean
    // on the session before it.
    auto connection = parse_one(entry(database, db, database == "writer"), 1).value();
    auto client = runtime::block_on(postgres::connect(connection, postgres_server().password, limits));
    EXPECT_TRUE(client) << client.error();
    // The full type is spelled out because a lambda deduces its return type, and both returns have
    // to agree on it.
    if (!client) return std::expected<Json, std::string>(std::unexpect, client.error());
    return runtime::block_on(postgres::run_sql(*client, std::move(sql), !connection.changes));
  };
  const auto shown = [](const std::expected<Json, std::string>& answer) {
    return answer ? json::dump(*answer) : answer.error();
  };

  EXPECT_EQ(shown(query("reader", "SELECT 1 AS a")), R"({"columns":["a"],"rows":[["1"]],"truncated":false})");
  // SQL NULL becomes a JSON null, and any other value is the server's own text for it, so true
  // reads as "t".
  EXPECT_EQ(shown(query("reader", "SELECT NULL::text AS n, true AS b")),
            R"({"columns":["n","b"],"rows":[[null,"t"]],"truncated":false})");
  // Column names are kept even when no row comes back.
  EXPECT_EQ(shown(query("reader", "SELECT 1 WHERE false")), R"({"columns":["?column?"],"rows":[],"truncated":false})");

  // The table has 250 rows, so the answer stops at 200 and says so.
  auto all = query("reader", "SELECT id FROM pgt_items ORDER BY id");
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ((*all)["rows"].size(), 200u);
  EXPECT_EQ((*all)["rows"][199][0], "200");
  EXPECT_EQ((*all)["truncated"], true);
  // Exactly 200 rows are complete. Reaching the limit is not enough to report a cut; there has to
  // be a row beyond it.
  auto exactly = query("reader", "SELECT id FROM pgt_items WHERE id <= 200");
  ASSERT_TRUE(exactly) << exactly.error();
  EXPECT_EQ((*exactly)["rows"].size(), 200u);
  EXPECT_EQ((*exactly)["truncated"], false);

  // ["xxx…"] with 996 characters measures 1000 bytes: 48 rows reach 48,048 and the 49th is left out.
  auto wide = query("reader", "SELECT repeat('x', 996) FROM generate_series(1, 60)");
  ASSERT_TRUE(wide) << wide.error();
  EXPECT_EQ((*wide)["rows"].size(), 48u);
  EXPECT_EQ((*wide)["truncated"], true);

  // The limit of 2000 counts characters: 2001 times é is 4002 bytes and loses one character, while
  // 2000 times é is 4000 bytes and stays whole, without the ellipsis.
  auto values = query("reader", "SELECT repeat('é', 2001) AS long, repeat('é', 2000) AS fits");
  ASSERT_TRUE(values) << values.error();
  std::string cut_value;
  for (int i = 0; i < 2000; ++i) cut_value += "é";
  EXPECT_EQ((*values)["rows"][0][0], cut_value + "\u2026");
  EXPECT_EQ((*values)["rows"][0][1], cut_value);

  // Writes: refused on a read-only connection (nothing changes), committed on one that allows changes.
  EXPECT_EQ(shown(query("reader", "UPDATE pgt_items SET label = 'r' WHERE id <= 3")),
            "PostgreSQL: cannot execute UPDATE in a read-only transaction");
  EXPECT_EQ(shown(query("writer", "UPDATE pgt_items SET label = 'w' WHERE id <= 3")), R"({"rows_affected":3})");
  // Read through a new session, so seeing the three rows proves that the update was committed and
  // not just carried out.
  EXPECT_EQ(shown(query("reader", "SELECT count(*) FROM pgt_items WHERE label = 'w'")),
            R"({"columns":["count"],"rows":[["3"]],"truncated":false})");
  EXPECT_EQ(shown(query("reader", "SELECT count(*) FROM pgt_items WHERE label = 'r'")),
            R"({"columns":["count"],"rows":[["0"]],"truncated":false})");
  // A change whose answer is cut is still carried out to the end.
  auto returning = query("writer", "UPDATE pgt_items SET label = 'all' RETURNING id, repeat('x', 20000)");
  ASSERT_TRUE(returning) << returning.error();
  EXPECT_EQ((*returning)["truncated"], true);
  // All 250 rows carry the new label although the answer was cut. Giving up on the statement at
  // the cut would have rolled the update back.
  EXPECT_EQ(shown(query("reader", "SELECT count(*) FROM pgt_items WHERE label = 'all'")),
            R"({"columns":["count"],"rows":[["250"]],"truncated":false})");

  // Writes outside the database: a read-only transaction lets a superuser run them, the connection does
  // not. The server runs as another user: the made file goes where that user may write.
  const std::string made = fmt::format("/tmp/quorvia-pg-made-{}", ::getpid());
  // A file left by an earlier process with the same id would make the checks for its absence fail.
  std::filesystem::remove(made);
  for (const std::string& sql :
       {fmt::format("COPY (SELECT 1) TO PROGRAM 'touch {}'", made), fmt::format("COPY pgt_items TO '{}'", made),
        fmt::format("SELECT lo_export(lo_from_bytea(0, 'x'), '{}')", made),
        fmt::format("DO $$BEGIN EXECUTE 'COPY pgt_items TO ''{}'''; END$$", made)}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(shown(query("reader", sql)), postgres::kWritesOutsideText);
    // The refusal text alone would not show that the statement was held back, so the file is
    // looked for too.
    EXPECT_FALSE(std::filesystem::exists(made));
  }
  // Strings that only look like such statements are read, not run; the U&"" and dblink forms are refused.
  for (const std::string& sql :
       {std::string("SELECT 'COPY t TO ''/tmp/x''' AS s"), std::string("SELECT 'lo_export(1, ''x'')' AS s"),
        std::string("SELECT $$ COPY t TO '/x' $$ AS s"), std::string(R"(SELECT E'lo_export(1, \'x\')' AS s)")}) {
    SCOPED_TRACE(sql);
    auto read = query("reader", sql);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ((*read)["rows"].size(), 1u);
  }
  // These reach the same functions through an escaped identifier or a second connection. They are
  // refused by the text alone, so it does not matter whether dblink is installed.
  for (const std::string& sql :
       {fmt::format(R"(SELECT U&"lo\005fexport"(lo_from_bytea(0, 'x'), '{}'))", made),
        fmt::format(R"(SELECT U&"lo!005fexport" UESCAPE '!'(lo_from_bytea(0, 'x'), '{}'))", made),
        std::string("SELECT * FROM dblink('dbname=postgres', 'CREATE TABLE evil2(x int)') AS r(x text)")}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(shown(query("reader", sql)), postgres::kWritesOutsideText);
    EXPECT_FALSE(std::filesystem::exists(made));
  }
  // A connection that allows changes may run the very statement that was refused to the reader.
  // The one affected row is the row that was copied to the program.
  EXPECT_EQ(shown(query("writer", fmt::format("COPY (SELECT 1) TO PROGRAM 'touch {}'", made))),
            R"({"rows_affected":1})");
  // Also confirms the checks above: the server is able to create this path, so the file was
  // missing because of the refusal and not for lack of permission.
  EXPECT_TRUE(std::filesystem::exists(made));
  std::filesystem::remove(made);

  // A statement is sent as a prepared one, and the server accepts a single command in it.
  EXPECT_EQ(shown(query("reader", "SELECT 1; SELECT 2")),
            "PostgreSQL: cannot insert multiple commands into a prepared statement");
  // SET changes no data and is allowed in a read-only transaction. It ends with its session, so
  // the queries after it are not affected.
  EXPECT_EQ(shown(query("reader", "SET search_path TO public")), R"({"rows_affected":0})");
  EXPECT_EQ(shown(query("reader", "SELEC 1")), "PostgreSQL: syntax error at or near \"SELEC\"");

  // The server's statement time-out.
  CallLimits short_statement;
  // The statement sleeps ten times longer than this, and the server's limit strikes well before
  // the client stops waiting. The sentence is therefore the server's own.
  short_statement.statement = 500ms;
  EXPECT_EQ(shown(query("reader", "SELECT pg_sleep(5)", short_statement)),
            "PostgreSQL: canceling statement due to statement timeout");

  // The schema listing: one database with two tables, another with more than 200 columns.
  admin(db, {"DROP DATABASE IF EXISTS pgt_two", "CREATE DATABASE pgt_two", "DROP DATABASE IF EXISTS pgt_wide",
             "CREATE DATABASE pgt_wide"});
  // Created against the alphabet, so that the listing below shows its own order and not the order
  // of creation.
  admin("pgt_two", {"CREATE TABLE b_second (note text)", "CREATE TABLE a_first (id int NOT NULL, name text NOT NULL)"});
  std::vector<std::string> wide_tables;
  // Three tables of 70 columns make 210, ten more than a listing reads.
  for (int t = 0; t < 3; ++t) {
    std::string columns;
    for (int c = 0; c < 70; ++c) columns += fmt::format("{}c{:02} int", c ? ", " : "", c);
    wide_tables.push_back(fmt::format("CREATE TABLE t{} ({})", t, columns));
  }
  admin("pgt_wide", wide_tables);

  // Through the tool runner, with the password saved in a real backend's credential store.
  testing::TempDir dir;
  auto app = testing::open_local_app(dir);
  ASSERT_TRUE(app);
  credentials::Store store(*app->state()->db, app->state()->fernet);

  // Saving an agent runs the setting's check before anything is stored.
  const Reply refused_save = runtime::block_on(app->request(
      "PUT", "/agent/agents/quorvia",
      R"({"config":{"postgres_databases":[{"name":"a","host":"h","database":"d","user":"u","password_id":"made-up"}]}})"));
  // The id "made-up" is not one this agent holds, so the request ends in the setting's check with
  // the same sentence that check() gave directly.
  EXPECT_EQ(refused_save.status, 422);
  EXPECT_EQ(refused_save.body, R"({"detail":"Connection 1: that saved password is not this connection's."})");

  Json agent = config_of({entry("two", "pgt_two", true), entry("wide", "pgt_wide", false), entry("main", db, false)});
  for (auto& e : agent["postgres_databases"]) e["password"] = postgres_server().password;
  // Moves each typed password into the store and leaves its new id in the entry. The ids it
  // returns are the credentials it created, one for each connection here.
  auto created = store_passwords(store, agent);
  ASSERT_TRUE(created);
  ASSERT_EQ(created->size(), 3u);
  for (const auto& e : agent["postgres_databases"]) {
    EXPECT_FALSE(e.contains("password"));
    EXPECT_EQ(store.secret(e["password_id"].get<std::string>()).value()->value, postgres_server().password);
  }
  // The credential is named after the connection, which is how a person can recognise it in a
  // list.
  EXPECT_EQ(store.by_id((*created)[0]).value()->name, "PostgreSQL: two");

  // The turn gets plain pointers into the app's state, so `app` has to stay alive as long as
  // `deps` is used.
  chat::TurnDeps deps;
  deps.db = app->state()->db.get();
  deps.credentials_key = &app->state()->fernet;
  // `agent` is captured by reference, so the assignments further down change which passwords the
  // later calls use.
  const auto call = [&](std::string name, Json arguments) {
    Json message = Json{{"id", "call_1"}, {"name", std::move(name)}, {"arguments", std::move(arguments)}};
    return runtime::block_on(chat::run_tool(deps, agent, std::move(message), "chat", nullptr));
  };
  // The schema tool takes no statement. The extra "sql" is ignored even though this connection
  // allows changes, and the table it would drop is in the listing.
  const Json two = call("postgres_schema", Json{{"database", "two"}, {"sql", "DROP TABLE a_first"}});
  EXPECT_EQ(two["is_error"], false) << json::dump(two);
  EXPECT_EQ(two["content"],
            R"({"tables":[{"table":"public.a_first","columns":[{"name":"id","type":"integer","nullable":false},)"
            R"({"name":"name","type":"text","nullable":false}]},{"table":"public.b_second","columns":[)"
            R"({"name":"note","type":"text","nullable":true}]}],"more":false})");
  const Json wide_listing = call("postgres_schema", Json{{"database", "wide"}});
  auto listing = json::parse(wide_listing["content"].get<std::string>()).value();
  // The 200 columns end inside the third table: 70 and 70 leave room for 60, so its last one is
  // c59.
  std::size_t columns = 0;
  for (const auto& table : listing["tables"]) columns += table["columns"].size();
  EXPECT_EQ(columns, 200u);
  EXPECT_EQ(listing["tables"][2]["columns"][59]["name"], "c59");
  EXPECT_EQ(listing["more"], true);

  const Json counted =
      call("postgres_query", Json{{"database", "main"}, {"sql", " SELECT count(*) AS n FROM pgt_items "}});
  // The content is text that holds JSON, hence the escaped quotes. The id of the call comes back
  // as tool_call_id, which ties the answer to its request.
  EXPECT_EQ(json::dump(counted),
            R"({"role":"tool","tool_call_id":"call_1","name":"postgres_query",)"
            R"("content":"{\"columns\":[\"n\"],\"rows\":[[\"250\"]],\"truncated\":false}","is_error":false})");
  const Json refused = call("postgres_query", Json{{"database", "main"}, {"sql", "DELETE FROM pgt_items"}});
  EXPECT_EQ(refused["content"], "PostgreSQL: cannot execute DELETE in a read-only transaction");
  EXPECT_EQ(refused["is_error"], true);
  // A statement of exactly 100,000 characters is run.
  const std::string longest = "SELECT " + std::string(100'000 - 13, ' ') + "1 AS a";
  ASSERT_EQ(longest.size(), 100'000u);
  EXPECT_EQ(call("postgres_query", Json{{"database", "main"}, {"sql", longest}})["content"],
            R"({"columns":["a"],"rows":[["1"]],"truncated":false})");

  // Replacing a password: the new credential is used, the old one is dropped after the save.
  const Json before = agent;
  Json changed = agent;
  // The entry now holds both the old id and a newly typed password; the typed one replaces the id.
  changed["postgres_databases"][2]["password"] = "not-the-password";
  auto replaced = store_passwords(store, changed);
  ASSERT_TRUE(replaced);
  // A single credential is created: the two connections without a typed password keep the ids they
  // have.
  ASSERT_EQ(replaced->size(), 1u);
  // Ids that the old configuration uses and the new one does not. The comparison needs both
  // versions, which is why `before` was copied ahead of the change.
  const auto dropped = dropped_passwords(&before, &changed);
  ASSERT_EQ(dropped, std::vector<std::string>{before["postgres_databases"][2]["password_id"].get<std::string>()});
  delete_passwords(store, dropped);
  agent = changed;
  EXPECT_EQ(call("postgres_query", Json{{"database", "main"}, {"sql", "SELECT 1"}})["content"],
            "PostgreSQL: password authentication failed for user \"" + postgres_server().user + "\"");
  // The old configuration still points to the deleted credential. The call has to say so by the
  // connection's name, without an attempt to log in.
  agent = before;
  EXPECT_EQ(call("postgres_query", Json{{"database", "main"}, {"sql", "SELECT 1"}})["content"],
            "The password for 'main' is not on this computer: enter it again in the agent's settings, on Tools.");
  // Clearing one.
  Json cleared = before;
  // An empty password removes the saved one, unlike a missing password, which leaves it alone.
  cleared["postgres_databases"][0]["password"] = "";
  ASSERT_TRUE(store_passwords(store, cleared));
  EXPECT_FALSE(cleared["postgres_databases"][0].contains("password_id"));
  // A null new configuration means the agent is gone, so each of the three ids it held is up for
  // deletion.
  EXPECT_EQ(dropped_passwords(&before, nullptr).size(), 3u);
}

TEST(PostgresTools, WideValuesAreCutOnTheServer) {
  ASSERT_EQ(postgres_server().error, "");
  const std::string db = postgres_server().database;
  admin(db, {"DROP TABLE IF EXISTS pgt_wide", "CREATE TABLE pgt_wide (id int, label text)"});
  // Gives the dumped answer or the error text, so one comparison covers both outcomes.
  const auto query = [&](std::string sql, bool changes = false) {
    auto connection = parse_one(entry(changes ? "writer" : "reader", db, changes), 1).value();
    auto client = runtime::block_on(postgres::connect(connection, postgres_server().password, CallLimits{}));
    EXPECT_TRUE(client) << client.error();
    if (!client) return std::string();
    auto answer = runtime::block_on(postgres::run_sql(*client, std::move(sql), !changes));
    return answer ? json::dump(*answer) : answer.error();
  };

  // A 300 MB value never reaches this process whole.
  ASSERT_TRUE(testing::reset_peak_memory());
  const std::uint64_t before = testing::peak_memory();
  const std::string huge = query("SELECT repeat('x', 300000000) AS big, 1 AS n");
  const std::uint64_t after = testing::peak_memory();
  // The values are unsigned, so a lower reading afterwards must count as zero and not wrap round
  // to a huge number.
  const std::uint64_t rise = after > before ? after - before : 0;
  // A shortened value is marked by its ellipsis alone; "truncated" speaks of missing rows and
  // stays false.
  EXPECT_EQ(huge, R"({"columns":["big","n"],"rows":[[")" + std::string(2000, 'x') + R"(…","1"]],"truncated":false})");
  // The bound lies well below 300 MB, so it holds only if the server shortens the value before
  // sending it.
  EXPECT_LT(rise, 128u << 20) << "peak memory rose by " << (rise >> 20) << " MiB";
  std::cerr << "A 300 MB value: peak memory rose by " << (rise >> 20) << " MiB\n";

  // Values read as the server writes them, whatever the statement's shape.
  struct Case {
    std::string sql, want;
    bool changes = false;
  };
  // Shortening on the server must not show in ordinary values. char(3) keeps its padding, an empty
  // record reads as (,) and two columns may share a name, even one with a quote in it. A trailing
  // semicolon or comment must not disturb the statement, and SHOW and INSERT have to work although
  // neither can stand as a subquery. The order matters at the end: the count of 1 shows that the
  // INSERT before it ran once.
  const Case kCases[] = {
      {"SELECT 'a '::char(3) AS c, '10.0.0.1'::inet AS i, false AS b, ROW(NULL, NULL) AS r, NULL AS n;  ",
       R"j({"columns":["c","i","b","r","n"],"rows":[["a  ","10.0.0.1","f","(,)",null]],"truncated":false})j"},
      {"SELECT 1 AS \"a\"\"b\", 2 AS \"a\"\"b\" -- two of one name",
       R"({"columns":["a\"b","a\"b"],"rows":[["1","2"]],"truncated":false})"},
      {"WITH t AS (SELECT 3 AS v) SELECT v, array[v, v] FROM t",
       R"({"columns":["v","array"],"rows":[["3","{3,3}"]],"truncated":false})"},
      {"SHOW statement_timeout", R"({"columns":["statement_timeout"],"rows":[["30s"]],"truncated":false})"},
      {"INSERT INTO pgt_wide VALUES (1, repeat('y', 5000)) RETURNING id, label",
       R"({"columns":["id","label"],"rows":[["1",")" + std::string(2000, 'y') + R"(…"]],"truncated":false})", true},
      {"SELECT count(*) FROM pgt_wide", R"({"columns":["count"],"rows":[["1"]],"truncated":false})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(query(c.sql, c.changes), c.want);
  }
  // The estimated costs are left out of the comparison, since they may differ between servers.
  EXPECT_TRUE(query("EXPLAIN SELECT 1").starts_with(R"({"columns":["QUERY PLAN"],"rows":[["Result  (cost=)"));
}

// A SQL_ASCII database counts bytes where a UTF8 one counts characters; a value is cut at the same
// characters on both, and a huge one still never reaches this process whole.
TEST(PostgresTools, ValuesAreCutAtCharactersWhateverTheServersEncoding) {
  const auto repeat = [](std::string_view text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
  };
  struct Case {
    std::string sql, want;
  };
  // The expected text stops before "truncated", which the loop adds. In the third row the leading
  // a shifts every é to an even byte position, so a cut after an even number of bytes splits one.
  // The half character has to go, leaving a and 1999 é, which make 2000. In the record of the last
  // row the opening parenthesis is the first of the 2000 characters, so 1999 remain for the value.
  const Case kCases[] = {
      {"SELECT repeat('é', 3000) AS \"é\"", R"({"columns":["é"],"rows":[[")" + repeat("é", 2000) + "…\"]]"},
      {"SELECT repeat('日', 2500) AS v", R"({"columns":["v"],"rows":[[")" + repeat("日", 2000) + "…\"]]"},
      // On SQL_ASCII the server's cut falls inside a character.
      {"SELECT 'a' || repeat('é', 5000) AS v", R"({"columns":["v"],"rows":[["a)" + repeat("é", 1999) + "…\"]]"},
      {"SELECT repeat('😀', 2001) AS v", R"({"columns":["v"],"rows":[[")" + repeat("😀", 2000) + "…\"]]"},
      {"SELECT repeat('日', 2000) AS v, NULL::text AS n",
       R"({"columns":["v","n"],"rows":[[")" + repeat("日", 2000) + "\",null]]"},
      {"SELECT ROW(repeat('日', 2500)) AS r", R"({"columns":["r"],"rows":[["()" + repeat("日", 1999) + "…\"]]"},
  };
  // The expectations are the same for both encodings, so a difference in how the server counts
  // must not reach the answer.
  for (const auto* server : {&postgres_server(), &testing::postgres_ascii_server()}) {
    ASSERT_EQ(server->error, "");
    const auto query = [&](std::string sql) {
      auto connection = parse_one(entry("reader", server->database, false, *server), 1).value();
      auto client = runtime::block_on(postgres::connect(connection, server->password, CallLimits{}));
      EXPECT_TRUE(client) << client.error();
      if (!client) return std::string();
      auto answer = runtime::block_on(postgres::run_sql(*client, std::move(sql), true));
      return answer ? json::dump(*answer) : answer.error();
    };
    SCOPED_TRACE(server == &postgres_server() ? "UTF8" : "SQL_ASCII");
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.sql);
      EXPECT_EQ(query(c.sql), c.want + R"(,"truncated":false})");
    }
    ASSERT_TRUE(testing::reset_peak_memory());
    const std::uint64_t before = testing::peak_memory();
    // 150 million times two bytes makes the same 300 MB as in the test with plain letters.
    const std::string huge = query("SELECT repeat('é', 150000000) AS big");
    const std::uint64_t after = testing::peak_memory();
    const std::uint64_t rise = after > before ? after - before : 0;
    EXPECT_EQ(huge, R"({"columns":["big"],"rows":[[")" + repeat("é", 2000) + R"(…"]],"truncated":false})");
    EXPECT_LT(rise, 128u << 20) << "peak memory rose by " << (rise >> 20) << " MiB";
    std::cerr << "A 300 MB value: peak memory rose by " << (rise >> 20) << " MiB\n";
  }
}

// A Stop while the server runs the statement ends the call as a stop, as the turn's 409 "Stopped." needs,
// never as a failure of the turn.
TEST(PostgresTools, AStopDuringAStatementIsAStop) {
  ASSERT_EQ(postgres_server().error, "");
  testing::TempDir dir;
  auto app = testing::open_local_app(dir);
  ASSERT_TRUE(app);
  credentials::Store store(*app->state()->db, app->state()->fernet);
  // A read-only connection is enough: pg_sleep() changes nothing.
  Json agent = config_of({entry("main", postgres_server().database, false)});
  agent["postgres_databases"][0]["password"] = postgres_server().password;
  ASSERT_TRUE(store_passwords(store, agent));
  chat::TurnDeps deps;
  deps.db = app->state()->db.get();
  deps.credentials_key = &app->state()->fernet;

  // The statement is told apart from every other by a comment of its own.
  const std::string sql = "SELECT pg_sleep(60) -- stopped by the test";
  Json message =
      Json{{"id", "call_1"}, {"name", "postgres_query"}, {"arguments", {{"database", "main"}, {"sql", sql}}}};
  // Created before the work starts, so the test holds something to abort from the beginning.
  const runtime::AbortHandle handle = runtime::AbortHandle::unstarted();
  auto ending = asio::co_spawn(
      runtime::io(), runtime::run_abortable(handle, chat::run_tool(deps, agent, std::move(message), "chat", nullptr)),
      asio::use_future);

  // Stopped once the server runs it; the server's statement ends with the call.
  auto admin_client = watcher();
  // Has to stop the test here, since the queries below would run on an empty client.
  ASSERT_NE(admin_client.handle(), nullptr);
  // Aborting earlier could end the call while it was still connecting, which is a different case
  // from the one tested.
  ASSERT_TRUE(running_becomes(admin_client, sql, "1", 30s)) << "the statement never ran";
  const auto stopped_at = std::chrono::steady_clock::now();
  handle.abort();
  // Waits with a limit before get(), which would block for good if the stop were never delivered.
  ASSERT_EQ(ending.wait_for(30s), std::future_status::ready);
  const auto ended = ending.get();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 10s);
  // Reports the text of a failure, which the plain check on the next line could not show.
  if (const auto* failed = std::get_if<runtime::TaskFailed>(&ended)) ADD_FAILURE() << "failed: " << failed->what;
  EXPECT_TRUE(std::holds_alternative<runtime::TaskStopped>(ended));
  // The sleep lasts 60 seconds and the default statement time-out is 30, so a statement gone
  // within two was cancelled and did not end by itself.
  EXPECT_TRUE(running_becomes(admin_client, sql, "0", 2s)) << "the stopped statement still runs on the server";
  std::cerr << "Stopped statement gone from the server after " << (std::chrono::steady_clock::now() - stopped_at) / 1ms
            << " ms\n";

  // A statement given up on by the client's own limit ends on the server too.
  const std::string slow = "SELECT pg_sleep(60) -- given up on by the test";
  CallLimits quick_answer;
  // Just the client's wait is shortened. The server still allows its default 30 seconds, so it
  // would not end the statement within the times checked here.
  quick_answer.answer = 1s;
  auto client =
      runtime::block_on(postgres::connect(parse_one(entry("main", postgres_server().database, false), 1).value(),
                                          postgres_server().password, quick_answer));
  ASSERT_TRUE(client) << client.error();
  auto given_up = runtime::block_on(postgres::run_sql(*client, slow, true));
  ASSERT_FALSE(given_up);
  EXPECT_EQ(given_up.error(),
            "PostgreSQL: 127.0.0.1:" + std::to_string(postgres_server().port) + " did not answer within 1 seconds.");
  // Giving up has to cancel the statement as well: an answer limit that merely stopped reading
  // would leave it running.
  EXPECT_TRUE(running_becomes(admin_client, slow, "0", 2s)) << "the abandoned statement still runs on the server";
}

// COPY streams its lines through the socket like any answer: each wait suspends, so the other work of the
// io thread goes on, and the answer keeps the usual bounds. A COPY FROM STDIN has nothing to read and is
// ended at once.
TEST(PostgresTools, CopyAnswersItsLinesWithoutHoldingTheThread) {
  ASSERT_EQ(postgres_server().error, "");
  const std::string db = postgres_server().database;
  admin(db, {"DROP TABLE IF EXISTS pgt_copy", "CREATE TABLE pgt_copy (id int, label text)",
             R"(INSERT INTO pgt_copy VALUES (1, E'a\tb'), (2, NULL), (3, E'line\nbreak \\ back, "q"'))"});
  // The values were chosen for what COPY has to escape: a tab, a NULL, a line break, a backslash,
  // a comma and double quotes. They must come out the same from each text or CSV form below.
  const std::string rows = R"([["1","a\tb"],["2",null],["3","line\nbreak \\ back, \"q\""]])";
  // Without a header line COPY sends no column names, so the columns are numbered from 1.
  const std::string two_columns = R"({"columns":["column1","column2"],"rows":)" + rows + R"(,"truncated":false})";
  struct Case {
    std::string sql;
    bool changes;
    std::string want;
  };
  // The options change the delimiter, the quote and the text that stands for NULL, in the old
  // syntax and the new, and the rows stay the same. Binary output is refused in both modes. For
  // COPY FROM STDIN the mode decides who answers: the server refuses it in a read-only
  // transaction, while on the writer the client ends it with its own text.
  const Case kCases[] = {
      {"COPY pgt_copy TO STDOUT", false, two_columns},
      {"copy (SELECT * FROM pgt_copy ORDER BY id) to stdout with (format csv, header, null 'none')", false,
       R"({"columns":["id","label"],"rows":)" + rows + R"(,"truncated":false})"},
      {"COPY pgt_copy TO STDOUT DELIMITER '|' NULL AS '-' CSV QUOTE ''''", true, two_columns},
      {R"(COPY pgt_copy TO STDOUT (DELIMITER E'\x01', NULL '\N\N'))", false, two_columns},
      {"COPY (SELECT repeat('x', 3000)) TO STDOUT", false,
       R"({"columns":["column1"],"rows":[[")" + std::string(2000, 'x') + R"(…"]],"truncated":false})"},
      {"COPY pgt_copy TO STDOUT (FORMAT binary)", false, std::string(postgres::kCopyBinaryText)},
      {"COPY pgt_copy TO STDOUT (FORMAT binary)", true, std::string(postgres::kCopyBinaryText)},
      {"COPY pgt_copy FROM STDIN", true, std::string(postgres::kCopyFromStdinText)},
      {"COPY pgt_copy FROM STDIN", false, "PostgreSQL: cannot execute COPY FROM in a read-only transaction"},
  };
  auto& context = runtime::io();
  const auto run = [&](std::string sql, bool changes) {
    auto connection = parse_one(entry(changes ? "writer" : "reader", db, changes), 1).value();
    auto answer = asio::co_spawn(
        context,
        [connection, sql]() -> asio::awaitable<std::string> {
          // Connection and statement are captured as copies, because this coroutine may still be
          // running after run() has returned "no answer".
          auto client = co_await postgres::connect(connection, postgres_server().password, CallLimits{});
          if (!client) co_return client.error();
          auto answer = co_await postgres::run_sql(*client, sql, !connection.changes);
          co_return answer ? json::dump(*answer) : answer.error();
        },
        asio::use_future);
    // Another piece of work on the same thread meanwhile.
    auto tick = asio::co_spawn(
        context, []() -> asio::awaitable<void> { co_await runtime::sleep_for(100ms); }, asio::use_future);
    // The sleep takes 100 ms but needs the io thread to resume. Missing the one-second limit means
    // that something blocked that thread in the meantime.
    EXPECT_EQ(tick.wait_for(1s), std::future_status::ready) << "the io thread was held";
    if (answer.wait_for(10s) != std::future_status::ready) return std::string("no answer");
    return answer.get();
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sql);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(c.sql, c.changes), c.want);
    std::cerr << c.sql << ": " << (std::chrono::steady_clock::now() - started) / 1ms << " ms\n";
  }
  // Still the three rows from the start: the COPY FROM STDIN on the writer added none.
  EXPECT_EQ(run("SELECT count(*) FROM pgt_copy", false), R"({"columns":["count"],"rows":[["3"]],"truncated":false})");

  // A long copy stops at the row limit.
  auto many = json::parse(run("COPY (SELECT g FROM generate_series(1, 1000000) g) TO STDOUT", false));
  ASSERT_TRUE(many);
  EXPECT_EQ((*many)["rows"].size(), 200u);
  EXPECT_EQ((*many)["rows"][199][0], "200");
  // 200 of a million rows were returned, and the answer says that there are more.
  EXPECT_EQ((*many)["truncated"], true);
}

TEST(PostgresTools, TheWholeCallIsBoundedByItsTotalLimit) {
  testing::StallingPostgres stalling;
  // The entry has no password and no saved id, so the call needs no credential store and gets as
  // far as the stalling peer.
  Json config = Json{{"postgres_databases", Json::array({Json{{"name", "slow"},
                                                              {"host", "127.0.0.1"},
                                                              {"port", stalling.port()},
                                                              {"database", "d"},
                                                              {"user", "u"},
                                                              {"ssl", "disable"}}})}};
  CallLimits limits;
  // Shorter than the other limits, which keep their defaults. The call is therefore ended as a
  // whole, and the text speaks of the call and not of a server that did not answer.
  limits.total = 1s;
  auto out = runtime::block_on(
      call_with(nullptr, config, "postgres_query", Json{{"database", "slow"}, {"sql", "SELECT 1"}}, limits));
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text, "PostgreSQL: the call took longer than 1 seconds and was stopped.");
}

}  // namespace
}  // namespace quorvia::postgres_tools
