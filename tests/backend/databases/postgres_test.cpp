/*
 * Runs the PostgreSQL client and the connection test route against a real server, and against
 * peers that stay silent or stall. In the client tests to_server() describes the fixture, open()
 * connects and value() reads one value, with block_on() turning the coroutines into plain calls.
 * PostgresRouteTest starts a local app, saves the fixture's password as a credential and stores a
 * configuration that refers to it by id, then posts connections as JSON. Failures travel as text:
 * the client returns them in std::expected, and the route puts them in the detail of its answer.
 */
#include "backend/databases/postgres.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/core/credentials.hpp"
#include "backend/core/settings.hpp"
#include "tests/peers/postgres_server.hpp"
#include "tests/support/local_app.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::postgres {
namespace {

using testing::postgres_server;

// EXPECT records a failed start and still returns, since a fatal assertion needs a void function.
// That is why several tests begin with an ASSERT on the same error.
const testing::PostgresServer& server() {
  const auto& s = postgres_server();
  EXPECT_EQ(s.error, "");
  return s;
}

// Leaves `changes` at its default, which gives a read-only session. The password is no part of a
// Connection and is handed to open() separately.
Connection to_server(Ssl ssl = Ssl::disable) {
  Connection c;
  c.name = "main";
  c.host = "127.0.0.1";
  c.port = server().port;
  c.database = server().database;
  c.user = server().user;
  c.ssl = ssl;
  return c;
}

std::expected<Client, std::string> open(Connection c, std::optional<std::string> password, CallLimits limits = {}) {
  return runtime::block_on(connect(std::move(c), std::move(password), limits));
}

// Two layers: the outer one tells a failure from an answer, the inner one a present value from an
// absent one. A result without rows counts as a failure, as a test further down shows.
std::expected<std::optional<std::string>, std::string> value(Client& client, std::string sql) {
  return runtime::block_on(first_value(client, std::move(sql)));
}

TEST(Postgres, ConnectsWithoutTlsAndWithAnyCertificateButVerifiesWhenAsked) {
  ASSERT_EQ(postgres_server().error, "");
  for (auto ssl : {Ssl::disable, Ssl::require}) {
    auto client = open(to_server(ssl), server().password);
    ASSERT_TRUE(client) << client.error();
    auto version = value(*client, "SELECT version()");
    ASSERT_TRUE(version) << version.error();
    EXPECT_TRUE(version->value_or("").starts_with("PostgreSQL 15")) << version->value_or("");
    // Asks the server about this very session, found by its own backend pid, so the answer does
    // not rest on what the client believes. The cast makes the boolean read "true" or "false"
    // instead of "t" or "f".
    auto tls = value(*client, "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
    ASSERT_TRUE(tls) << tls.error();
    EXPECT_EQ(tls->value_or(""), ssl == Ssl::require ? "true" : "false");
  }
  // A name with several addresses (::1 first, where nothing listens) is tried address by address.
  Connection named = to_server(Ssl::require);
  named.host = "localhost";
  auto by_name = open(named, server().password);
  ASSERT_TRUE(by_name) << by_name.error();

  // The fixture's certificate is self-signed: no public root vouches for it.
  auto verified = open(to_server(Ssl::verify), server().password);
  // Ssl::require accepted the same server and password above, so the certificate check is the one
  // thing that can fail here.
  ASSERT_FALSE(verified);
  EXPECT_TRUE(verified.error().starts_with("PostgreSQL: ")) << verified.error();
  EXPECT_NE(verified.error().find("certificate verify failed"), std::string::npos) << verified.error();
}

TEST(Postgres, SessionIsReadOnlyUnlessChangesAreAllowedAndHasTheStatementTimeOut) {
  ASSERT_EQ(postgres_server().error, "");
  for (bool changes : {false, true}) {
    SCOPED_TRACE(changes);
    Connection c = to_server();
    c.changes = changes;
    auto client = open(c, server().password);
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ(value(*client, "SHOW default_transaction_read_only")->value_or(""), changes ? "off" : "on");
    EXPECT_EQ(value(*client, "SHOW statement_timeout")->value_or(""), "30s");
    EXPECT_EQ(value(*client, "SELECT current_setting('application_name')")->value_or(""), "Quorvia");
    // CREATE is refused in a read-only transaction even for a temporary table, and where it is
    // allowed the table goes away with the session. The SELECT behind it gives first_value() a row
    // to read once the CREATE has gone through.
    auto write = value(*client, "CREATE TEMPORARY TABLE t (a int) ; SELECT 1");
    if (changes) {
      EXPECT_TRUE(write) << write.error();
    } else {
      ASSERT_FALSE(write);
      EXPECT_EQ(write.error(), "PostgreSQL: cannot execute CREATE TABLE in a read-only transaction");
    }
  }
  // The options are what the session gets at its start: the default limit of 30 seconds is written
  // as 30000, in milliseconds, and the server shows it as "30s" above.
  EXPECT_EQ(session_options(to_server(), CallLimits{}),
            "-c statement_timeout=30000 -c default_transaction_read_only=on");
}

TEST(Postgres, FailuresAreTheServersOwnSentenceOrTheClientsDescription) {
  ASSERT_EQ(postgres_server().error, "");
  auto wrong = open(to_server(), "not-the-password");
  ASSERT_FALSE(wrong);
  // Equality instead of a prefix check: a severity word such as FATAL in front of the sentence, or
  // a second line after it, would break the match.
  EXPECT_EQ(wrong.error(), "PostgreSQL: password authentication failed for user \"quorvia_test\"");

  Connection elsewhere = to_server();
  elsewhere.database = "nope";
  auto missing = open(elsewhere, server().password);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "PostgreSQL: database \"nope\" does not exist");

  auto none = open(to_server(), std::nullopt);
  ASSERT_FALSE(none);
  // The wording for a missing password is left open; what counts is that it is a failure with the
  // usual prefix.
  EXPECT_TRUE(none.error().starts_with("PostgreSQL: ")) << none.error();

  // A port nobody listens on: taken from a socket that is closed again.
  Connection closed = to_server();
  {
    testing::SilentPostgres gone;
    closed.port = gone.port();
  }
  auto refused = open(closed, server().password);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("PostgreSQL: connection to server at \"127.0.0.1\"")) << refused.error();
  EXPECT_NE(refused.error().find("Connection refused"), std::string::npos) << refused.error();
  // libpq follows a refused connection with a second line that asks whether the server is running.
  // The text has to stay on one line, so that part must be gone.
  EXPECT_EQ(refused.error().find('\n'), std::string::npos);

