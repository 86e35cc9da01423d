/*
 * Runs the agents' SQLite tools against real database files in a temporary folder and compares
 * their answers to the letter, since the model reads those texts. Most tests go through the
 * fixture, which names the folder in the environment and sends a tool name with JSON arguments to
 * `call`; each call opens its own connection, so only what was committed to the file passes from
 * one call to the next. Direct SQLite connections prepare data the tools would not write, hold
 * locks, or give the answers to compare with. Tests of memory run their work in a child process
 * and read its measurements back as text. The last tests go through the chat's tool runner.
 */
#include "backend/databases/sqlite_tools.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/chat/tool_runner.hpp"
#include "backend/chat/turn_tools.hpp"
#include "backend/common/json.hpp"
#include "backend/common/process.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"
#include "tests/peers/flood_peer.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::sqlite_tools {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The whole answer to a refused attach, shared by the query and the script tests so that both
// tools are held to the same words.
constexpr std::string_view kAttachRefused =
    "SQLite: not authorized (only this database can be used: no ATTACH, VACUUM INTO or extensions)";
// The recursion has no WHERE or LIMIT, so count(*) never gets its last row: only a deadline or a
// stop ends this statement.
constexpr std::string_view kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

// What `work` answers, run in a child process whose address space may grow by at most 2 GiB more, so a
// statement that is not bounded fails there instead of taking the machine's memory.
std::string in_child(const std::function<std::string()>& work) {
  // 2 << 30 is 2,147,483,648 bytes. The operand is 64 bits wide because the product does not fit a
  // signed 32-bit int.
  return testing::in_child(work, std::uint64_t{2} << 30);
}

