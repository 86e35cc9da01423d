#include "backend/databases/sqlite_tools.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "backend/chat/tool_runner.hpp"
#include "backend/chat/turn_tools.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::sqlite_tools {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

constexpr std::string_view kAttachRefused =
    "SQLite: not authorized (only this database can be used: no ATTACH, VACUUM INTO or extensions)";

// Runs straight SQL on a file, outside the tools, to set up and inspect what the tools see.
void exec(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string text = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

// The agent's database lives in a private databases folder named by the environment, as on a desktop.
class SqliteToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("QUORVIA_DATABASES_DIR", (dir_ / "dbs").c_str(), 1); }
  void TearDown() override { ::unsetenv("QUORVIA_DATABASES_DIR"); }

  [[nodiscard]] std::filesystem::path file() const { return dir_ / "dbs" / "my notes.sqlite"; }

  tools::ToolOutput run(std::string_view tool, Json arguments, const Limits& limits = kLimits) {
    return call(tool, arguments, config_, limits);
  }
  tools::ToolOutput sql(std::string text, Json params = nullptr) {
    Json arguments = {{"sql", std::move(text)}};
    if (!params.is_null()) arguments["params"] = std::move(params);
    return run("sqlite_query", std::move(arguments));
  }

  TempDir dir_;
  Json config_ = {{"sqlite_database", "my notes"}};
};

