/*
 * Exercises the migration that lifts an SQLite file to the current schema version, along with its
 * backups and helper functions. Most cases build a file at a chosen `user_version` in a temporary
 * directory, pass `migrate` a table of recording or empty steps, then compare the returned
 * version, the file, the backups beside it and the captured log events. A recording step writes
 * what it saw into a vector owned by the case, which is how order, transactions and version stamps
 * are checked. The last cases call the table, column and JSON helpers directly on small tables.
 */
#include "backend/store/migrations.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::migrations {
namespace {

using quorvia::testing::TempDir;

// A bare connection, as `Db::open` hands it to the migration.
class Raw {
 public:
  explicit Raw(const std::string& file) {
    sqlite3_open_v2(file.c_str(), &handle_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
    // With extended codes an error carries its detail in the higher bits, which is why the busy
    // test masks the code with 0xff before comparing.
    sqlite3_extended_result_codes(handle_, 1);
  }
  // Because both a string and a path can be built from a literal, a caller with a literal such as
  // ":memory:" has to name the type, or the call is ambiguous.
  explicit Raw(const std::filesystem::path& file) : Raw(file.string()) {}
  // SQLite accepts a null handle here, and close_v2 puts off the release if a statement is still
  // unfinalised.
  ~Raw() { sqlite3_close_v2(handle_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  db::Conn& conn() { return conn_; }
  // The fatal assertion sits in a void member, so a failure leaves `exec` but not the calling
  // test, which goes on with its next line.
  void exec(std::string_view sql) {
    auto done = conn_.exec(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text();
  }
  std::string text(std::string_view sql) {
    auto value = conn_.scalar_text(sql);
    EXPECT_TRUE(value) << sql << ": " << value.error().text();
    return value && *value ? **value : "<none>";
  }

 private:
  sqlite3* handle_ = nullptr;
  // Wraps a null handle until `init` replaces it, so no SQL may go through it before then.
  db::Conn conn_{nullptr};

 public:
  // After the handle exists.
  Raw& init() {
    conn_ = db::Conn(handle_);
    return *this;
  }
};

// `Raw` can be neither copied nor moved, so it is handed out by pointer. A missing file is
// created, and the connection closes when the pointer goes out of scope.
std::unique_ptr<Raw> open_raw(const std::filesystem::path& file) {
  auto raw = std::make_unique<Raw>(file);
  raw->init();
  raw->exec("PRAGMA synchronous = OFF");  // twenty commits per case; durability is not under test
  return raw;
}

// An older file: one system table with a row, at `version`.
void write_old_file(const std::filesystem::path& file, int version, std::string_view journal = "DELETE") {
  auto raw = open_raw(file);
  // WAL mode is recorded in the file itself and so survives into the next connection, whereas
  // DELETE is SQLite's ordinary rollback journal. The connection closes on return, which leaves a
  // file that can be renamed straight away.
  raw->exec("PRAGMA journal_mode = " + std::string(journal));
  raw->exec(
      "CREATE TABLE config_OLD (ID TEXT PRIMARY KEY, CONFIG TEXT); INSERT INTO config_OLD VALUES ('a', '{}');"
      "PRAGMA user_version = " +
      std::to_string(version));
}

// What each step saw when it ran.
struct Seen {
  int step;
  bool in_transaction;
  std::string version;
  std::string foreign_keys;
};

// Steps that record what they saw; `hook` may change or fail a step.
std::vector<Step> recording_steps(std::vector<Seen>& seen,
                                  std::function<db::Result<void>(int, db::Conn&)> hook = nullptr) {
  // Index i holds step i + 1, up to `kVersion`. The steps keep a reference to `seen`, so that
  // vector must outlive the table; the hook is copied into each step.
  std::vector<Step> out;
  for (int n = 1; n <= kVersion; ++n) {
    out.push_back([n, &seen, hook](db::Conn& conn) -> db::Result<void> {
      // Recorded before the hook runs, so a step that the hook makes fail still appears in `seen`.
      seen.push_back(Seen{n, conn.in_transaction(), conn.scalar_text("PRAGMA user_version").value().value_or(""),
                          conn.scalar_text("PRAGMA foreign_keys").value().value_or("")});
      // An empty std::function tests as false, and a default result means success.
      return hook ? hook(n, conn) : db::Result<void>();
    });
  }
  return out;
}

std::vector<Step> noop_steps() {
  // One successful step for each version, so the table has the same length as a recording one.
  return std::vector<Step>(kVersion, [](db::Conn&) { return db::Result<void>(); });
}

std::vector<std::string> names_of(const std::vector<log::Captured>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

TEST(Migrate, FileWithoutSystemTablesIsOnlyStamped) {
  // The first round has an empty database, the second a table that belongs to nobody's old schema.
  // Neither counts as something to migrate, so the version is stamped without a step, a backup or
  // a log event.
  for (std::string_view setup : {"", "CREATE TABLE notes (X TEXT)"}) {
    SCOPED_TRACE(setup);
    TempDir dir;
    const auto file = dir / "quorvia.db";
    auto raw = open_raw(file);
    if (!setup.empty()) raw->exec(setup);
    std::vector<Seen> seen;
    const auto table = recording_steps(seen);
    log::Capture capture;
    auto version = migrate(raw->conn(), table);
    ASSERT_TRUE(version) << version.error().text();
    // The cases spell the current version as 20, while the step tables follow `kVersion`. Raising
    // the version means changing these numbers and those derived from them, such as 21 - first.
    EXPECT_EQ(*version, 20);
    EXPECT_EQ(raw->text("PRAGMA user_version"), "20");
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(backups(file).empty());
    EXPECT_TRUE(capture.events().empty());
  }
}

TEST(Migrate, FileAtOrAboveCurrentVersionIsLeftExactlyAsItIs) {
  // 20 is the current version and 21 stands for a file from a newer one. Both come back as they
  // were, and the version returned is the file's own rather than 20.
  for (int from : {20, 21}) {
    SCOPED_TRACE(from);
    TempDir dir;
    const auto file = dir / "quorvia.db";
    write_old_file(file, from);
    const auto bytes = testing::read_file(file);
    std::vector<Seen> seen;
    const auto table = recording_steps(seen);
    log::Capture capture;
    {
      // The inner scope closes the connection before the file is read again, so the bytes compared
      // are what the migration left on disk.
      auto raw = open_raw(file);
      auto version = migrate(raw->conn(), table);
      ASSERT_TRUE(version) << version.error().text();
      EXPECT_EQ(*version, from);
    }
    // Comparing bytes is stricter than comparing the version: a committed write, even of the same
    // value, changes the counter in the database header.
    EXPECT_EQ(testing::read_file(file), bytes);
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(backups(file).empty());
    EXPECT_TRUE(capture.events().empty());
  }
}

TEST(Migrate, RunsDueStepsEachInItsTransactionAfterABackup) {
  // A negative version is never written; such a file runs every step.
  for (int from : {0, 7, -1}) {
    SCOPED_TRACE(from);
    TempDir dir;
    const auto file = dir / "quorvia.db";
    write_old_file(file, from);
    auto raw = open_raw(file);
    raw->exec("PRAGMA foreign_keys = ON");
    std::vector<Seen> seen;
    const auto table = recording_steps(seen);
    log::Capture capture;

    auto version = migrate(raw->conn(), table);
    ASSERT_TRUE(version) << version.error().text();
    EXPECT_EQ(*version, 20);
    EXPECT_EQ(raw->text("PRAGMA user_version"), "20");
    EXPECT_EQ(raw->text("PRAGMA foreign_keys"), "1");

    // From 7 the first due step is 8 and 21 - 8 = 13 steps run. From 0 and from -1 it is step 1,
    // and 20 steps run.
    const int first = std::max(from, 0) + 1;
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(21 - first));
    for (std::size_t i = 0; i < seen.size(); ++i) {
      const int n = first + static_cast<int>(i);
      SCOPED_TRACE(n);
      EXPECT_EQ(seen[i].step, n);
      EXPECT_TRUE(seen[i].in_transaction);
      // The first step sees the file's own version, even -1, and each later one sees the stamp of
      // the step before it. From 7, step 8 reads "7" and step 9 reads "8".
      EXPECT_EQ(seen[i].version, std::to_string(n == first ? from : n - 1));
      EXPECT_EQ(seen[i].foreign_keys, "0");
    }

    // The name carries the version before the migration, sign included, so -1 gives
    // "quorvia.db.v-1.bak".
    const auto backup = file.string() + ".v" + std::to_string(from) + ".bak";
    EXPECT_EQ(backups(file), std::vector<std::filesystem::path>{backup});
    {
      auto copy = open_raw(backup);
      // The old version in the copy shows that it was taken before the first step stamped the
      // file.
      EXPECT_EQ(copy->text("PRAGMA user_version"), std::to_string(from));
      EXPECT_EQ(copy->text("SELECT ID FROM config_OLD"), "a");
    }

    const auto events = capture.events();
    std::vector<std::string> want = {"db_migration_starting", "db_migration_backup_written"};
    // Fills the rest of the list with one applied event per step: from 7 that makes 2 + 13 = 15
    // names, in order.
    want.resize(2 + seen.size(), "db_migration_applied");
    EXPECT_EQ(names_of(events), want);
    ASSERT_EQ(events.size(), want.size());
    EXPECT_EQ(events[0].field("from"), std::to_string(from));
    EXPECT_EQ(events[0].field("to"), "20");
    EXPECT_EQ(events[0].module, "quorvia::migrations");
    EXPECT_EQ(events[1].field("path"), backup);
    EXPECT_EQ(events[2].field("version"), std::to_string(first));
    EXPECT_EQ(events.back().field("version"), "20");
  }
}

TEST(Migrate, TakenBackupNameGetsARandomSuffix) {
  TempDir dir;
  const auto file = dir / "quorvia.db";
  write_old_file(file, 7);
  const auto taken = dir / "quorvia.db.v7.bak";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // migration looks at it. It is not a database, so it can't be reused as a backup, yet it must be
  // left alone.
  std::ofstream(taken) << "older backup";
  auto raw = open_raw(file);
  log::Capture capture;
  ASSERT_TRUE(migrate(raw->conn(), noop_steps()));

  EXPECT_EQ(testing::read_file(taken), "older backup");
  const auto listed = backups(file);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  const auto written = capture.named("db_migration_backup_written");
  ASSERT_EQ(written.size(), 1u);
  const std::filesystem::path path = written[0].field("path");
  EXPECT_NE(std::find(listed.begin(), listed.end(), path), listed.end());
  const std::string name = path.filename().string();
  // Fatal on a mismatch, because the substr below needs a name of this length.
  ASSERT_EQ(name.size(), std::string("quorvia.db.v7.12345678.bak").size()) << name;
  EXPECT_TRUE(name.starts_with("quorvia.db.v7.") && name.ends_with(".bak")) << name;
  // "quorvia.db.v7." is 14 characters long, so the eight after it are the suffix, which must be
  // lower-case hexadecimal.
  EXPECT_EQ(name.substr(14, 8).find_first_not_of("0123456789abcdef"), std::string::npos) << name;
}

// The number of backups of each version that are whole copies: they open, pass the integrity check and
// hold the old table.
std::map<std::string, int> complete_backups(const std::filesystem::path& file) {
  // Keyed by the name up to the version, so a plain backup and one with a random suffix add to the
  // same count. The prefix is fixed, so this works just for a database called quorvia.db.
  std::map<std::string, int> count;
  for (const auto& backup : backups(file)) {
    sqlite3* handle = nullptr;
    // Read-only, so that looking at a backup can neither create nor change it.
    const bool opened = sqlite3_open_v2(backup.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
    db::Conn conn(handle);
    // A failed query becomes an empty optional, which is not equal to "ok", so a file that isn't a
    // database counts as not whole instead of ending the test.
    const bool whole = opened && conn.scalar_text("PRAGMA integrity_check").value_or(std::nullopt) == "ok" &&
                       conn.scalar_int("SELECT COUNT(*) FROM config_OLD").has_value();
    // Runs after a failed open too, since SQLite usually hands back a handle that must still be
    // closed.
    sqlite3_close_v2(handle);
    const std::string name = backup.filename().string();
    // "quorvia.db.v" has 12 characters, so the search for the next dot starts at the version
    // number: "quorvia.db.v7.bak" is cut at index 13 to "quorvia.db.v7".
    if (whole) ++count[name.substr(0, name.find('.', std::string("quorvia.db.v").size()))];
  }
  return count;
}

TEST(Migrate, LeftoversOfInterruptedBackupsAreRemovedAndACompleteOneReused) {
  TempDir dir;
  const auto file = dir / "quorvia.db";
  write_old_file(file, 7);
  for (const char* name : {"quorvia.db.v7.bak", "quorvia.db.v7.bak.part", "quorvia.db.v7.bak.part-journal",
                           "quorvia.db.v3.bak-journal", "quorvia.db.v3.bak"}) {
    // The v7 backup is empty and the others hold a few bytes. The v3 backup has a journal beside
    // it, the mark of a copy that was cut off; the text file in the case before this one had none
    // and was kept.
    std::ofstream(dir / name) << (std::string_view(name) == "quorvia.db.v7.bak" ? "" : "half");
  }
  {
    auto raw = open_raw(file);
    log::Capture capture;
    ASSERT_TRUE(migrate(raw->conn(), noop_steps()));
    // Five files were planted and five removals are reported, so leftovers of another version go
    // too, and the plain v7 name is free for the new copy.
    EXPECT_EQ(capture.named("db_migration_backup_removed").size(), 5u);
    ASSERT_EQ(capture.named("db_migration_backup_written").size(), 1u);
    EXPECT_EQ(capture.named("db_migration_backup_written")[0].field("path"), file.string() + ".v7.bak");
  }
  EXPECT_EQ(backup_files(file), std::vector<std::filesystem::path>{dir / "quorvia.db.v7.bak"});
  EXPECT_EQ(complete_backups(file), (std::map<std::string, int>{{"quorvia.db.v7", 1}}));

  // Another start at the same version (the first was stopped before its steps) keeps that copy.
  write_old_file(dir / "again.db", 7);
  // The old file is built under another name and moved over the migrated one, because
  // `write_old_file` would fail on a file that already has `config_OLD`.
  std::filesystem::rename(dir / "again.db", file);
  const auto before = testing::read_file(dir / "quorvia.db.v7.bak");
  auto raw = open_raw(file);
  log::Capture capture;
  ASSERT_TRUE(migrate(raw->conn(), noop_steps()));
  ASSERT_EQ(capture.named("db_migration_backup_reused").size(), 1u);
  EXPECT_TRUE(capture.named("db_migration_backup_written").empty());
  EXPECT_EQ(backup_files(file), std::vector<std::filesystem::path>{dir / "quorvia.db.v7.bak"});
  // Equal bytes show that the backup was kept and not written again with similar content.
  EXPECT_EQ(testing::read_file(dir / "quorvia.db.v7.bak"), before);
}

// How many progress callbacks (one per `kProgressStep` VM instructions) copying `file` takes.
constexpr int kProgressStep = 10;
int progress_calls_of_copy(const std::filesystem::path& file, const std::filesystem::path& target) {
  auto raw = open_raw(file);
  int calls = 0;
  sqlite3_progress_handler(
      raw->conn().handle(), kProgressStep,
      [](void* counter) {
        // Returning 0 lets the statement go on; another value would interrupt it.
        ++*static_cast<int*>(counter);
        return 0;
      },
      &calls);
  // VACUUM INTO refuses a target that already has content, so the path must be unused, and the
  // copy is deleted again below.
  EXPECT_TRUE(raw->conn().run("VACUUM INTO ?", target.string()));
  // Taken off before returning, as the handler holds a pointer to the local counter.
  sqlite3_progress_handler(raw->conn().handle(), 0, nullptr, nullptr);
  std::filesystem::remove(target);
  return calls;
}

TEST(Migrate, KilledDuringTheBackupLeavesNoHalfBackupBehind) {
  TempDir dir;
  const auto file = dir / "quorvia.db";
  write_old_file(file, 7);
  {
    // Four MB: more than the copy's page cache, so the copy is written out in several pieces.
    auto raw = open_raw(file);
    // Each of the 4000 rows holds 512 random bytes as 1024 hexadecimal characters, about 4 MB
    // together.
    raw->exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
        "INSERT INTO config_OLD SELECT 'row' || i, hex(randomblob(512)) FROM n");
  }
  const int copy_calls = progress_calls_of_copy(file, dir / "measure.db");
  // With more than 100 callbacks, dividing by 21 gives 20 different kill points, at least four
  // callbacks apart.
  ASSERT_GT(copy_calls, 100);

  constexpr int kKills = 20;
  for (int k = 1; k <= kKills; ++k) {
    SCOPED_TRACE(k);
    // No connection to the file is open in the parent at this point: the ones above and at the end
    // of each round are closed by scope. SQLite connections must not be carried across a fork.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves this block by the signal or by `_exit`, so it never returns into the test
    // runner or runs the parent's clean-up.
    if (pid == 0) {
      // The start of a backend, killed after a share of the copy's work.
      int countdown = copy_calls * k / (kKills + 1);
      auto raw = open_raw(file);
      sqlite3_progress_handler(
          raw->conn().handle(), kProgressStep,
          [](void* left) {
            // SIGKILL can't be caught, so no destructor and no SQLite clean-up runs and the
            // directory stays as it was at that moment.
            if (--*static_cast<int*>(left) <= 0) ::raise(SIGKILL);
            return 0;
          },
          &countdown);
      (void)migrate(raw->conn(), noop_steps());
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the kill came after the copy";

    for (const auto& backup : backups(file)) EXPECT_GT(std::filesystem::file_size(backup), 0u) << backup;
    // `complete_backups` has one entry per version, so equal sizes also mean that no second backup
    // of version 7 has appeared.
    EXPECT_EQ(backups(file).size(), complete_backups(file).size()) << "every file named as a backup is whole";
    auto raw = open_raw(file);
    EXPECT_EQ(raw->text("PRAGMA integrity_check"), "ok");
    // Still 7, since the kill falls within the backup, before a step could stamp the file.
    EXPECT_EQ(raw->text("PRAGMA user_version"), "7");
  }

  // The start that is not killed backs up once and migrates.
  auto raw = open_raw(file);
  ASSERT_TRUE(migrate(raw->conn(), noop_steps()));
  EXPECT_EQ(raw->text("PRAGMA user_version"), "20");
  EXPECT_EQ(raw->text("PRAGMA integrity_check"), "ok");
  // After twenty killed starts a single file remains, so their partial copies were cleared away as
  // well.
  EXPECT_EQ(backup_files(file), std::vector<std::filesystem::path>{dir / "quorvia.db.v7.bak"});
  EXPECT_EQ(complete_backups(file), (std::map<std::string, int>{{"quorvia.db.v7", 1}}));
}

TEST(Migrate, BackupOfAPathWithASingleQuote) {
  TempDir dir;
  std::filesystem::create_directory(dir / "it's here");
  // A quote in both the directory and the file name would end an SQL string literal early if the
  // path were pasted into the statement unescaped.
  const auto file = dir / "it's here" / "quor'via.db";
  write_old_file(file, 3);
  auto raw = open_raw(file);
  ASSERT_TRUE(migrate(raw->conn(), noop_steps()));
  const auto backup = file.string() + ".v3.bak";
  ASSERT_EQ(backups(file), std::vector<std::filesystem::path>{backup});
  EXPECT_EQ(open_raw(backup)->text("SELECT ID FROM config_OLD"), "a");
}

TEST(Migrate, FailedOrImpossibleBackupDoesNotStopTheMigration) {
  {
    // 250 characters leave room for "-wal" and "-shm" but not for ".v7.bak" (NAME_MAX is 255). The file
    // is written under a short name, since setting it up needs a rollback journal ("-journal").
    TempDir dir;
    // 247 + 3 makes 250 characters, so "-wal" reaches 254 while ".v7.bak" reaches 257.
    const auto file = dir / (std::string(247, 'q') + ".db");
    write_old_file(dir / "short.db", 7, "WAL");
    std::filesystem::rename(dir / "short.db", file);
    auto raw = open_raw(file);
    log::Capture capture;
    auto version = migrate(raw->conn(), noop_steps());
    ASSERT_TRUE(version) << version.error().text();
    EXPECT_EQ(*version, 20);
    const auto failed = capture.named("db_migration_backup_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, log::Level::warn);
    EXPECT_EQ(failed[0].field("path"), file.string() + ".v7.bak");
    EXPECT_FALSE(failed[0].field("error").empty());
    // Steps 8 to 20 all ran although the backup failed.
    EXPECT_EQ(capture.named("db_migration_applied").size(), 13u);
  }
  {
    // A database without a file has nothing to copy.
    Raw raw(std::string(":memory:"));
    raw.init();
    // This name counts as a system table, unlike "notes" in the first case, so the migration does
    // start. Without a file the backup is passed over, with neither a written nor a failed event.
    raw.exec("CREATE TABLE user_data_OLD (X TEXT)");
    log::Capture capture;
    auto version = migrate(raw.conn(), noop_steps());
    ASSERT_TRUE(version) << version.error().text();
    EXPECT_EQ(*version, 20);
    EXPECT_TRUE(capture.named("db_migration_backup_written").empty());
    EXPECT_TRUE(capture.named("db_migration_backup_failed").empty());
    EXPECT_EQ(capture.named("db_migration_starting").size(), 1u);
  }
}

TEST(Migrate, FailingStepIsRolledBackAndEndsTheMigration) {
  TempDir dir;
  const auto file = dir / "quorvia.db";
  write_old_file(file, 7);
  auto raw = open_raw(file);
  raw->exec("PRAGMA foreign_keys = ON");
  std::vector<Seen> seen;
  const auto table = recording_steps(seen, [](int n, db::Conn& conn) -> db::Result<void> {
    // The table is made before the failure below, so step 12 has something to lose: `step_12` must
    // be gone after the rollback.
    if (auto made = conn.exec("CREATE TABLE step_" + std::to_string(n) + " (X TEXT)"); !made) return made;
    if (n == 12) return std::unexpected(db::DbError{SQLITE_ERROR, "step broke"});
    return {};
  });
  log::Capture capture;

  auto version = migrate(raw->conn(), table);
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().message, "step broke");
  EXPECT_EQ(seen.back().step, 12);
  // Steps 8 to 11 had each committed with their stamp, so the file rests at 11 and a later start
  // could go on from step 12.
  EXPECT_EQ(raw->text("PRAGMA user_version"), "11");
  // Names sort as text, which puts step_10 and step_11 before step_8.
  EXPECT_EQ(raw->text("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE name LIKE 'step%' "
                      "ORDER BY name)"),
            "step_10,step_11,step_8,step_9");
  EXPECT_EQ(raw->text("PRAGMA foreign_keys"), "1");
  EXPECT_FALSE(raw->conn().in_transaction());

  EXPECT_EQ(capture.named("db_migration_applied").size(), 4u);
  const auto failed = capture.named("db_migration_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::error);
  EXPECT_EQ(failed[0].field("to"), "12");
  EXPECT_NE(failed[0].field("error").find("step broke"), std::string::npos);
}

TEST(MigrateWith, FailedCommitLeavesNoTransactionOpen) {
  TempDir dir;
  const auto file = dir / "quorvia.db";
  write_old_file(file, 19);
  auto raw = open_raw(file);
  // A reader in another connection keeps the rollback-journal COMMIT from getting its exclusive lock.
  auto reader = open_raw(file);
  // BEGIN alone takes no lock; the SELECT takes the shared lock, and the open transaction holds
  // it. The step can still write, as the conflict arises at COMMIT.
  reader->exec("BEGIN; SELECT COUNT(*) FROM config_OLD;");
  std::vector<Seen> seen;
  const auto table =
      recording_steps(seen, [](int, db::Conn& conn) { return conn.exec("INSERT INTO config_OLD VALUES ('b', NULL)"); });
  log::Capture capture;

  // From 19 just step 20 is due.
  auto done = migrate_with(raw->conn(), 19, table);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code & 0xff, SQLITE_BUSY) << done.error().text();
  // SQLite leaves a transaction open when COMMIT is refused as busy, so it has to be rolled back
  // explicitly.
  EXPECT_FALSE(raw->conn().in_transaction());
  reader->exec("COMMIT");
  EXPECT_EQ(raw->text("PRAGMA user_version"), "19");
  // The row 'b' that the step inserted is gone along with the stamp.
  EXPECT_EQ(raw->text("SELECT group_concat(ID) FROM config_OLD"), "a");
  EXPECT_TRUE(capture.named("db_migration_applied").empty());
}

TEST(Backups, ListsOnlyMigrationBackupsSorted) {
  TempDir dir;
  // Only names that start with the database's own, then ".v", and end in ".bak" are expected back.
  // A missing version, a further ending after ".bak", another database and a longer prefix each
  // rule a name out.
  for (const char* name : {"quorvia.db", "quorvia.db.v7.1a2b3c4d.bak", "quorvia.db.v0.bak", "quorvia.db.bak",
                           "quorvia.db.v1.bak.tmp", "other.db.v1.bak", "quorvia.db-wal", "xquorvia.db.v1.bak"}) {
    std::ofstream(dir / name) << "x";
  }
  std::filesystem::create_directory(dir / "quorvia.db.v3.bak");  // the kind of entry isn't checked
  EXPECT_EQ(backups(dir / "quorvia.db"),
            (std::vector<std::filesystem::path>{dir / "quorvia.db.v0.bak", dir / "quorvia.db.v3.bak",
                                                dir / "quorvia.db.v7.1a2b3c4d.bak"}));
  // A name without a directory and a directory that doesn't exist both give an empty list instead
  // of an error.
  EXPECT_TRUE(backups("quorvia.db").empty());
  EXPECT_TRUE(backups(dir / "missing" / "quorvia.db").empty());
}

TEST(Tools, TablesAndColumns) {
  TempDir dir;
  auto raw = open_raw(dir / "t.db");
  raw->exec(R"sql(CREATE TABLE t ("A" TEXT NOT NULL DEFAULT 'success', b, "TRIGGER" INTEGER,
                   machine_name TEXT DEFAULT CURRENT_TIMESTAMP, "odd""col" REAL NOT NULL);
                  CREATE TABLE "odd""table" (X TEXT);)sql");
  auto& conn = raw->conn();

  auto list = columns(conn, "t");
  ASSERT_TRUE(list);
  // Fatal, since the loop below uses the same index for `kCases`.
  ASSERT_EQ(list->size(), 5u);
  struct Case {
    std::string_view name, type;
    bool not_null;
    std::optional<std::string> dflt;
    std::string_view ddl;
  };
  // Column b has no declared type, so its type reads as empty, yet the DDL built for it says TEXT.
  // Defaults are kept as SQL text, quotes included.
  const Case kCases[] = {
      {"A", "TEXT", true, "'success'", R"("A" TEXT NOT NULL DEFAULT 'success')"},
      {"b", "", false, std::nullopt, R"("b" TEXT)"},
      {"TRIGGER", "INTEGER", false, std::nullopt, R"("TRIGGER" INTEGER)"},
      // The name column: its default is not carried.
      {"machine_name", "TEXT", false, "CURRENT_TIMESTAMP", R"("machine_name" TEXT NOT NULL UNIQUE)"},
      {"odd\"col", "REAL", true, std::nullopt, R"("odd""col" REAL NOT NULL)"},
  };
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto& c = kCases[i];
    const auto& got = (*list)[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(got.name, c.name);
    EXPECT_EQ(got.type, c.type);
    EXPECT_EQ(got.not_null, c.not_null);
    EXPECT_EQ(got.default_value, c.dflt);
    // The name column is passed in capitals while the table spells it in lower case, so the two
    // are matched regardless of case.
    EXPECT_EQ(column_ddl(got, "MACHINE_NAME"), c.ddl);
  }

  // Column names are found whatever their case, while table names, checked below, are not.
  EXPECT_EQ(has_column(conn, "t", "trigger"), true);
  EXPECT_EQ(has_column(conn, "t", "TRIGGERS"), false);
  EXPECT_EQ(has_column(conn, "odd\"table", "x"), true);
  // A missing table reads as one without columns, not as an error.
  EXPECT_EQ(columns(conn, "missing").value().size(), 0u);
  EXPECT_EQ(table_exists(conn, "t"), true);
  EXPECT_EQ(table_exists(conn, "T"), false);  // compared exactly as stored
  EXPECT_EQ(table_exists(conn, "odd\"table"), true);
}

TEST(Tools, AddTaskRunsColumnComparesNamesAsSpelt) {
  TempDir dir;
  auto raw = open_raw(dir / "t.db");
  auto& conn = raw->conn();
  // Without the table the call succeeds and does nothing; in particular it doesn't create it.
  ASSERT_TRUE(add_task_runs_column(conn, "RECORDING"));
  EXPECT_EQ(table_exists(conn, "config_TASK_RUNS"), false);

  raw->exec(
      "CREATE TABLE config_TASK_RUNS (RUN_ID TEXT, \"TRIGGER\" TEXT); INSERT INTO config_TASK_RUNS VALUES ('r', "
      "'manual')");
  // Called twice: the second call finds the column and must succeed without adding it again.
  ASSERT_TRUE(add_task_runs_column(conn, "RECORDING"));
  ASSERT_TRUE(add_task_runs_column(conn, "RECORDING"));
  EXPECT_EQ(raw->text("SELECT group_concat(name) FROM pragma_table_info('config_TASK_RUNS')"),
            "RUN_ID,TRIGGER,RECORDING");
  EXPECT_EQ(raw->text("SELECT quote(RECORDING) FROM config_TASK_RUNS"), "NULL");
  // Spelt differently, the name is not found, and SQLite refuses the duplicate.
  EXPECT_FALSE(add_task_runs_column(conn, "trigger"));
}

TEST(Tools, StripJsonKeys) {
  TempDir dir;
  auto raw = open_raw(dir / "t.db");
  auto& conn = raw->conn();
  // The trigger logs each updated row in `writes`, so a row rewritten with unchanged text would
  // show up there too.
  raw->exec(R"sql(
    CREATE TABLE config_X (ID TEXT, CONFIG TEXT);
    CREATE TABLE writes (ID TEXT);
    CREATE TRIGGER counted AFTER UPDATE ON config_X BEGIN INSERT INTO writes VALUES (new.ID); END;
    INSERT INTO config_X VALUES
      ('obj', '{"a":1,"Authorization":0,"authorization":2,"b":"é","authorization_tool":3,"c":4}'),
      ('array', '[1,"authorization"]'),
      ('text', 'authorization{'),
      ('lacking', '{"x":"authorization"}'),
      ('null', NULL),
      ('other', '{"authorization":1}');
  )sql");
  log::Capture capture;
  // The last argument narrows the rows by their text, regardless of case: it matches
  // `"authorization":2` in 'obj' but not the `:1` in 'other'. The keys themselves are compared
  // exactly, so "Authorization" stays.
  ASSERT_TRUE(strip_json_keys(conn, "config_X", "ID", {"authorization", "authorization_tool"}, "AUTHORIZATION\":2"));
  EXPECT_EQ(raw->text("SELECT group_concat(ID) FROM writes"), "obj");
  // "authorization" goes and "c" takes its place; "authorization_tool" is then last.
  EXPECT_EQ(raw->text("SELECT CONFIG FROM config_X WHERE ID = 'obj'"), R"({"a":1,"Authorization":0,"c":4,"b":"é"})");
  EXPECT_TRUE(capture.events().empty());

  // An empty filter looks at the whole table. 'obj' has already lost its key and 'lacking' has the
  // word just as a value, so neither is written again.
  ASSERT_TRUE(strip_json_keys(conn, "config_X", "ID", {"authorization"}, ""));
  EXPECT_EQ(raw->text("SELECT group_concat(ID) FROM writes"), "obj,other");
  EXPECT_EQ(raw->text("SELECT CONFIG FROM config_X WHERE ID = 'other'"), "{}");
  EXPECT_EQ(raw->text("SELECT CONFIG FROM config_X WHERE ID = 'array'"), R"([1,"authorization"])");
  const auto unparsed = capture.named("db_migration_config_unparsed");
  // '[1,"authorization"]' is valid JSON but not an object, so it is reported like the broken text
  // and left as it was. The NULL row is passed over without an event.
  ASSERT_EQ(unparsed.size(), 2u);
  EXPECT_EQ(unparsed[0].field("table"), "config_X");
  EXPECT_EQ(unparsed[0].field("id"), "array");
  EXPECT_EQ(unparsed[1].field("id"), "text");

  EXPECT_TRUE(strip_json_keys(conn, "config_MISSING", "ID", {"a"}, ""));
  // The trigger makes an update of `config_X` abort, which shows that a failed write is returned
  // to the caller.
  raw->exec(
      "CREATE TRIGGER frozen BEFORE UPDATE ON config_X BEGIN SELECT RAISE(ABORT, 'frozen'); END;"
      "UPDATE writes SET ID = ID; INSERT INTO config_X VALUES ('again', '{\"a\":1}')");
  EXPECT_FALSE(strip_json_keys(conn, "config_X", "ID", {"a"}, ""));
}

TEST(Tools, ReadingDocuments) {
  struct Case {
    std::optional<std::string> in;
    std::string_view want;
  };
  // NULL, broken text and JSON other than an object each become an empty object. A real object
  // keeps its key order, with b before a, and its accented letters unescaped.
  const Case kCases[] = {
      {std::nullopt, "{}"},
      {"not json", "{}"},
      {"[1]", "{}"},
      {"\"text\"", "{}"},
      {R"({"b":1,"a":{"é":[1.5,null]}})", R"({"b":1,"a":{"é":[1.5,null]}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in.value_or("<NULL>"));
    EXPECT_EQ(dumps(json_dict(c.in)), c.want);
  }

  TempDir dir;
  auto raw = open_raw(dir / "t.db");
  auto rows = id_configs(raw->conn(), "SELECT 'k1', NULL UNION ALL SELECT 'k2', '{}'");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, "k1");
  // NULL stays distinct from the text "{}" in the next row.
  EXPECT_EQ((*rows)[0].config, std::nullopt);
  EXPECT_EQ((*rows)[1].config, "{}");
  EXPECT_FALSE(id_configs(raw->conn(), "SELECT FROM nowhere"));
}

}  // namespace
}  // namespace quorvia::migrations