// Runs straight SQL on a file, outside the tools, to set up and inspect what the tools see.
void exec(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  // The message is copied before sqlite3_free releases it, and the connection is closed before the
  // ASSERT, which returns from this function when the statement failed. sqlite3_free accepts the
  // null pointer that a success leaves.
  const std::string text = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

// The agent's database lives in a private databases folder named by the environment, as on a desktop.
class SqliteToolsTest : public ::testing::Test {
 protected:
  // Only the name of the folder is set; nothing is created here. Tests rely on that: one checks
  // that refused arguments leave no folder behind, another puts a plain file in its place.
  void SetUp() override { ::setenv("QUORVIA_DATABASES_DIR", (dir_ / "dbs").c_str(), 1); }
  void TearDown() override { ::unsetenv("QUORVIA_DATABASES_DIR"); }

  // Where the tools are expected to keep the database: the name from the configuration, its space
  // included, with `.sqlite` added.
  [[nodiscard]] std::filesystem::path file() const { return dir_ / "dbs" / "my notes.sqlite"; }

  // Calls the tool as the application does, with the fixture's configuration. A test that needs
  // tighter bounds passes its own Limits, changed in one field or so from the defaults.
  tools::ToolOutput run(std::string_view tool, Json arguments, const Limits& limits = kLimits) {
    return call(tool, arguments, config_, limits);
  }
  tools::ToolOutput sql(std::string text, Json params = nullptr) {
    Json arguments = {{"sql", std::move(text)}};
    // Null params are left out rather than sent as null, so these calls look like those of a model
    // that did not use the optional argument.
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
  // 63 characters is the longest name allowed; the list below holds the same letter 64 times, one
  // too many.
  const std::string longest(63, 'a');
  EXPECT_TRUE(valid_name(longest));

  const std::string kRule =
      "A database name is up to 63 letters, digits, spaces, '_' or '-', starting with a letter or digit.";
  for (const std::string& bad :
       std::vector<std::string>{"_x", "-x", "a.b", "a/b", "caf\u00e9", std::string(64, 'a'), "ab ", "a\tb"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(valid_name(bad));
    const Json value = bad;
    // The one name left out here fails only for its trailing space. `check_name` ignores white
    // space around a name, as the accepted cases below show, so it would have no complaint about
    // this one.
    if (bad != "ab ") {
      EXPECT_EQ(check_name(&value).value_or(""), kRule);
    }
  }

  // Null, empty and blank all mean that no database is chosen, which is allowed. The white space
  // taken off around a name includes the ideographic space U+3000 and the control character
  // U+001C.
  for (const Json& ok : {Json(nullptr), Json(""), Json("  "), Json("notes"), Json(" notes\u3000"), Json("\x1cnotes")}) {
    SCOPED_TRACE(ok.dump());
    EXPECT_EQ(check_name(&ok), std::nullopt);
  }
  // A null pointer stands for a configuration without the key, and is accepted like a null value.
  EXPECT_EQ(check_name(nullptr), std::nullopt);
  const Json number = 5;
  EXPECT_EQ(check_name(&number).value_or(""), "'sqlite_database' must be a database name.");

  Json config = {{"sqlite_database", " \u00a0notes \n"}, {"other", " x "}};
  // Changes the configuration in place, and only this one key: the spaces around the value of
  // `other` stay.
  strip_name(config);
  EXPECT_EQ(config, (Json{{"sqlite_database", "notes"}, {"other", " x "}}));

  // A name with white space around it is no database until it is stripped.
  EXPECT_EQ(database_path(" notes"), std::nullopt);
}

TEST(SqliteNames, DatabasesFolder) {
  testing::FakeEnv env;
  env.vars = {{"HOME", "/home/ann"}};
  // The folder is made from HOME when the variable is absent, and also when it is set but empty. A
  // path that is given is normalized, so "/srv/./data/." becomes "/srv/data", while a relative one
  // stays relative.
  EXPECT_EQ(databases_dir_with(env), "/home/ann/Quorvia/databases");
  env.vars["QUORVIA_DATABASES_DIR"] = "";
  EXPECT_EQ(databases_dir_with(env), "/home/ann/Quorvia/databases");
  env.vars["QUORVIA_DATABASES_DIR"] = "./dbs";
  EXPECT_EQ(databases_dir_with(env), "dbs");
  env.vars["QUORVIA_DATABASES_DIR"] = "/srv/./data/.";
  EXPECT_EQ(databases_dir_with(env), "/srv/data");
}

TEST_F(SqliteToolsTest, OfferedOnlyForAValidDatabase) {
  // Neither a missing name, an unusable one nor one of the wrong type is an error here: the agent
  // is simply offered no tools. A name with a leading space also counts as unusable, so names must
  // be stripped before they get this far.
  for (const Json& config :
       {Json::object(), Json{{"sqlite_database", ""}}, Json{{"sqlite_database", nullptr}},
        Json{{"sqlite_database", " notes"}}, Json{{"sqlite_database", "a.b"}}, Json{{"sqlite_database", 5}}}) {
    SCOPED_TRACE(config.dump());
    EXPECT_TRUE(tools_for(config).empty());
  }
  const auto offered = tools_for(config_);
  // ASSERT, because the lines below index the three definitions. Their order is fixed too, as is
  // the text of the input schema, down to the order of its keys.
  ASSERT_EQ(offered.size(), 3u);
  EXPECT_EQ(offered[0].name, "sqlite_schema");
  EXPECT_EQ(offered[1].name, "sqlite_query");
  EXPECT_EQ(offered[2].name, "sqlite_script");
  for (const auto& def : offered) EXPECT_EQ(def.pack, "sqlite");
  EXPECT_EQ(
      offered[1].input_schema.dump(),
      R"({"additionalProperties":false,"properties":{"sql":{"type":"string","description":"One statement, in SQLite's dialect."},"params":{"anyOf":[{"items":{},"type":"array"},{"additionalProperties":true,"type":"object"},{"type":"null"}],"default":null,"description":"Values for its ``?`` placeholders (a list), or its ``:name``\nplaceholders (an object). Prefer them to pasting values into the SQL."}},"required":["sql"],"type":"object"})");
  EXPECT_TRUE(offered[2].description.find("BEGIN; \u2026 COMMIT;") != std::string::npos);
  // `find` answers a pointer, null for an unknown name; the check comes before the pointer is
  // followed in the next line.
  ASSERT_NE(find("sqlite_query"), nullptr);
  EXPECT_EQ(*find("sqlite_query"), offered[1]);
  EXPECT_EQ(find("sqlite_nope"), nullptr);
}

TEST_F(SqliteToolsTest, QueryAnswersRowsAndChanges) {
  struct Case {
    std::string sql;
    std::string want;
  };
  // The cases share one database file and build on each other in this order: the second creates
  // the table, two inserts fill it, and the UPDATE then changes 2 rows. Statements that change no
  // rows by themselves answer -1 changes, and text with no statement in it answers null for the
  // last row id.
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
    // An empty `want` asks only that the statement is allowed, whatever it answers.
    if (!c.want.empty()) {
      EXPECT_EQ(out.text, c.want);
    }
  }
  // Each call opens its own connection, so the last insert id is that of the call.
  EXPECT_EQ(sql("SELECT a, b FROM t ORDER BY a").text,
            R"({"columns":["a","b"],"rows":[[1,"z"],[2,"z"]],"truncated":false})");
  // The file appeared where the fixture expects it, made by the calls above along with its folder.
  EXPECT_TRUE(std::filesystem::is_regular_file(file()));
}

TEST_F(SqliteToolsTest, QueryBindsParameters) {
  ASSERT_FALSE(sql("CREATE TABLE t(v)").is_error);
  struct Case {
    std::string sql;
    Json params;
    std::string want;
  };
  // A list fills the `?` places in order, and an object fills names, where one that is not used
  // does no harm. SQLite has no boolean type, so true comes back as 1. 9223372036854775807 is the
  // largest integer SQLite can hold, and it passes even when the JSON number is unsigned.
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
  // The bound text contains a quote and a whole statement; it must be stored as data. That the
  // table is still there to be read in the next line shows that nothing of it was run.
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
  // Nothing may follow the first statement but white space and comments: even the lone second
  // semicolon of "SELECT 1;;" is refused. Bindings must match the places exactly in a list, and by
  // name in an object. 9223372036854775808 is one more than the largest SQLite integer, so it is
  // refused and not rounded to a real number.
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
  // Only the end of the message is compared: the reason added by the tool. The beginning is
  // SQLite's own wording for this statement and is left open.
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
  // With trusted_schema at 0, SQLite does not let views, triggers and other schema parts use
  // functions that are not marked harmless.
  EXPECT_EQ(sql("PRAGMA trusted_schema").text, R"({"columns":["trusted_schema"],"rows":[[0]],"truncated":false})");
  EXPECT_EQ(sql("SELECT 1").text, R"({"columns":["1"],"rows":[[1]],"truncated":false})");
}

TEST_F(SqliteToolsTest, ArgumentChecksComeBeforeTheDatabase) {
  struct Case {
    std::string tool;
    Json arguments;
    std::string want;
  };
  // Unknown tools, missing, unexpected and wrongly typed arguments each have their own message. A
  // null `sql` is of the wrong type and not missing, and `params` given as text is refused even
  // when that text would parse as a list.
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
  // The folder is made only when a database is opened, so its absence shows that each of these
  // calls ended before that.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "dbs"));

  // No database at all, and a name that was not stripped, get the same answer; it tells the person
  // where to add one.
  for (const Json& config : {Json::object(), Json{{"sqlite_database", " my notes"}}}) {
    const auto out = call("sqlite_query", Json{{"sql", "SELECT 1"}}, config);
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(out.text, "This agent has no local database now. Add one in Quorvia's settings, on Tools.");
  }
}

TEST_F(SqliteToolsTest, AnswersAreBounded) {
  // The recursion counts from 1 up to 201, one more row than an answer shows, so that the cut at
  // 200 can be told from an answer that just fits.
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
  // Exactly 200 rows are not marked as truncated: the mark depends on whether there was a further
  // row, not on the count reaching 200.
  const auto exact = Json::parse(sql("SELECT n FROM big WHERE n <= 200").text);
  EXPECT_EQ(exact["rows"].size(), 200u);
  EXPECT_EQ(exact["truncated"], false);

  // 2,500 copies of a letter that takes two bytes in UTF-8. The cell keeps 2,000 characters and
  // tells of the other 500; the size below is 2,000 * 2 bytes plus the note, which shows that the
  // cut counts characters and never splits one.
  const auto long_cell = Json::parse(sql("SELECT replace(printf('%.*c', 2500, 'x'), 'x', '\u00e9') AS s").text);
  const std::string cell = long_cell["rows"][0][0].get<std::string>();
  EXPECT_TRUE(cell.starts_with("\u00e9\u00e9")) << cell.substr(0, 10);
  EXPECT_TRUE(cell.ends_with("\u00e9… [500 more characters]"));
  EXPECT_EQ(cell.size(), 2000 * 2 + std::string("… [500 more characters]").size());

  ASSERT_FALSE(sql("CREATE TABLE f(x REAL)").is_error);
  // 9e999 is past the range of a double, so SQLite stores infinity. The answer writes it as
  // Infinity, which strict JSON does not have, so the text is compared without parsing it.
  // Infinity minus itself is not a number, and SQLite turns that into NULL.
  ASSERT_FALSE(sql("INSERT INTO f VALUES (9e999), (-9e999)").is_error);
  EXPECT_EQ(sql("SELECT x FROM f").text, R"({"columns":["x"],"rows":[[Infinity],[-Infinity]],"truncated":false})");
  EXPECT_EQ(sql("SELECT x - x FROM f LIMIT 1").text, R"({"columns":["x - x"],"rows":[[null]],"truncated":false})");

  // 40 cells of 1,990 ASCII characters make an answer of about 80,000 characters.
  const auto cut = sql("SELECT printf('%.*c', 1990, 'x') FROM big LIMIT 40");
  EXPECT_FALSE(cut.is_error);
  // The ellipsis takes three bytes but is one character, so the size of the note in bytes, less 2,
  // is its length in characters. The note comes on top of the 50,000 characters kept.
  EXPECT_EQ(text::char_count(cut.text), 50000 + std::string_view("\n…[truncated at 50000 characters]").size() - 2);
  EXPECT_TRUE(cut.text.ends_with("x\n…[truncated at 50000 characters]"));
}

TEST_F(SqliteToolsTest, TextThatIsNotUtf8IsRefused) {
  ASSERT_FALSE(sql("CREATE TABLE t(a)").is_error);
  // Written over a direct connection to the file that the call above created. The byte ff cannot
  // occur in UTF-8, so the tool refuses the whole answer and shows the byte as U+FFFD in its
  // message.
  exec(file(), "INSERT INTO t VALUES (CAST(x'61ff62' AS TEXT))");
  const auto out = sql("SELECT a FROM t");
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text, "SQLite: Could not decode to UTF-8 column 'a' with text 'a\ufffdb'");
}

TEST_F(SqliteToolsTest, SchemaListsTheDatabase) {
  // A database with no objects answers an empty list, not an error. The path goes through Json so
  // that it is quoted as in the answer; the doubled braces are how fmt writes single ones.
  EXPECT_EQ(run("sqlite_schema", Json::object()).text,
            fmt::format(R"({{"database":"my notes","file":{},"objects":[]}})", Json(file().string()).dump()));
  // Two of these tables have names that begin with "sqlite", one in mixed case and one followed by
  // a quote. Neither is expected in the list below, which holds only `t` and `v`.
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
  // Only the two inserts count towards total_changes; creating the table adds nothing. The
  // trailing comment is no statement and gives no error.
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
  // Without a transaction of its own, a script keeps what ran before the failure: 3 was inserted,
  // and 4 came after the failing statement and never ran. The SELECT in the middle gives its rows
  // to no one and does not stop the script.
  EXPECT_EQ(sql("SELECT a FROM t ORDER BY a").text, R"({"columns":["a"],"rows":[[1],[2],[3]],"truncated":false})");

  // A transaction the script leaves open ends with the connection, and its changes with it.
  EXPECT_FALSE(run("sqlite_script", Json{{"sql", "BEGIN; INSERT INTO t VALUES (9);"}}).is_error);
  // The raw string needs the delimiter `j`, because the column name count(*) puts a bracket and a
  // quote side by side, which would end a plain one.
  EXPECT_EQ(sql("SELECT count(*) FROM t").text, R"j({"columns":["count(*)"],"rows":[[3]],"truncated":false})j");
  EXPECT_FALSE(run("sqlite_script", Json{{"sql", "BEGIN; INSERT INTO t VALUES (9); COMMIT;"}}).is_error);
  EXPECT_EQ(sql("SELECT count(*) FROM t").text, R"j({"columns":["count(*)"],"rows":[[4]],"truncated":false})j");

  struct Case {
    std::string sql;
    std::string want;
  };
  // The length is given by hand so that the zero byte stays in the string: nine characters of SQL
  // and the zero make 10. Built from the literal alone, the string would end before it.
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
  // One second instead of the usual limit; the message repeats the number, with a plural for 1 as
  // well.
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

  // Steps that each build a value of megabytes still meet the deadline within a moment.
  std::string costly =
      "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT sum(length(randomblob(4000000))";
  // Ten blobs of 4,000,000 bytes make 40 MB of random data for each row, so only few steps of the
  // statement pass in a second. A deadline looked at only after a large number of steps would be
  // met far too late here.
  for (int i = 1; i < 10; ++i) costly += " + length(randomblob(4000000))";
  costly += ") FROM c";
  const auto costly_from = std::chrono::steady_clock::now();
  EXPECT_EQ(run("sqlite_query", Json{{"sql", costly}}, short_limits).text, "SQLite: stopped after 1 seconds");
  EXPECT_LT(std::chrono::steady_clock::now() - costly_from, 10s);

  Limits small;
  // The bound is inclusive: "SELECT 123" is 10 bytes and is refused by both tools, while "SELECT
  // 1" is exactly 8 and runs.
  small.max_sql_bytes = 8;
  EXPECT_EQ(run("sqlite_query", Json{{"sql", "SELECT 123"}}, small).text, "SQLite: query string is too large");
  EXPECT_EQ(run("sqlite_script", Json{{"sql", "SELECT 123"}}, small).text, "SQLite: query string is too large");
  EXPECT_EQ(run("sqlite_query", Json{{"sql", "SELECT 1"}}, small).text,
            R"({"columns":["1"],"rows":[[1]],"truncated":false})");
}

// Values of gigabytes that one statement builds fail as soon as they pass the bound of one value, so the
// call ends at once, within a small rise of memory, whatever the deadline.
TEST_F(SqliteToolsTest, HugeValuesFailAtOnceInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "memory is not measured under the address sanitizer";
#endif
  // JSON grows across rows (300 of 1 MB), or from arguments whose control characters take 6 bytes each
  // (10 of 4 MB).
  const std::string many_rows = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300) ";
  const std::string nul_text = "WITH v(t) AS (SELECT CAST(zeroblob(4000000) AS TEXT)) ";
  std::string arguments = "t";
  std::string pairs = "'k0', t";
  std::string paths = "'$.k0', t";
  for (int i = 1; i < 10; ++i) {
    arguments += ", t";
    pairs += fmt::format(", 'k{}', t", i);
    paths += fmt::format(", '$.k{}', t", i);
  }
  for (const std::string& statement :
       {std::string("SELECT printf('%.*c', 900000000, 'x'), printf('%.*c', 900000000, 'y')"),
        std::string("SELECT randomblob(900000000), randomblob(900000000), randomblob(900000000)"),
        many_rows + "SELECT json_group_array(hex(randomblob(500000))) FROM c",
        many_rows + "SELECT json_group_object(x, hex(randomblob(500000))) FROM c",
        many_rows + "SELECT length(json_group_array(hex(randomblob(500000))) OVER ()) FROM c",
        nul_text + "SELECT json_array(" + arguments + ") FROM v", nul_text + "SELECT json_object(" + pairs + ") FROM v",
        nul_text + "SELECT json_set('{}', " + paths + ") FROM v"}) {
    SCOPED_TRACE(statement.substr(0, 100));
    // A fresh child for each statement, so that its peak is not hidden under that of the statement
    // before, and a failure to bound memory stays in the child.
    const std::string answer = in_child([&] {
      testing::reset_peak_memory();
      const std::uint64_t before = testing::peak_memory();
      const auto started = std::chrono::steady_clock::now();
      const auto out = sql(statement);
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      // The numbers come first and the text last, because the text holds spaces. A line such as "3
      // 12 SQLite: string or blob too big" reads back as 3 MiB, 12 ms and the message, once the
      // space between them is skipped.
      return fmt::format("{} {} {}", (testing::peak_memory() - before) >> 20, took.count(), out.text);
    });
    std::istringstream fields(answer);
    std::uint64_t rise_mib = 0;
    std::int64_t took_ms = 0;
    fields >> rise_mib >> took_ms;
    std::string text;
    std::getline(fields >> std::ws, text);
    EXPECT_EQ(text, fmt::format("SQLite: string or blob too big (a text or blob here holds at most {} bytes)",
                                kMaxValueBytes))
        << answer.substr(0, 200);
    EXPECT_LT(rise_mib, 100u) << "MiB";
    EXPECT_LT(took_ms, 10'000) << "ms";
  }

  // Up to the bounds, values and rows are kept and shown; past them, the statement is refused with its reason.
  ASSERT_FALSE(sql("CREATE TABLE v(a)").is_error);
  // A blob of exactly the bound is still allowed; the first case in the table further down asks
  // for one byte more.
  EXPECT_EQ(sql(fmt::format("SELECT zeroblob({}) AS b", kMaxValueBytes)).text,
            fmt::format(R"({{"columns":["b"],"rows":[["<blob, {} bytes>"]],"truncated":false}})", kMaxValueBytes));
  // SQLite applies the same bound to a whole row, and a stored row carries a few bytes of header
  // besides its value. The 8 bytes left free make room for it.
  EXPECT_FALSE(sql("INSERT INTO v VALUES (?)", Json::array({std::string(kMaxValueBytes - 8, 'a')})).is_error);
  const auto kept = Json::parse(sql("SELECT a FROM v").text);
  // The value is all ASCII, so bytes and characters are the same number: of kMaxValueBytes - 8
  // characters 2,000 are shown and the note counts the others.
  EXPECT_TRUE(kept["rows"][0][0].get<std::string>().ends_with(
      fmt::format("… [{} more characters]", kMaxValueBytes - 8 - 2000)));
  // The SQL text keeps its own bound: one statement may be longer than one value.
  std::string rows = "INSERT INTO v VALUES ('first')";
  while (rows.size() <= static_cast<std::size_t>(kMaxValueBytes)) rows += ", ('" + std::string(60, 'r') + "')";
  // Each value in this INSERT has 60 characters; only the text of the statement is longer than one
  // value may be.
  EXPECT_FALSE(run("sqlite_script", Json{{"sql", rows}}).is_error);
  // printf and format are checked before they run; within the bound they write as SQLite's own, also in views.
  ASSERT_FALSE(sql("CREATE VIEW pv AS SELECT printf('%05d|%-3s|%.2f|%.*c', 42, 'a', 2.5, 3, 'z') AS p").is_error);
  // The view's format gives 42 padded to 00042, 'a' filled to three places, 2.5 with two decimals
  // and 'z' three times. A bounded replacement of printf must follow all of this, and must be
  // usable from a view although the schema is not trusted.
  EXPECT_EQ(sql("SELECT p, format('%s-%d%%', 'x', 7) AS f FROM pv").text,
            R"({"columns":["p","f"],"rows":[["00042|a  |2.50|zzz","x-7%"]],"truncated":false})");
  std::string wide = "CREATE TABLE w(c0";
  // The loop runs up to and including kMaxColumns, and c0 is already there, so the table has one
  // column more than allowed.
  for (int i = 1; i <= kMaxColumns; ++i) wide += fmt::format(", c{}", i);
  wide += ")";
  struct Case {
    std::string sql;
    Json params;
    std::string want;
  };
  const std::string too_big =
      fmt::format("SQLite: string or blob too big (a text or blob here holds at most {} bytes)", kMaxValueBytes);
  // The UPDATE depends on the row stored above: kMaxValueBytes - 8 bytes plus the 19 of the added
  // text end 11 over the bound. In the printf case each field is 3,000,000 characters wide, so it
  // is their sum of 6,000,000 that is too much and not either one alone.
  const Case kCases[] = {
      {fmt::format("SELECT zeroblob({})", kMaxValueBytes + 1), nullptr, too_big},
      {"SELECT length(?)", Json::array({std::string(kMaxValueBytes + 1, 'a')}), too_big},
      {"UPDATE v SET a = a || 'more than the bound'", nullptr, too_big},
      {"SELECT printf('%.3000000c%3000000d', 'x', 1)", nullptr, too_big},
      {wide, nullptr, "SQLite: too many columns on w"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sql.substr(0, 60));
    const auto out = sql(c.sql, c.params);
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(out.text, c.want);
  }
}

// The agent's JSON builders and editors, bounded as they build, answer as SQLite's own do: the same text,
// nested JSON embedded as JSON, the same errors, also as window functions and in views.
TEST_F(SqliteToolsTest, TheBoundedJsonFunctionsAnswerAsSQLitesOwn) {
  // The rows hold what is hard to write as JSON: quotes, brackets and a backslash, control
  // characters, letters outside ASCII, a null key, a very large real, the largest integer, text
  // that is itself JSON and, in row 10, text with a zero byte in the middle.
  ASSERT_FALSE(
      run("sqlite_script",
          Json{{"sql",
                "CREATE TABLE j(i INTEGER PRIMARY KEY, k, v); INSERT INTO j VALUES (1, 'a', 1), (2, 'b', -2.5), "
                "(3, 'c', 'say \"hi\", [ok] {\\}'), (4, NULL, NULL), (5, 5, char(0, 1, 8, 9, 10, 12, 13, 31, 127) || "
                "'\u00e9\u20ac\U0001F600'), (6, 'f', 1e300), (7, 'g', 0.1), (8, 'h', 9223372036854775807), "
                "(9, 'i', '{\"x\": [1, 2]}'), (10, 'j', CAST(x'610062' AS TEXT));"
                "CREATE VIEW jv AS SELECT json_group_array(v) AS a FROM (SELECT v FROM j ORDER BY i);"}})
          .is_error);
  // The inner ORDER BY fixes the order in which the aggregates meet the rows, so both connections
  // build the same text.
  const std::string ordered = " FROM (SELECT * FROM j ORDER BY i)";
  const std::string cases[] = {
      "SELECT json_group_array(v)" + ordered,
      "SELECT json_group_object(k, v)" + ordered,
      "SELECT json_group_object(i, json(v))" + ordered + " WHERE i = 9",
      "SELECT json_group_array(json_array(i, v, json('[1, {\"a\" : 2}]')))" + ordered,
      "SELECT json_object('all', json_group_array(v), 'n', count(*), 'o', json_group_object(k, i))" + ordered,
      "SELECT json_group_array(v) FILTER (WHERE i > 2)" + ordered,
      "SELECT json_group_array(DISTINCT typeof(v))" + ordered,
      "SELECT json_group_array(v) FROM j WHERE 0",
      "SELECT json_group_object(k, v) FROM j WHERE 0",
      "SELECT json_group_array(w) FROM (SELECT json_group_array(v) OVER (ORDER BY i ROWS BETWEEN 2 PRECEDING AND "
      "CURRENT ROW) AS w FROM j ORDER BY i)",
      "SELECT json_group_array(w) FROM (SELECT json_group_object(k, json_array(v, '[,')) OVER (ORDER BY i ROWS "
      "BETWEEN 1 PRECEDING AND 1 FOLLOWING) AS w FROM j ORDER BY i)",
      "SELECT json_group_array(w) FROM (SELECT json_group_array(v) OVER (ORDER BY i ROWS BETWEEN CURRENT ROW AND "
      "CURRENT ROW EXCLUDE CURRENT ROW) AS w FROM j ORDER BY i)",
      "SELECT a FROM jv",
      "SELECT json_array()",
      "SELECT json_array(1, 'a\"b', NULL, 2.5, json('{\"b\" : 1}'), json_array(), json_object())",
      "SELECT json_object('a', 1, 'b', json_object('c', 'x\"y'), 'ctl', char(31, 10), '', json_quote('q'))",
      "SELECT json_object('a')",
      "SELECT json_object(1, 2)",
      "SELECT json_array(1, x'00')",
      "SELECT json_group_array(CASE WHEN i = 3 THEN x'00' ELSE i END) FROM j",
      "SELECT json_group_object(k, randomblob(1)) FROM j",
      "SELECT json_set('{\"a\": [1, 2]}', '$.a[#]', 'x\"y', '$.b.c', json('{\"d\" : 1}'), '$.e', 2.5, '$.a[0]', "
      "NULL)",
      "SELECT json_insert('[1]', '$[#]', json_group_array(v), '$[0]', 5)" + ordered,
      "SELECT json_replace('{\"a\":1}', '$.a', json_object('k', char(10)), '$.zz', 1)",
      "SELECT json_array(json_replace('{}', '$', 'abc'), json_set('{}', '$.a', 1), json_insert('{}'))",
      "SELECT json_set('{', '$.a', 1)",
      "SELECT json_set('{}', 'a', 1)",
      "SELECT json_insert('{}', '$.a')",
      "SELECT json_replace('{}', '$.a', x'00')",
  };
  // A plain connection to the same file, without the tools' own functions, gives the expected
  // answers. Nothing is written in advance here, so the test holds whatever SQLite is linked.
  sqlite3* own = nullptr;
  ASSERT_EQ(sqlite3_open(file().c_str(), &own), SQLITE_OK);
  for (const auto& statement : cases) {
    SCOPED_TRACE(statement);
    sqlite3_stmt* raw = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(own, statement.c_str(), -1, &raw, nullptr), SQLITE_OK) << sqlite3_errmsg(own);
    const int step = sqlite3_step(raw);
    std::string want;
    if (step == SQLITE_ROW) {
      // The length is asked after the text, because the conversion to text may change it, and it
      // is passed on so that a zero byte does not end the string. The two arrays around it give
      // the form of the tool's `rows`: one row of one cell.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
      want = Json::array({Json::array({std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(raw, 0)))})})
                 .dump();
    } else {
      // A statement that fails must fail with the same message. It is read before the statement is
      // finalized, while it still belongs to this step.
      want = std::string("SQLite: ") + sqlite3_errmsg(own);
    }
    sqlite3_finalize(raw);
    const auto out = sql(statement);
    // The rows are parsed and dumped again, so only their content is compared and not the rest of
    // the answer.
    EXPECT_EQ(out.is_error ? out.text : Json::parse(out.text)["rows"].dump(), want);
  }
  sqlite3_close(own);
}