TEST(SqliteNames, ValidNamesAndSaveCheck) {
  for (std::string_view good : {"My notes", "a-b_c", "7days", "x"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(valid_name(good));
  }
  const std::string longest(63, 'a');
  EXPECT_TRUE(valid_name(longest));

  const std::string kRule =
      "A database name is up to 63 letters, digits, spaces, '_' or '-', starting with a letter or digit.";
  for (const std::string& bad :
       std::vector<std::string>{"_x", "-x", "a.b", "a/b", "caf\u00e9", std::string(64, 'a'), "ab ", "a\tb"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(valid_name(bad));
    const Json value = bad;
    if (bad != "ab ") {
      EXPECT_EQ(check_name(&value).value_or(""), kRule);
    }
  }

  for (const Json& ok : {Json(nullptr), Json(""), Json("  "), Json("notes"), Json(" notes\u3000"), Json("\x1cnotes")}) {
    SCOPED_TRACE(ok.dump());
    EXPECT_EQ(check_name(&ok), std::nullopt);
  }
  EXPECT_EQ(check_name(nullptr), std::nullopt);
  const Json number = 5;
  EXPECT_EQ(check_name(&number).value_or(""), "'sqlite_database' must be a database name.");

  Json config = {{"sqlite_database", " \u00a0notes \n"}, {"other", " x "}};
  strip_name(config);
  EXPECT_EQ(config, (Json{{"sqlite_database", "notes"}, {"other", " x "}}));

  // A name with white space around it is no database until it is stripped.
  EXPECT_EQ(database_path(" notes"), std::nullopt);
}

TEST(SqliteNames, DatabasesFolder) {
  testing::FakeEnv env;
  env.vars = {{"HOME", "/home/ann"}};
  EXPECT_EQ(databases_dir_with(env), "/home/ann/Quorvia/databases");
  env.vars["QUORVIA_DATABASES_DIR"] = "";
  EXPECT_EQ(databases_dir_with(env), "/home/ann/Quorvia/databases");
  env.vars["QUORVIA_DATABASES_DIR"] = "./dbs";
  EXPECT_EQ(databases_dir_with(env), "dbs");
  env.vars["QUORVIA_DATABASES_DIR"] = "/srv/./data/.";
  EXPECT_EQ(databases_dir_with(env), "/srv/data");
}

TEST_F(SqliteToolsTest, OfferedOnlyForAValidDatabase) {
  for (const Json& config :
       {Json::object(), Json{{"sqlite_database", ""}}, Json{{"sqlite_database", nullptr}},
        Json{{"sqlite_database", " notes"}}, Json{{"sqlite_database", "a.b"}}, Json{{"sqlite_database", 5}}}) {
    SCOPED_TRACE(config.dump());
    EXPECT_TRUE(tools_for(config).empty());
  }
  const auto offered = tools_for(config_);
  ASSERT_EQ(offered.size(), 3u);
  EXPECT_EQ(offered[0].name, "sqlite_schema");
  EXPECT_EQ(offered[1].name, "sqlite_query");
  EXPECT_EQ(offered[2].name, "sqlite_script");
  for (const auto& def : offered) EXPECT_EQ(def.pack, "sqlite");
  EXPECT_EQ(
      offered[1].input_schema.dump(),
      R"({"additionalProperties":false,"properties":{"sql":{"type":"string","description":"One statement, in SQLite's dialect."},"params":{"anyOf":[{"items":{},"type":"array"},{"additionalProperties":true,"type":"object"},{"type":"null"}],"default":null,"description":"Values for its ``?`` placeholders (a list), or its ``:name``\nplaceholders (an object). Prefer them to pasting values into the SQL."}},"required":["sql"],"type":"object"})");
  EXPECT_TRUE(offered[2].description.find("BEGIN; \u2026 COMMIT;") != std::string::npos);
  ASSERT_NE(find("sqlite_query"), nullptr);
  EXPECT_EQ(*find("sqlite_query"), offered[1]);
  EXPECT_EQ(find("sqlite_nope"), nullptr);
}

TEST_F(SqliteToolsTest, QueryAnswersRowsAndChanges) {
  struct Case {
    std::string sql;
    std::string want;
  };
  const Case kCases[] = {
      {"SELECT 1", R"({"columns":["1"],"rows":[[1]],"truncated":false})"},
      {"CREATE TABLE t(a, b)", R"({"changes":-1,"last_row_id":0})"},
      {"INSERT INTO t VALUES (1, 'x')", R"({"changes":1,"last_row_id":1})"},
      {"  /* lead */ -- c\n insert into t VALUES (2, 'y')", R"({"changes":1,"last_row_id":2})"},
      {"UPDATE t SET b = 'z'", R"({"changes":2,"last_row_id":0})"},
      {"", R"({"changes":-1,"last_row_id":null})"},
      {"-- only a comment", R"({"changes":-1,"last_row_id":null})"},
      {"SELECT 1; -- note", R"({"columns":["1"],"rows":[[1]],"truncated":false})"},
      {"SELECT 2.0 AS f, 0.1 AS g, NULL AS n, 'a\"b' AS s",
       R"({"columns":["f","g","n","s"],"rows":[[2.0,0.1,null,"a\"b"]],"truncated":false})"},
      {"SELECT x'00010203040506070809' AS b", R"({"columns":["b"],"rows":[["<blob, 10 bytes>"]],"truncated":false})"},
      {"PRAGMA foreign_keys = ON", R"({"changes":-1,"last_row_id":0})"},
      {"SELECT * FROM pragma_table_info('t')", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sql);
    const auto out = sql(c.sql);
    EXPECT_FALSE(out.is_error) << out.text;
    if (!c.want.empty()) {
      EXPECT_EQ(out.text, c.want);
    }
  }
  // Each call opens its own connection, so the last insert id is that of the call.
  EXPECT_EQ(sql("SELECT a, b FROM t ORDER BY a").text,
            R"({"columns":["a","b"],"rows":[[1,"z"],[2,"z"]],"truncated":false})");
  EXPECT_TRUE(std::filesystem::is_regular_file(file()));
}