  Connection unknown = to_server();
  // The .invalid top-level domain is reserved and never resolves, so this fails the same way on
  // every network.
  unknown.host = "no-such-host.invalid";
  auto unresolved = open(unknown, server().password);
  ASSERT_FALSE(unresolved);
  EXPECT_TRUE(unresolved.error().starts_with("PostgreSQL: could not translate host name \"no-such-host.invalid\""))
      << unresolved.error();

  auto client = open(to_server(), server().password);
  ASSERT_TRUE(client);
  auto bad = value(*client, "SELECT FROM nowhere");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "PostgreSQL: relation \"nowhere\" does not exist");
  // Runs on the client whose last statement has just failed, and expects a failure of its own:
  // first_value() has no value to give when there is no row.
  auto empty = value(*client, "SELECT 1 WHERE false");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("PostgreSQL: ")) << empty.error();
}

TEST(Postgres, ServersThatDoNotAnswerAreGivenUpOnTheClientSide) {
  // The first limit bounds the connect and the third the wait for an answer. The silent peer
  // accepts nothing beyond the socket, so the first one ends this attempt after a second.
  const CallLimits quick{std::chrono::seconds(1), std::chrono::seconds(30), std::chrono::seconds(1)};
  testing::SilentPostgres silent;
  Connection c = to_server();
  c.port = silent.port();
  auto unanswered = open(c, "pw", quick);
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error(),
            "PostgreSQL: 127.0.0.1:" + std::to_string(silent.port()) + " did not answer within 1 seconds.");

  // Past the handshake only the answer's limit is short, so a loaded machine cannot fail the connect.
  const CallLimits quick_answer{std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::seconds(1)};
  testing::StallingPostgres stalling;
  c.port = stalling.port();
  // This peer declines TLS. Ssl::require must then fail the connect and not fall back to an
  // unencrypted session.
  c.ssl = Ssl::require;
  auto plain_only = open(c, "pw", quick_answer);
  ASSERT_FALSE(plain_only);
  EXPECT_NE(plain_only.error().find("server does not support SSL"), std::string::npos) << plain_only.error();

  // Without TLS the same peer completes the handshake and then leaves the statement unanswered, so
  // the one-second answer limit is what ends the wait.
  c.ssl = Ssl::disable;
  auto client = open(c, "pw", quick_answer);
  ASSERT_TRUE(client) << client.error();
  auto stalled = value(*client, "SELECT version()");
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(),
            "PostgreSQL: 127.0.0.1:" + std::to_string(stalling.port()) + " did not answer within 1 seconds.");
}