// The journal, sync and locking settings keep the file whole when the disk fills or the computer stops; the
// agent's SQL reads them but cannot set them, nor the bound on the file's size, which answers "full" first.
TEST_F(SqliteToolsTest, TheDatabaseKeepsItsSafetyAndItsSizeBound) {
  struct Case {
    std::string sql;
    std::string want;
  };
  // The messages tell the model why the setting is kept, so it can go on without it. They are
  // shared by the cases below, where the name in the message is in lower case however the
  // statement spelled it.
  const std::string kept_whole =
      "can be read here but not set: it keeps the database whole if the computer or the disk fails during a write";
  const std::string big_cache =
      "can be set here to at most 32 MB (cache_size = -32768): a larger cache would take the computer's memory";
  const std::string memory_temp =
      "can be set here to FILE or DEFAULT but not MEMORY: large sorts and temporary tables would take the "
      "computer's memory";
  // Reading a setting is allowed in each case that sets none. A negative cache size counts KiB:
  // -32768 is exactly 32 MB and passes, -32769 does not. A positive one counts pages, and 100000
  // of them are 51 MB even at SQLite's smallest page of 512 bytes. Reading cache_size answers
  // -2000 after it was set to 20, since the next call has a new connection.
  const Case kCases[] = {
      {"PRAGMA journal_mode = MEMORY", "SQLite: PRAGMA journal_mode " + kept_whole},
      {"PRAGMA main.Journal_Mode = off", "SQLite: PRAGMA journal_mode " + kept_whole},
      {"PRAGMA synchronous = OFF", "SQLite: PRAGMA synchronous " + kept_whole},
      {"PRAGMA synchronous(0)", "SQLite: PRAGMA synchronous " + kept_whole},
      {"PRAGMA locking_mode = EXCLUSIVE", "SQLite: PRAGMA locking_mode " + kept_whole},
      {"PRAGMA max_page_count = 4294967294",
       "SQLite: PRAGMA max_page_count can be read here but not set: it bounds the database's size"},
      {"PRAGMA page_size = 65536",
       "SQLite: PRAGMA page_size can be read here but not set: it bounds the database's size"},
      {"PRAGMA journal_mode", R"({"columns":["journal_mode"],"rows":[["delete"]],"truncated":false})"},
      {"PRAGMA synchronous", R"({"columns":["synchronous"],"rows":[[2]],"truncated":false})"},
      {"PRAGMA locking_mode", R"({"columns":["locking_mode"],"rows":[["normal"]],"truncated":false})"},
      {"PRAGMA cache_size = 20", R"({"changes":-1,"last_row_id":0})"},
      {"PRAGMA cache_size = -32768", R"({"changes":-1,"last_row_id":0})"},
      {"PRAGMA cache_size = -32769", "SQLite: PRAGMA cache_size " + big_cache},
      {"PRAGMA cache_size = 100000", "SQLite: PRAGMA cache_size " + big_cache},
      {"PRAGMA temp.Cache_Size = '0x7fffffff'", "SQLite: PRAGMA cache_size " + big_cache},
      {"PRAGMA default_cache_size = -1000000",
       "SQLite: PRAGMA default_cache_size can be set here to at most 32 MB (default_cache_size = -32768): a larger "
       "cache would take the computer's memory"},
      {"PRAGMA cache_size", R"({"columns":["cache_size"],"rows":[[-2000]],"truncated":false})"},
      {"PRAGMA temp_store = MEMORY", "SQLite: PRAGMA temp_store " + memory_temp},
      {"PRAGMA temp_store = 2", "SQLite: PRAGMA temp_store " + memory_temp},
      {"PRAGMA temp_store = FILE", R"({"changes":-1,"last_row_id":0})"},
      {"PRAGMA temp_store", R"({"columns":["temp_store"],"rows":[[0]],"truncated":false})"},
      {"PRAGMA cache_spill = OFF",
       "SQLite: PRAGMA cache_spill can be read here but not set: it keeps a large change from being held in memory"},
      {"PRAGMA mmap_size = 2000000000",
       "SQLite: PRAGMA mmap_size can be read here but not set: it would map the database into memory"},
      {"PRAGMA mmap_size", R"({"columns":["mmap_size"],"rows":[[0]],"truncated":false})"},
      {"PRAGMA threads = 8",
       "SQLite: PRAGMA threads can be read here but not set: more threads would sort with more memory"},
      {"PRAGMA soft_heap_limit = 1",
       "SQLite: PRAGMA soft_heap_limit can be read here but not set: it applies to every database of Quorvia, not "
       "only this one"},
      {"PRAGMA hard_heap_limit = 1000",
       "SQLite: PRAGMA hard_heap_limit can be read here but not set: it applies to every database of Quorvia, not "
       "only this one"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(sql(c.sql).text, c.want);
  }

  // 20,000 rows and an index on them, so that the UPDATE below has to rewrite many pages that
  // already hold data.
  ASSERT_FALSE(run("sqlite_script",
                   Json{{"sql",
                         "CREATE TABLE keep(x); INSERT INTO keep WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + "
                         "1 FROM c WHERE n < 20000) SELECT 'row ' || n FROM c; CREATE INDEX ki ON keep(x);"}})
                   .is_error);
  // A large transaction without its journal, against a file system too small for it: here the bound
  // stands in for the small disk.
  const std::string growing =
      "PRAGMA cache_size = 20; BEGIN; UPDATE keep SET x = x || ' changed'; CREATE TABLE big(i, b); "
      "INSERT INTO big WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
      "SELECT x, hex(randomblob(150)) FROM c; COMMIT;";
  // 4 << 20 is 4,194,304 bytes. The script first changes old rows and then inserts without end in
  // the same transaction; its cache of 20 pages forces changed pages out to the file before the
  // commit, so the failure comes when the file is already partly rewritten.
  Limits small;
  small.max_file_bytes = 4 << 20;
  // The script ends at its first statement, so nothing of the growing part runs and the rows are
  // as they were for the next call.
  EXPECT_EQ(run("sqlite_script", Json{{"sql", "PRAGMA journal_mode = MEMORY; " + growing}}, small).text,
            "SQLite: PRAGMA journal_mode " + kept_whole);
  EXPECT_EQ(run("sqlite_script", Json{{"sql", growing}}, small).text,
            "SQLite: database or disk is full (the agent's database may grow to 4 MB here: delete rows to make room)");
  EXPECT_LE(std::filesystem::file_size(file()), std::uintmax_t{4} << 20);

  EXPECT_EQ(sql("PRAGMA integrity_check").text, R"({"columns":["integrity_check"],"rows":[["ok"]],"truncated":false})");
  // All 20,000 rows are there and none ends in "changed": the UPDATE went with its transaction,
  // restored from the journal. An index out of step with the table would have shown in the
  // integrity check.
  EXPECT_EQ(sql("SELECT count(*) AS n, sum(x LIKE '%changed') AS changed FROM keep").text,
            R"({"columns":["n","changed"],"rows":[[20000,0]],"truncated":false})");
}

// However many calls grow the agents' databases, and however many agents share a disk, their files
// together take at most their share of the room the disk had, so the disk keeps room for the person's
// files and for the journal of a DELETE, which works at the bound.
TEST_F(SqliteToolsTest, TheDatabasesOfADiskLeaveItRoom) {
  // Mounting needs root, and a container may refuse it even then. Both cases skip the test and do
  // not fail it.
  if (::geteuid() != 0) GTEST_SKIP() << "a small disk of its own is mounted only by root";
  const std::filesystem::path image = dir_ / "disk.img";
  const std::filesystem::path disk = dir_ / "disk";
  std::filesystem::create_directories(disk);
  { std::ofstream(image).flush(); }
  // The empty file made just before is stretched to 56 MiB without writing that much; mkfs then
  // puts a file system inside it.
  std::filesystem::resize_file(image, std::uintmax_t{56} << 20);
  if (std::system(fmt::format("mkfs.ext4 -q '{}' 2>/dev/null && mount -o loop '{}' '{}' 2>/dev/null", image.string(),
                              image.string(), disk.string())
                      .c_str()) != 0) {
    GTEST_SKIP() << "no loop mount here";
  }
  // Unmounts on every way out of the test body. That comes before the fixture's temporary folder
  // is removed, since the fixture outlives the body; a folder with a disk still mounted in it
  // could not be deleted.
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { (void)std::system(fmt::format("umount '{}'", at.string()).c_str()); }
  } unmount{disk};
  ::setenv("QUORVIA_DATABASES_DIR", (disk / "dbs").c_str(), 1);
  auto free_room = [&] {
    struct statvfs info {};
    // EXPECT and not ASSERT, because this lambda returns a value. f_bavail counts the blocks open
    // to ordinary users, in units of f_frsize bytes.
    EXPECT_EQ(::statvfs(disk.c_str(), &info), 0);
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  };
  const std::uint64_t free_before = free_room();

  const Json agents[] = {{{"sqlite_database", "first"}}, {{"sqlite_database", "second"}}};
  // Four blobs of 1,000,000 bytes for each call. Two agents over ten rounds would write 80 MB,
  // more than the whole disk of 56 MiB, so some of the calls have to be refused.
  const std::string grow =
      "CREATE TABLE IF NOT EXISTS t(b); INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
      "WHERE x < 4) SELECT randomblob(1000000) FROM c;";
  int full = 0;
  for (int round = 0; round < 10; ++round) {
    for (const Json& agent : agents) {
      const auto out = call("sqlite_script", Json{{"sql", grow}}, agent);
      if (!out.is_error) continue;
      ++full;
      // Only the beginning and the end are compared, because the size between them depends on the
      // room this disk happened to have.
      EXPECT_TRUE(out.text.starts_with("SQLite: database or disk is full (")) << out.text;
      EXPECT_TRUE(out.text.ends_with(": delete rows to make room)")) << out.text;
    }
  }
  EXPECT_GT(full, 0);
  const std::uint64_t free_after = free_room();
  // The databases may take kDiskShare of the room that was free at the start, and the factor 0.9
  // allows for journals, folders and rounding. If 50 MiB were free and the share a half, at least
  // 22.5 MiB would have to be left.
  EXPECT_GE(free_after, static_cast<std::uint64_t>(static_cast<double>(free_before) * (1 - kDiskShare) * 0.9))
      << "free before: " << (free_before >> 20) << " MiB, after: " << (free_after >> 20) << " MiB";

  // Each agent must still be able to follow the advice in the message. A DELETE first writes the
  // old pages to a journal, so it needs room on the disk before it gives any back.
  for (const Json& agent : agents) {
    EXPECT_EQ(
        call("sqlite_query", Json{{"sql", "DELETE FROM t WHERE rowid IN (SELECT rowid FROM t LIMIT 5)"}}, agent).text,
        R"({"changes":5,"last_row_id":0})");
  }
}