TEST_F(SqliteToolsTest, QueryBindsParameters) {
  ASSERT_FALSE(sql("CREATE TABLE t(v)").is_error);
  struct Case {
    std::string sql;
    Json params;
    std::string want;
  };
  const Case kCases[] = {
      {"SELECT ?, ?, ?, ?, ?", Json::array({"t", nullptr, true, -7, 1.5}),
       R"({"columns":["?","?","?","?","?"],"rows":[["t",null,1,-7,1.5]],"truncated":false})"},
      {"SELECT :a + :b AS s", Json{{"b", 2}, {"a", 40}, {"unused", 1}},
       R"({"columns":["s"],"rows":[[42]],"truncated":false})"},
      {"SELECT ?", Json::array({9223372036854775807ull}),
       R"({"columns":["?"],"rows":[[9223372036854775807]],"truncated":false})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sql);
    const auto out = sql(c.sql, c.params);
    EXPECT_FALSE(out.is_error) << out.text;
    EXPECT_EQ(out.text, c.want);
  }
  EXPECT_EQ(sql("INSERT INTO t VALUES (?)", Json::array({"it's; DROP TABLE t"})).text,
            R"({"changes":1,"last_row_id":1})");
  EXPECT_EQ(sql("SELECT v FROM t").text, R"({"columns":["v"],"rows":[["it's; DROP TABLE t"]],"truncated":false})");
}

TEST_F(SqliteToolsTest, RefusedStatementsAndParameters) {
  struct Case {
    std::string sql;
    Json params;
    std::string want;
  };
  const Case kCases[] = {
      {"SELECT 1; SELECT 2", nullptr, "SQLite: You can only execute one statement at a time."},
      {"SELECT 1;;", nullptr, "SQLite: You can only execute one statement at a time."},
      {"SELECT ?", Json::array({1, 2}),
       "SQLite: Incorrect number of bindings supplied. The current statement uses 1, and there are 2 supplied."},
      {"SELECT ?", nullptr,
       "SQLite: Incorrect number of bindings supplied. The current statement uses 1, and there are 0 supplied."},
      {"-- nothing", Json::array({1}),
       "SQLite: Incorrect number of bindings supplied. The current statement uses 0, and there are 1 supplied."},
      {"SELECT :a", Json{{"b", 1}}, "SQLite: You did not supply a value for binding parameter :a."},
      {"SELECT ?", Json{{"a", 1}},
       "SQLite: Binding 1 has no name, but you supplied a dictionary (which has only names)."},
      {"SELECT ?", Json::array({Json::array({1})}), "SQLite: Error binding parameter 1: type 'list' is not supported"},
      {"SELECT ?, ?", Json::array({1, Json::object()}),
       "SQLite: Error binding parameter 2: type 'dict' is not supported"},
      {"SELECT ?", Json::parse("[9223372036854775808]"),
       "Error calling tool 'sqlite_query': Python int too large to convert to SQLite INTEGER"},
      {"SELECT * FROM missing", nullptr, "SQLite: no such table: missing"},
      {"SELEC 1", nullptr, "SQLite: near \"SELEC\": syntax error"},
      {std::string("SELECT 1\0", 9), nullptr, "SQLite: the query contains a null character"},
      {"ATTACH DATABASE 'x.db' AS x", nullptr, std::string(kAttachRefused)},
      {"DETACH DATABASE main", nullptr, std::string(kAttachRefused)},
      {"PRAGMA Temp_Store_Directory = '/tmp'", nullptr, std::string(kAttachRefused)},
      {"PRAGMA data_store_directory = '/tmp'", nullptr, std::string(kAttachRefused)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sql);
    const auto out = sql(c.sql, c.params);
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(out.text, c.want);
  }
  // VACUUM INTO writes another file through an attach of its own: refused, and nothing is written.
  const auto vacuum = sql("VACUUM INTO '" + (dir_ / "copy.db").string() + "'");
  EXPECT_TRUE(vacuum.is_error);
  EXPECT_TRUE(vacuum.text.ends_with(" (only this database can be used: no ATTACH, VACUUM INTO or extensions)"))
      << vacuum.text;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "copy.db"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "dbs" / "x.db"));
}