// libpq would take a password, a server address, a TLS mode or a database from the environment or from
// ~/.pgpass wherever a parameter is not given; none of them may change what a connection does.
TEST(Postgres, EnvironmentAndPasswordFileChangeNothing) {
  ASSERT_EQ(postgres_server().error, "");
  testing::TempDir home;
  {
    // The four stars match any host, port, database and user, so this line would supply the right
    // password to every connection that reads the file.
    std::ofstream pgpass(home / ".pgpass");
    pgpass << "*:*:*:*:" << server().password << "\n";
  }
  // libpq ignores a password file that the group or others can access. With wider permissions the
  // file would go unread and the test would prove nothing.
  std::filesystem::permissions(home / ".pgpass",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const char* old_home = std::getenv("HOME");
  // Copied before the first setenv, which may invalidate the pointer that getenv returned.
  const std::string saved_home = old_home != nullptr ? old_home : "";
  // Each of the PG variables would show if it were read: the right password would let the
  // connection without one in, the host address leads nowhere, verify-full rejects the self-signed
  // certificate, the database does not exist, and the options would switch read-only off.
  const std::vector<std::pair<const char*, std::string>> vars = {
      {"HOME", home.path().string()},
      {"PGPASSWORD", server().password},
      {"PGPASSFILE", (home / ".pgpass").string()},
      {"PGHOSTADDR", "192.0.2.1"},
      {"PGSSLMODE", "verify-full"},
      {"PGDATABASE", "nope"},
      {"PGOPTIONS", "-c default_transaction_read_only=off"},
      {"PGCONNECT_TIMEOUT", "1"},
  };
  for (const auto& [name, v] : vars) ::setenv(name, v.c_str(), 1);

  auto without = open(to_server(), std::nullopt);
  auto with = open(to_server(), server().password);

  // The environment is put back before the first assertion. A failed ASSERT leaves the function at
  // once and would otherwise hand these variables to the tests that run after it.
  for (const auto& [name, v] : vars) ::unsetenv(name);
  if (old_home != nullptr) ::setenv("HOME", saved_home.c_str(), 1);

  ASSERT_FALSE(without);
  // The right password lies in both PGPASSWORD and the file, so a refusal here shows that neither
  // was used.
  EXPECT_EQ(without.error(), "PostgreSQL: password authentication failed for user \"quorvia_test\"");
  ASSERT_TRUE(with) << with.error();
  EXPECT_EQ(value(*with, "SHOW default_transaction_read_only")->value_or(""), "on");
}

// The route, on a real backend: the agent's saved connection lives in the built-in agent's settings
// carried over from an older database, which the built-in agent answers while the cloud holds none.
class PostgresRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so no test runs on a server that did not start
    // or an app that did not open.
    ASSERT_EQ(postgres_server().error, "");
    app_ = testing::open_local_app(dir_);
    ASSERT_TRUE(app_);
    credentials::Store store(*app_->state()->db, app_->state()->fernet);
    // The password goes into the credential store, and the configuration below carries just its
    // id.
    auto saved = store.create("PostgreSQL: main", "postgres", server().password, "A PostgreSQL connection's password.");
    ASSERT_TRUE(saved);
    password_id_ = saved->id;
    Json config = Json::object();
    config["postgres_databases"] = Json::array({connection()});
    config["postgres_databases"][0]["password_id"] = password_id_;
    Json parked = Json::object();
    parked["config"] = config;
    parked["description"] = nullptr;
    ASSERT_TRUE(settings::set_field(*app_->state()->db, "agent_upload", parked));
  }

  // The saved connection as the form would post it, without a password or an id: each test adds
  // what it needs. SetUp stores the same fields, so a test that changes one of them departs from
  // the saved connection in that field alone.
  Json connection() const {
    Json c = Json::object();
    c["name"] = "main";
    c["host"] = "127.0.0.1";
    c["port"] = server().port;
    c["database"] = server().database;
    c["user"] = server().user;
    c["ssl"] = "require";
    return c;
  }

  // Status and body of a test request.
  std::pair<std::uint16_t, Json> post(const Json& body) {
    const Reply reply = runtime::block_on(app_->request("POST", "/api/v1/config/postgres/test", json::dump(body)));
    // A body that is not JSON becomes null, so a test can still compare the status and print what
    // it got.
    return {reply.status, json::parse(reply.body).value_or(Json(nullptr))};
  }
  std::pair<std::uint16_t, Json> post(std::string_view agent, const Json& connection) {
    Json body = Json::object();
    body["agent"] = agent;
    body["connection"] = connection;
    return post(body);
  }

  testing::TempDir dir_;
  std::shared_ptr<App> app_;
  std::string password_id_;
};