// SQLite may need a few new pages to rebalance its trees as rows go: a DELETE in a file at its bound still
// works, and only the inserts answer that the file is full.
TEST_F(SqliteToolsTest, ADeleteWorksAtTheBound) {
  Limits small;
  small.max_file_bytes = 4 << 20;
  ASSERT_FALSE(
      run("sqlite_script", Json{{"sql", "CREATE TABLE t(i INTEGER PRIMARY KEY, k, b); CREATE INDEX tk ON t(k)"}}, small)
          .is_error);
  // Index keys of varied lengths in no order, as SQLite's trees meet them; rows are added in ever smaller
  // batches until not one more fits.
  const std::string add =
      "INSERT INTO t(k, b) SELECT substr(replace(hex(zeroblob(410)), '00', printf('%08x', (x * 2654435761) % "
      "4294967291)), 1, 2 * (10 + (x * 7919) % 400)), zeroblob(100) FROM (WITH RECURSIVE s(x) AS (SELECT (SELECT "
      "coalesce(max(i), 0) + 1 FROM t) UNION ALL SELECT x + 1 FROM s WHERE x < (SELECT coalesce(max(i), 0) FROM t) + "
      "?) SELECT x FROM s)";
  // Keeps the batch size while inserts fit and halves it after each refusal: 1024, 512 and so on
  // down to 1, then 0 ends the loop. A refused INSERT leaves none of its rows behind, so the file
  // fills up to its last row.
  auto fill = [&] {
    for (int batch = 1024; batch >= 1;) {
      if (run("sqlite_query", Json{{"sql", add}, {"params", Json::array({batch})}}, small).is_error) batch /= 2;
    }
  };
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE(round);
    fill();
    // The round goes into the sort key, so the five rows come from changing, scattered places in
    // the tree. Removing neighbours would seldom make SQLite rebalance pages.
    const auto deleted = run("sqlite_query",
                             Json{{"sql",
                                   "DELETE FROM t WHERE i IN (SELECT i FROM t ORDER BY (i * 2654435761 + ?) % "
                                   "1000003 LIMIT 5)"},
                                  {"params", Json::array({round})}},
                             small);
    // ASSERT ends the test at the first round that fails, and the trace names it. The text also
    // shows that all five rows went.
    ASSERT_EQ(deleted.text, R"({"changes":5,"last_row_id":0})");
  }
  EXPECT_EQ(sql("PRAGMA integrity_check").text, R"({"columns":["integrity_check"],"rows":[["ok"]],"truncated":false})");
}