// The FTS3 tokenizer hook answers a process address and, given one, makes SQLite jump there; schema writes
// could corrupt the file in ways SQLite does not expect. Each is refused, and this process lives on.
TEST_F(SqliteToolsTest, TokenizerHookAndSchemaWritesAreRefused) {
  struct Case {
    std::string tool, sql, want;
  };
  const std::string refused = "(only this database can be used: no ATTACH, VACUUM INTO or extensions)";
  const Case kCases[] = {
      {"sqlite_query", "SELECT hex(fts3_tokenizer('simple'))",
       "SQLite: not authorized to use function: fts3_tokenizer " + refused},
      {"sqlite_query", "SELECT FTS3_Tokenizer('evil', x'4141414141414141')",
       "SQLite: not authorized to use function: FTS3_Tokenizer " + refused},
      {"sqlite_script",
       "SELECT fts3_tokenizer('evil', x'4141414141414141'); CREATE VIRTUAL TABLE t USING fts3(x, tokenize=evil);",
       "SQLite: not authorized to use function: fts3_tokenizer " + refused},
      {"sqlite_script", "CREATE VIRTUAL TABLE t USING fts3(x, tokenize=evil)", "SQLite: unknown tokenizer: evil"},
      {"sqlite_script", "CREATE TABLE a(x); PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = 'x'",
       "SQLite: table sqlite_master may not be modified"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sql);
    const auto out = run(c.tool, Json{{"sql", c.sql}});
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(out.text, c.want);
  }
  EXPECT_EQ(sql("PRAGMA trusted_schema").text, R"({"columns":["trusted_schema"],"rows":[[0]],"truncated":false})");
  EXPECT_EQ(sql("SELECT 1").text, R"({"columns":["1"],"rows":[[1]],"truncated":false})");
}

TEST_F(SqliteToolsTest, ArgumentChecksComeBeforeTheDatabase) {
  struct Case {
    std::string tool;
    Json arguments;
    std::string want;
  };
  const Case kCases[] = {
      {"sqlite_drop", Json::object(), "Unknown tool 'sqlite_drop'."},
      {"sqlite_query", Json::object(), "Error calling tool 'sqlite_query': missing required argument 'sql'."},
      {"sqlite_query", Json{{"sql", "SELECT 1"}, {"x", 1}},
       "Error calling tool 'sqlite_query': unexpected argument 'x'."},
      {"sqlite_schema", Json{{"sql", "x"}}, "Error calling tool 'sqlite_schema': unexpected argument 'sql'."},
      {"sqlite_query", Json::array(), "The tool arguments were not a valid JSON object."},
      {"sqlite_query", Json{{"sql", 5}}, "Error calling tool 'sqlite_query': 'sql' must be a string."},
      {"sqlite_script", Json{{"sql", nullptr}}, "Error calling tool 'sqlite_script': 'sql' must be a string."},
      {"sqlite_query", Json{{"sql", "SELECT 1"}, {"params", 3}},
       "Error calling tool 'sqlite_query': 'params' must be a list, an object or null."},
      {"sqlite_query", Json{{"sql", "SELECT 1"}, {"params", "[1]"}},
       "Error calling tool 'sqlite_query': 'params' must be a list, an object or null."},
      {"sqlite_query", Json{{"sql", "SELECT 1"}, {"params", true}},
       "Error calling tool 'sqlite_query': 'params' must be a list, an object or null."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arguments.dump());
    const auto out = run(c.tool, c.arguments);
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(out.text, c.want);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "dbs"));

  for (const Json& config : {Json::object(), Json{{"sqlite_database", " my notes"}}}) {
    const auto out = call("sqlite_query", Json{{"sql", "SELECT 1"}}, config);
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(out.text, "This agent has no local database now. Add one in Quorvia's settings, on Tools.");
  }
}

