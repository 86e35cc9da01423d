// Opening an unversioned database with about 100,000 conversation and task-run rows: the time of the
// whole open (backup plus every migration step), the time of the backup alone, and their ratio; medians of
// five runs, each on a fresh copy of the file.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "backend/common/runtime.hpp"
#include "backend/store/db.hpp"
#include "tests/support/build_tree.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Used for each of the two bulk tables, so the fixture gains 2 × 50,000 rows. It goes into the SQL
// text as the recursion bound and into a %d format, so it has to stay an int.
constexpr int kRowsEach = 50'000;

// Runs the statements of one string in order and stops at the first that fails. SQLite allocates
// the message, so it must go back through sqlite3_free, which accepts null.
bool exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", message ? message : "?");
    sqlite3_free(message);
    return false;
  }
  return true;
}

// The unversioned fixture of the tests, plus the bulk rows.
bool build_fixture(const std::filesystem::path& file) {
  // A script that cannot be read leaves an empty string here. The first exec then has nothing to
  // create, and the insert into config_TASK_RUNS fails for want of its table, so the function
  // returns false.
  std::ifstream in(quorvia::testing::source_dir() / "tests/fixtures/quorvia_v0.sql");
  std::ostringstream script;
  script << in.rdbuf();
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return false;
  const std::string rows = std::to_string(kRowsEach);
  // Each script runs in one transaction, as otherwise every statement would commit by itself. The
  // recursion tests the row before it adds the next: i = 49,999 still yields 50,000, which yields
  // nothing more, so exactly kRowsEach rows come out. With i % 50 the runs spread over 50 task
  // ids, 1,000 runs each.
  const bool ok = exec(db, "BEGIN;\n" + script.str() + "\nCOMMIT;") &&
                  exec(db,
                       "BEGIN;"
                       "CREATE TABLE IF NOT EXISTS user_data_CONVERSATIONS (CONVERSATION_KEY TEXT NOT NULL PRIMARY KEY,"
                       " MESSAGES TEXT NOT NULL, UPDATED_AT TEXT);"
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                           rows +
                           ")"
                           " INSERT INTO user_data_CONVERSATIONS SELECT 'topic-' || i,"
                           " json_array(json_object('role', 'user', 'content', 'Hello number ' || i),"
                           "            json_object('role', 'assistant', 'content', printf('%.200c', 'x'))), "
                           "CURRENT_TIMESTAMP FROM n;"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                           rows +
                           ")"
                           " INSERT INTO config_TASK_RUNS (RUN_ID, TASK_ID, STATUS, STARTED_AT)"
                           " SELECT 'bench-run-' || i, 'task-' || (i % 50), 'succeeded', CURRENT_TIMESTAMP FROM n;"
                           "COMMIT;");
  // Closed before main measures and copies the file, so no connection still holds it.
  sqlite3_close(db);
  return ok;
}

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes its own copy, so sorting leaves the caller's order alone. The list must not be empty. Five
// values give index 2, the true middle; an even count would give the upper of the two middle
// values.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  using namespace quorvia;
  constexpr int kRuns = 5;
  const auto dir =
      std::filesystem::temp_directory_path() / ("quorvia-migrate-bench-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  const auto pristine = dir / "pristine.db";
  if (!build_fixture(pristine)) return 1;
  std::printf("fixture: %.1f MiB, %d conversations and %d task runs\n",
              static_cast<double>(std::filesystem::file_size(pristine)) / (1024.0 * 1024.0), kRowsEach, kRowsEach);

  std::vector<double> backup_ms;
  std::vector<double> open_ms;
  for (int run = 0; run < kRuns; ++run) {
    // A fresh copy each time, without the backups an earlier run left beside it.
    const auto work = dir / ("run-" + std::to_string(run));
    std::filesystem::create_directories(work);
    const auto file = work / "quorvia.db";
    // Both copies are made before any clock starts. The backup is timed on one and the open on the
    // other, so neither works on a file the other has touched.
    std::filesystem::copy_file(pristine, file);
    std::filesystem::copy_file(pristine, work / "copy.db");

    // The backup alone: the same copy the migration takes first.
    sqlite3* db = nullptr;
    sqlite3_open((work / "copy.db").c_str(), &db);
    // Started after the connection is opened and read before it is closed, so the figure covers
    // the VACUUM statement.
    auto start = Clock::now();
    // VACUUM INTO refuses a target that already has content; the new folder of each run keeps the
    // name free.
    exec(db, "VACUUM INTO '" + (work / "copy.bak").string() + "'");
    backup_ms.push_back(millis_since(start));
    sqlite3_close(db);

    start = Clock::now();
    auto opened = db::Db::open(file);
    open_ms.push_back(millis_since(start));
    if (!opened) {
      std::fprintf(stderr, "open failed: %s\n", opened.error().text().c_str());
      return 1;
    }
    // Lets go of the database outside the timed span and before its folder is deleted.
    opened->reset();
    std::error_code ec;
    // With an error_code a failed removal does not throw, so it cannot end the benchmark between
    // runs.
    std::filesystem::remove_all(work, ec);
  }
  const double open = median(open_ms);
  const double backup = median(backup_ms);
  std::printf("open with backup and all steps: %.1f ms (median of %d)\n", open, kRuns);
  std::printf("backup alone: %.1f ms (median of %d)\n", backup, kRuns);
  // Shows how much the steps add to the backup: 120 ms against 40 ms prints 3.00, and a value near
  // 1.00 means the backup is nearly the whole cost.
  std::printf("open / backup: %.2f\n", open / backup);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  runtime::shutdown_shared();
  return 0;
}