// What the statements of all the agents' calls hold in memory together is bounded (a row of 100 values of
// 4 MB each, six at once), and so is what one call's sorts and temporary tables write to the temporary
// folder; past either, the statement fails with the reason.
TEST_F(SqliteToolsTest, MemoryAndTemporaryFilesAreBounded) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "memory is not measured under the address sanitizer";
#endif
  // One row with as many columns as are allowed, each as large as one value may be. Every bound on
  // a single value or row is kept, so only the bound on memory in all can stop it.
  std::string wide = fmt::format("SELECT randomblob({})", kMaxValueBytes);
  for (int i = 1; i < kMaxColumns; ++i) wide += fmt::format(", randomblob({})", kMaxValueBytes);
  const std::string out_of_memory = fmt::format(
      "SQLite: out of memory (the agents' SQLite calls may hold {} MB of memory in all here)", kMaxMemoryBytes >> 20);
  const std::string answer = in_child([&] {
    testing::reset_peak_memory();
    const std::uint64_t before = testing::peak_memory();
    // All six strings exist before the first thread starts, so the vector never moves them while
    // they are written. Each thread writes only its own, and they are read after every thread was
    // joined.
    std::vector<std::string> texts(6);
    std::vector<std::thread> calls;
    for (auto& text : texts) {
      calls.emplace_back([&] { text = call("sqlite_query", Json{{"sql", wide}}, config_).text; });
    }
    for (auto& running : calls) running.join();
    std::string all = fmt::format("{}", (testing::peak_memory() - before) >> 20);
    // The answers are cut to 200 characters, so that a call that wrongly succeeded does not send a
    // huge row back from the child.
    for (const auto& text : texts) all += "\n" + text.substr(0, 200);
    return all;
  });
  std::istringstream lines(answer);
  std::uint64_t rise_mib = 0;
  lines >> rise_mib >> std::ws;
  EXPECT_LT(rise_mib, 600u) << "MiB";
  int answered = 0;
  // The first line held the rise of memory and each line after it is one call's answer. They are
  // counted as well, because a child that ended early would leave no lines and the comparison
  // alone would then pass.
  for (std::string text; std::getline(lines, text); ++answered) EXPECT_EQ(text, out_of_memory);
  EXPECT_EQ(answered, 6) << answer;
  // The memory was given back: a small statement runs.
  EXPECT_EQ(sql("SELECT length(randomblob(4000000)) AS n").text,
            R"({"columns":["n"],"rows":[[4000000]],"truncated":false})");

  Limits small;
  // 8 << 20 bytes for temporary files. The 100,000 rows of 1,000 bytes make about 100 MB, far past
  // it, while the 3,000 rows of the last statement make about 3 MB and are sorted without trouble.
  small.max_temp_bytes = 8 << 20;
  const std::string rows = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000) ";
  const std::string temp_full =
      "SQLite: database or disk is full (the temporary files of one call, for sorts and temporary tables, may hold 8 "
      "MB here)";
  // Three ways to fill temporary storage: a sort, a temporary table and the set that DISTINCT
  // keeps. Random blobs leave no duplicates, so DISTINCT has to hold them all.
  for (const std::string& statement : {rows + "SELECT x, randomblob(1000) AS b FROM c ORDER BY b",
                                       "CREATE TEMP TABLE big AS " + rows + "SELECT x, randomblob(1000) AS b FROM c",
                                       rows + "SELECT count(DISTINCT randomblob(1000)) FROM c"}) {
    SCOPED_TRACE(statement);
    EXPECT_EQ(run("sqlite_query", Json{{"sql", statement}}, small).text, temp_full);
  }
  EXPECT_EQ(run("sqlite_query",
                Json{{"sql",
                      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000) SELECT "
                      "count(*) AS n FROM (SELECT x, randomblob(1000) AS b FROM c ORDER BY b)"}},
                small)
                .text,
            R"({"columns":["n"],"rows":[[3000]],"truncated":false})");
}