TEST_F(SqliteToolsTest, AnswersAreBounded) {
  ASSERT_FALSE(
      run("sqlite_script", Json{{"sql",
                                 "CREATE TABLE big(n); "
                                 "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 201) "
                                 "INSERT INTO big SELECT n FROM c;"}})
          .is_error);
  const auto whole = Json::parse(sql("SELECT n FROM big ORDER BY n").text);
  EXPECT_EQ(whole["rows"].size(), 200u);
  EXPECT_EQ(whole["rows"].back(), Json::array({200}));
  EXPECT_EQ(whole["truncated"], true);
  // A change that returns more rows than are shown is still made whole.
  ASSERT_FALSE(sql("CREATE TABLE copy(n)").is_error);
  const auto returned = Json::parse(sql("INSERT INTO copy SELECT n FROM big RETURNING n").text);
  EXPECT_EQ(returned["truncated"], true);
  EXPECT_EQ(sql("SELECT count(*) AS c FROM copy").text, R"({"columns":["c"],"rows":[[201]],"truncated":false})");
  const auto exact = Json::parse(sql("SELECT n FROM big WHERE n <= 200").text);
  EXPECT_EQ(exact["rows"].size(), 200u);
  EXPECT_EQ(exact["truncated"], false);

  const auto long_cell = Json::parse(sql("SELECT replace(printf('%.*c', 2500, 'x'), 'x', '\u00e9') AS s").text);
  const std::string cell = long_cell["rows"][0][0].get<std::string>();
  EXPECT_TRUE(cell.starts_with("\u00e9\u00e9")) << cell.substr(0, 10);
  EXPECT_TRUE(cell.ends_with("\u00e9… [500 more characters]"));
  EXPECT_EQ(cell.size(), 2000 * 2 + std::string("… [500 more characters]").size());

  ASSERT_FALSE(sql("CREATE TABLE f(x REAL)").is_error);
  ASSERT_FALSE(sql("INSERT INTO f VALUES (9e999), (-9e999)").is_error);
  EXPECT_EQ(sql("SELECT x FROM f").text, R"({"columns":["x"],"rows":[[Infinity],[-Infinity]],"truncated":false})");
  EXPECT_EQ(sql("SELECT x - x FROM f LIMIT 1").text, R"({"columns":["x - x"],"rows":[[null]],"truncated":false})");

  // 40 cells of 1,990 ASCII characters make an answer of about 80,000 characters.
  const auto cut = sql("SELECT printf('%.*c', 1990, 'x') FROM big LIMIT 40");
  EXPECT_FALSE(cut.is_error);
  EXPECT_EQ(text::char_count(cut.text), 50000 + std::string_view("\n…[truncated at 50000 characters]").size() - 2);
  EXPECT_TRUE(cut.text.ends_with("x\n…[truncated at 50000 characters]"));
}

TEST_F(SqliteToolsTest, TextThatIsNotUtf8IsRefused) {
  ASSERT_FALSE(sql("CREATE TABLE t(a)").is_error);
  exec(file(), "INSERT INTO t VALUES (CAST(x'61ff62' AS TEXT))");
  const auto out = sql("SELECT a FROM t");
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text, "SQLite: Could not decode to UTF-8 column 'a' with text 'a\ufffdb'");
}

TEST_F(SqliteToolsTest, SchemaListsTheDatabase) {
  EXPECT_EQ(run("sqlite_schema", Json::object()).text,
            fmt::format(R"({{"database":"my notes","file":{},"objects":[]}})", Json(file().string()).dump()));
  ASSERT_FALSE(
      run("sqlite_script", Json{{"sql",
                                 "CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE); CREATE VIEW v AS SELECT a FROM t;"
                                 "CREATE TABLE SQLiteX(a); CREATE TABLE \"sqlite\"\"\"(a);"}})
          .is_error);
  const auto out = run("sqlite_schema", Json::object());
  EXPECT_FALSE(out.is_error);
  const auto objects = Json::parse(out.text)["objects"];
  const Json want =
      Json::array({Json{{"type", "table"}, {"name", "t"}, {"sql", "CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE)"}},
                   Json{{"type", "view"}, {"name", "v"}, {"sql", "CREATE VIEW v AS SELECT a FROM t"}}});
  EXPECT_EQ(objects, want);
  // The automatic index of UNIQUE has no SQL of its own, but it is named sqlite_autoindex_…, so not listed.
}