TEST_F(PostgresRouteTest, AnswersTheVersionWithATypedOrTheSavedPassword) {
  Json typed = connection();
  typed["password"] = server().password;
  auto [status, body] = post("", typed);
  EXPECT_EQ(status, 200) << json::dump(body);
  EXPECT_TRUE(body.value("version", "").starts_with("PostgreSQL 15")) << json::dump(body);
  EXPECT_EQ(body.value("warning", ""), kUnsafeRoleText) << "the fixture's user is a superuser";
  // The version and the warning, and no other field: the answer does not echo the connection or
  // its password.
  EXPECT_EQ(body.size(), 2u);

  Json saved = connection();
  saved["password_id"] = password_id_;
  saved["password"] = "";  // an empty typed password falls back to the saved one
  auto [saved_status, saved_body] = post("quorvia", saved);
  EXPECT_EQ(saved_status, 200) << json::dump(saved_body);

  saved["password"] = "typed-and-wrong";  // a typed password wins
  auto [wrong_status, wrong_body] = post("quorvia", saved);
  // What the database server refuses comes back as 502, and so do the connections the route turns
  // down itself in the tests below.
  EXPECT_EQ(wrong_status, 502);
  EXPECT_EQ(json::dump(wrong_body),
            R"({"detail":"PostgreSQL: password authentication failed for user \"quorvia_test\""})");
}

// "Read only" holds only against a role that cannot write the server's files or run programs there.
TEST_F(PostgresRouteTest, WarnsOfRolesThatMayWriteOutsideTheDatabase) {
  // Creating roles is a write, which a read-only session would refuse.
  Connection admin = to_server();
  admin.changes = true;
  auto client = open(admin, server().password);
  ASSERT_TRUE(client) << client.error();
  // Roles belong to the whole cluster and outlive a test run, so leftovers are dropped first.
  // NOINHERIT is the hard case: pgt_files does not use the rights of pg_write_server_files
  // directly but can take them on with SET ROLE, so a check of inherited rights alone would miss
  // it.
  for (const char* sql : {"DROP ROLE IF EXISTS pgt_plain", "DROP ROLE IF EXISTS pgt_files",
                          "CREATE ROLE pgt_plain LOGIN PASSWORD 'plain-pw'",
                          "CREATE ROLE pgt_files LOGIN NOINHERIT PASSWORD 'files-pw' IN ROLE pg_write_server_files"}) {
    auto done = runtime::block_on(run_sql(*client, sql, false));
    ASSERT_TRUE(done) << sql << ": " << done.error();
  }
  struct Case {
    std::string user, password;
    bool warned;
  };
  const Case kCases[] = {{"pgt_plain", "plain-pw", false}, {"pgt_files", "files-pw", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.user);
    Json posted = connection();
    posted["user"] = c.user;
    posted["password"] = c.password;
    auto [status, body] = post("", posted);
    EXPECT_EQ(status, 200) << json::dump(body);
    // Looks for the field itself: a role without such rights gets no warning at all, not an empty
    // one.
    EXPECT_EQ(body.contains("warning"), c.warned) << json::dump(body);
  }
}

