// Calls per second of the database tools, each next to the command-line client a person would use:
// - sqlite_query of a 200-row select on an agent's database, next to the sqlite3 shell (a process each);
// - postgres_query's work (connect, statement, close) on the PostgreSQL the tests start, next to `psql -c`.
// A client that is not installed is skipped with a note.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/databases/postgres.hpp"
#include "backend/databases/postgres_tools.hpp"
#include "backend/databases/sqlite_tools.hpp"
#include "bench/child_measure.hpp"
#include "tests/peers/postgres_server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace quorvia;
using Clock = std::chrono::steady_clock;

// Runs `call` `rounds` times; calls per second, or a negative number when a call failed.
template <typename F>
double per_second(int rounds, F call) {
  const auto started = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (!call()) return -1;
  }
  return rounds / std::chrono::duration<double>(Clock::now() - started).count();
}

// A program with its output to the null device; true when it exited with 0.
bool quietly(const std::vector<std::string>& argv, char** env = environ) { return bench::program(argv, env).ok; }

bool installed(const std::string& name) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", name).c_str()) == 0;
}

void report(std::string_view what, double rate) {
  if (rate < 0) {
    std::printf("  %-40s failed\n", std::string(what).c_str());
  } else {
    std::printf("  %-40s %8.1f calls/s\n", std::string(what).c_str(), rate);
  }
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / fmt::format("quorvia-sql-bench-{}", std::random_device{}());
  ::setenv("QUORVIA_DATABASES_DIR", dir.c_str(), 1);
  const Json config{{"sqlite_database", "bench"}};

  // ---- SQLite
  const auto script =
      sqlite_tools::call("sqlite_script",
                         Json{{"sql",
                               "CREATE TABLE items(id INTEGER PRIMARY KEY, label TEXT, price REAL);"
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
                               "INSERT INTO items SELECT i, 'item ' || i, i * 1.25 FROM n;"}},
                         config);
  if (script.is_error) {
    std::fprintf(stderr, "sqlite setup failed: %s\n", script.text.c_str());
    return 1;
  }
  const std::string select = "SELECT id, label, price FROM items ORDER BY id LIMIT 200";
  std::printf("a 200-row select on an agent's SQLite database (1,000 rows)\n");
  report("sqlite_query", per_second(500, [&] {
           return !sqlite_tools::call("sqlite_query", Json{{"sql", select}}, config).is_error;
         }));
  if (installed("sqlite3")) {
    const std::string file = (dir / "bench.sqlite").string();
    report("sqlite3 shell (a process each)", per_second(100, [&] { return quietly({"sqlite3", file, select}); }));
  } else {
    std::printf("  (sqlite3 is not installed: its comparison is skipped)\n");
  }

  // ---- PostgreSQL
  std::printf("\nconnect, SELECT 1, close on the tests' PostgreSQL (127.0.0.1, no TLS)\n");
  const auto& server = testing::postgres_server();
  if (!server.error.empty()) {
    std::printf("  (PostgreSQL could not be started: %s)\n", server.error.c_str());
  } else {
    const Json entry{{"name", "bench"},     {"host", "127.0.0.1"}, {"port", server.port}, {"database", server.database},
                     {"user", server.user}, {"ssl", "disable"}};
    const auto connection = postgres_tools::parse_one(entry, 1);
    if (!connection) {
      std::fprintf(stderr, "postgres entry: %s\n", connection.error().c_str());
      return 1;
    }
    report("postgres_query", per_second(200, [&] {
             auto client = runtime::block_on(postgres::connect(*connection, server.password, {}));
             if (!client) return false;
             return runtime::block_on(postgres::run_sql(*client, "SELECT 1", true)).has_value();
           }));
    if (installed("psql")) {
      std::vector<std::string> env_text;
      for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
      env_text.push_back("PGPASSWORD=" + server.password);
      std::vector<char*> env;
      for (std::string& e : env_text) env.push_back(e.data());
      env.push_back(nullptr);
      report("psql -c (a process each)", per_second(100, [&] {
               return quietly({"psql", "-h", "127.0.0.1", "-p", std::to_string(server.port), "-U", server.user, "-d",
                               server.database, "-c", "SELECT 1"},
                              env.data());
             }));
    } else {
      std::printf("  (psql is not installed: its comparison is skipped)\n");
    }
  }
  runtime::shutdown_shared();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