TEST_F(SqliteToolsTest, ScriptRunsStatementsInOrder) {
  EXPECT_EQ(run("sqlite_script",
                Json{{"sql", "CREATE TABLE t(a); INSERT INTO t VALUES (1); INSERT INTO t VALUES (2); -- done"}})
                .text,
            R"({"ok":true,"total_changes":2})");

  const auto failed =
      run("sqlite_script",
          Json{{"sql",
                "INSERT INTO t VALUES (3); SELECT a FROM t; INSERT INTO nope VALUES (1); INSERT INTO t VALUES (4);"}});
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.text, "SQLite: no such table: nope");
  EXPECT_EQ(sql("SELECT a FROM t ORDER BY a").text, R"({"columns":["a"],"rows":[[1],[2],[3]],"truncated":false})");

  // A transaction the script leaves open ends with the connection, and its changes with it.
  EXPECT_FALSE(run("sqlite_script", Json{{"sql", "BEGIN; INSERT INTO t VALUES (9);"}}).is_error);
  EXPECT_EQ(sql("SELECT count(*) FROM t").text, R"j({"columns":["count(*)"],"rows":[[3]],"truncated":false})j");
  EXPECT_FALSE(run("sqlite_script", Json{{"sql", "BEGIN; INSERT INTO t VALUES (9); COMMIT;"}}).is_error);
  EXPECT_EQ(sql("SELECT count(*) FROM t").text, R"j({"columns":["count(*)"],"rows":[[4]],"truncated":false})j");

  struct Case {
    std::string sql;
    std::string want;
  };
  const Case kCases[] = {
      {std::string("SELECT 1;\0", 10), "Error calling tool 'sqlite_script': embedded null character"},
      {"ATTACH 'x.db' AS x;", std::string(kAttachRefused)},
      {"SELECT 1; oops;", "SQLite: near \"oops\": syntax error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sql);
    const auto out = run("sqlite_script", Json{{"sql", c.sql}});
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(out.text, c.want);
  }
}

TEST_F(SqliteToolsTest, LimitsStopLongWork) {
  Limits short_limits;
  short_limits.time = 1s;
  const auto started = std::chrono::steady_clock::now();
  const auto out =
      run("sqlite_query",
          Json{{"sql", "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT count(*) FROM c"}},
          short_limits);
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text, "SQLite: stopped after 1 seconds");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // only ends a hang: the query never ends

  Limits small;
  small.max_sql_bytes = 8;
  EXPECT_EQ(run("sqlite_query", Json{{"sql", "SELECT 123"}}, small).text, "SQLite: query string is too large");
  EXPECT_EQ(run("sqlite_script", Json{{"sql", "SELECT 123"}}, small).text, "SQLite: query string is too large");
  EXPECT_EQ(run("sqlite_query", Json{{"sql", "SELECT 1"}}, small).text,
            R"({"columns":["1"],"rows":[[1]],"truncated":false})");
}

TEST_F(SqliteToolsTest, FolderAndFileFailuresAreReported) {
  { std::ofstream blocker(dir_ / "dbs"); }
  const auto out = sql("SELECT 1");
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text,
            fmt::format("Error calling tool 'sqlite_query': [Errno 17] File exists: '{}'", (dir_ / "dbs").string()));

  ::setenv("QUORVIA_DATABASES_DIR", (dir_ / "dbs" / "inner").c_str(), 1);
  EXPECT_EQ(sql("SELECT 1").text, fmt::format("Error calling tool 'sqlite_query': [Errno 20] Not a directory: '{}'",
                                              (dir_ / "dbs" / "inner").string()));

  // A database file that cannot be opened is a database error.
  ::setenv("QUORVIA_DATABASES_DIR", (dir_ / "other").c_str(), 1);
  std::filesystem::create_directories(dir_ / "other" / "my notes.sqlite");
  EXPECT_EQ(sql("SELECT 1").text, "SQLite: unable to open database file");
}

TEST_F(SqliteToolsTest, RunnerDispatchesToTheFamily) {
  EXPECT_EQ(chat::pack_of(config_, "sqlite_query"), "sqlite");
  const Json message = runtime::block_on(
      chat::run_tool(chat::TurnDeps{}, config_,
                     Json{{"id", "c1"}, {"name", "sqlite_query"}, {"arguments", {{"sql", "SELECT 41 + 1 AS n"}}}},
                     std::string(chat::kSurfaceChat), nullptr));
  EXPECT_EQ(message["content"], R"({"columns":["n"],"rows":[[42]],"truncated":false})");
  EXPECT_EQ(message["is_error"], false);
  EXPECT_EQ(message["tool_call_id"], "c1");

  std::vector<std::string> offered;
  for (const auto& def : chat::turn_tools(config_)) offered.push_back(def.name);
  EXPECT_EQ(offered, (std::vector<std::string>{"sqlite_schema", "sqlite_query", "sqlite_script"}));
}

}  // namespace
}  // namespace quorvia::sqlite_tools