// A stop ends the running statement at once, so a stopped turn leaves no statement holding a thread of the
// tools' pool until its deadline.
TEST_F(SqliteToolsTest, AStopEndsTheStatementAndFreesItsThread) {
  const Json endless{{"id", "c"}, {"name", "sqlite_query"}, {"arguments", {{"sql", kEndless}}}};
  for (int i = 0; i < 16; ++i) {  // more than the threads of the tools' pool
    // The timeout drops the call after 20 ms, which is what a stopped turn does; no value shows
    // that the call had not answered by then.
    const auto stopped = runtime::block_on(runtime::with_timeout(
        chat::run_tool(chat::TurnDeps{}, config_, endless, std::string(chat::kSurfaceChat), nullptr), 20ms));
    EXPECT_FALSE(stopped.has_value());
  }
  const auto started = std::chrono::steady_clock::now();
  // This call needs a thread of the same pool, so it can answer soon only if the sixteen
  // statements before it have really ended.
  const Json message = runtime::block_on(
      chat::run_tool(chat::TurnDeps{}, config_,
                     Json{{"id", "c2"}, {"name", "sqlite_query"}, {"arguments", {{"sql", "SELECT 2 AS n"}}}},
                     std::string(chat::kSurfaceChat), nullptr));
  EXPECT_EQ(message["content"], R"({"columns":["n"],"rows":[[2]],"truncated":false})");
  // The stopped statements, left running, would hold every thread for their 30 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);

  // A call stopped while it waits for another writer's lock ends without waiting out the busy time.
  ASSERT_FALSE(sql("CREATE TABLE t(a)").is_error);
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(file().c_str(), &writer), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, without a change, so the INSERT below has to
  // wait for as long as this connection stays open.
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  process::Stop stop;
  // The stop is requested before the call starts, so the test needs no second thread and no
  // timing. The insert must neither wait out the lock nor go through.
  stop.request();
  const auto waited_from = std::chrono::steady_clock::now();
  EXPECT_EQ(call("sqlite_query", Json{{"sql", "INSERT INTO t VALUES (1)"}}, config_, kLimits, &stop).text,
            "SQLite: the call was stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - waited_from, 5s);  // the busy wait
  // Closing the connection ends its open transaction and with it the lock.
  sqlite3_close(writer);
}

TEST_F(SqliteToolsTest, FolderAndFileFailuresAreReported) {
  { std::ofstream blocker(dir_ / "dbs"); }
  // A plain file stands where the folder should be, so the folder cannot be made. The failure is
  // told as an error of the call, with the system's number and the path, and without the "SQLite:"
  // that marks database errors.
  const auto out = sql("SELECT 1");
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text,
            fmt::format("Error calling tool 'sqlite_query': [Errno 17] File exists: '{}'", (dir_ / "dbs").string()));

  ::setenv("QUORVIA_DATABASES_DIR", (dir_ / "dbs" / "inner").c_str(), 1);
  // Now the folder would lie below that plain file, which is a different failure: 20, not a
  // directory, where the first was 17, file exists.
  EXPECT_EQ(sql("SELECT 1").text, fmt::format("Error calling tool 'sqlite_query': [Errno 20] Not a directory: '{}'",
                                              (dir_ / "dbs" / "inner").string()));

  // A database file that cannot be opened is a database error.
  ::setenv("QUORVIA_DATABASES_DIR", (dir_ / "other").c_str(), 1);
  // A directory with the database's own file name: the folder is in order this time, and it is
  // SQLite that cannot open the file.
  std::filesystem::create_directories(dir_ / "other" / "my notes.sqlite");
  EXPECT_EQ(sql("SELECT 1").text, "SQLite: unable to open database file");
}

TEST_F(SqliteToolsTest, RunnerDispatchesToTheFamily) {
  EXPECT_EQ(chat::pack_of(config_, "sqlite_query"), "sqlite");
  // The whole way from a model's tool call to the message it gets back. The id of the call returns
  // as tool_call_id, by which the answer is matched to its question.
  const Json message = runtime::block_on(
      chat::run_tool(chat::TurnDeps{}, config_,
                     Json{{"id", "c1"}, {"name", "sqlite_query"}, {"arguments", {{"sql", "SELECT 41 + 1 AS n"}}}},
                     std::string(chat::kSurfaceChat), nullptr));
  EXPECT_EQ(message["content"], R"({"columns":["n"],"rows":[[42]],"truncated":false})");
  EXPECT_EQ(message["is_error"], false);
  EXPECT_EQ(message["tool_call_id"], "c1");

  std::vector<std::string> offered;
  for (const auto& def : chat::turn_tools(config_)) offered.push_back(def.name);
  // The exact list, so a tool of another family offered for a configuration with only a SQLite
  // database would be noticed.
  EXPECT_EQ(offered, (std::vector<std::string>{"sqlite_schema", "sqlite_query", "sqlite_script"}));
}

}  // namespace
}  // namespace quorvia::sqlite_tools