TEST_F(PostgresRouteTest, SavedPasswordsGoOnlyToTheirOwnConnection) {
  struct Case {
    std::string_view what;
    std::string_view agent;
    std::string key;
    Json value;
    std::string_view detail;
  };
  const std::string retype =
      "The saved password is for another server, database or user: type the password to test this connection.";
  const std::string not_this = "That saved password is not this connection's.";
  // Each row departs from the saved connection in one respect. "localhost" reaches the same
  // machine as the saved address and is refused all the same, so hosts are compared as written.
  // Port 1 gets the retype sentence and not a refused connection, which shows that the comparison
  // comes before any attempt to connect.
  const std::vector<Case> cases = {
      {"another host", "quorvia", "host", "localhost", retype},
      {"another port", "quorvia", "port", 1, retype},
      {"another database", "quorvia", "database", "other", retype},
      {"another user", "quorvia", "user", "someone", retype},
      {"an id no connection holds", "quorvia", "password_id", "0123456789abcdef0123456789abcdef", not_this},
      {"an agent that does not exist", "nobody-here", "name", "main", not_this},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json posted = connection();
    posted["password_id"] = password_id_;
    // Set after password_id, so that the row with a foreign id can overwrite the saved one.
    posted[c.key] = c.value;
    auto [status, body] = post(c.agent, posted);
    EXPECT_EQ(status, 502);
    EXPECT_EQ(json::dump(body), json::dump(Json{{"detail", c.detail}}));
  }
}

TEST_F(PostgresRouteTest, RefusesConnectionsThatDoNotReadAndReportsServerFailures) {
  struct Case {
    std::string_view what;
    Json body;
    std::string detail;
  };
  Json no_port = connection();
  no_port["port"] = 0;
  Json unknown_database = connection();
  unknown_database["database"] = "nope";
  unknown_database["password"] = server().password;
  Json verify = connection();
  verify["ssl"] = "verify";
  verify["password"] = server().password;
  // None of these bodies names an agent. The row with port 0 also has no password: the
  // connection's own fields are checked before a password matters.
  const std::vector<Case> cases = {
      {"no connection", Json::object(), "Connection 1 could not be read."},
      {"port 0", Json{{"connection", no_port}}, "Connection 1: its port is a number from 1 to 65535."},
      {"unknown database", Json{{"connection", unknown_database}}, "PostgreSQL: database \"nope\" does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [status, body] = post(c.body);
    EXPECT_EQ(status, 502);
    EXPECT_EQ(json::dump(body), json::dump(Json{{"detail", c.detail}}));
  }
  // Kept out of the table because the rest of the detail is the TLS library's wording; just the
  // prefix is fixed.
  auto [status, body] = post(Json{{"connection", verify}});
  EXPECT_EQ(status, 502);
  EXPECT_TRUE(body.value("detail", "").starts_with("PostgreSQL: ")) << json::dump(body);

  // A body that is not JSON never gets as far as a connection test, so its status must differ from
  // the 502 of a failed one. Which status it is stays open.
  const Reply not_json = runtime::block_on(app_->request("POST", "/api/v1/config/postgres/test", "{"));
  EXPECT_NE(not_json.status, 502);
  EXPECT_NE(not_json.status, 200);
}

}  // namespace
}  // namespace quorvia::postgres
