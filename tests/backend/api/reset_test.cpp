/*
 * Signs out through the account route of an app opened on a temporary folder, then looks at what
 * remains in the database, among the recordings and backups, and at the fake sign-in provider.
 * Signing out is a full reset that keeps nothing in the tables but the install id. It is refused,
 * with nothing wiped or revoked, while a stored sign-in has changes waiting for the cloud or when
 * that cannot be read. No cloud listens at the configured address, so waiting changes stay waiting
 * and each test controls them through the database.
 */
#include "backend/api/reset.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "backend/api/cloud.hpp"
#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/cloud/account.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/core/settings.hpp"
#include "backend/store/outbox.hpp"
#include "tests/peers/fake_idp.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia {
namespace {

using namespace std::chrono_literals;

// Only existence is checked later, so one byte of content is enough.
void touch(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

class SignOut : public ::testing::Test {
 protected:
  // Also called a second time from inside a test. `dir_` stays the same then, so the app reopens
  // on the existing data.
  void SetUp() override {
    Options options;
    options.data_dir = dir_ / "data";
    options.recordings_dir = dir_ / "recordings";
    options.cloud_url = "http://127.0.0.1:1";  // nothing listens: nothing waiting can be pushed
    options.start_background = false;
    app_ = App::open(options).value();
    db_ = app_->state()->db;
  }

  // A sign-in that already happened, with a refresh token the provider knows.
  std::string sign_in_as(const std::string& sub, std::string revocation_endpoint = "") {
    auto token = idp_.issue_refresh_token(sub);
    Json record = idp_.stored_sign_in(sub, app_->state()->fernet.encrypt(token));
    if (!revocation_endpoint.empty()) record["revocation_endpoint"] = revocation_endpoint;
    EXPECT_TRUE(settings::set_field(*db_, "account", record).has_value());
    return token;
  }
  Reply post(std::string target) { return runtime::block_on(app_->request("POST", std::move(target), "")); }
  std::int64_t count(std::string_view table) {
    return db_->with([&](db::Conn& conn) {
      return conn.scalar_int("SELECT COUNT(*) FROM " + db::quote_ident(table)).value().value_or(0);
    });
  }
  // Asks the database itself and leaves out SQLite's internal tables, so a table added to the
  // schema later is covered by the wipe check without a change here.
  std::vector<std::string> tables() {
    return db_->with([](db::Conn& conn) {
      std::vector<std::string> out;
      auto stmt =
          conn.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'").value();
      while (stmt.step().value()) out.push_back(stmt.text_or_empty(0));
      return out;
    });
  }
  // Returns void because ASSERT_TRUE needs that. A failure ends only this helper, and the calling
  // test runs on, marked as failed.
  void run_sql(std::string_view sql) {
    auto done = db_->with([&](db::Conn& conn) { return conn.exec(sql); });
    ASSERT_TRUE(done.has_value()) << done.error().text();
  }
  Json settings_now() { return settings::stored(*db_).value(); }

  testing::TempDir dir_;
  testing::FakeIdp idp_;
  std::shared_ptr<App> app_;
  std::shared_ptr<db::Db> db_;
};

TEST_F(SignOut, WipesTheDesktopAndKeepsItsInstallId) {
  // Forgetting this desktop in the cloud first asks for an access token, which refreshes the sign-in: the
  // stored refresh token stays the live one only while refreshes do not rotate it.
  idp_.set_rotate(false);
  const auto refresh_token = sign_in_as("person-1");
  const Json install_id = settings_now()["install_id"];
  ASSERT_TRUE(install_id.is_string());
  // Puts rows in tables besides the settings, so that finding them empty afterwards means
  // something.
  run_sql(
      "INSERT INTO config_USERS (USER_ID, PROVIDER_SUBJECT, USER_ROLE) VALUES ('u1', 's1', 'admin');"
      "INSERT INTO config_CREDENTIALS (CREDENTIAL_ID, NAME, VENDOR, SECRET_VALUE) VALUES ('c1', 'n', 'v', 's');");
  // The two folders named by date and time count as recordings, with or without a suffix after the
  // time. The "notes" folder does not match and must survive, as must other.bak among the backups.
  touch(dir_ / "recordings" / "20261213-101010-demo" / "0001.png");
  touch(dir_ / "recordings" / "20261213-111111" / "recording.gif");
  touch(dir_ / "recordings" / "notes" / "keep.txt");
  touch(dir_ / "data" / "quorvia.db.v3.bak");
  touch(dir_ / "data" / "quorvia.db.v7.bak");
  touch(dir_ / "data" / "other.bak");
  // What backups cut short leave: their journals and unfinished copies.
  const std::vector<std::string> leftovers = {"quorvia.db.v7.bak-journal", "quorvia.db.v9.bak.part",
                                              "quorvia.db.v9.bak.part-journal"};
  for (const auto& name : leftovers) touch(dir_ / "data" / name);
  // A running chat turn is stopped.
  auto turn = runtime::spawn("turn", []() -> asio::awaitable<void> { co_await runtime::sleep_for(1h); });
  {
    std::lock_guard lock(app_->state()->turns.mutex);
    app_->state()->turns.by_id["t1"] = turn;
  }

  // Starts before the request, since the event checked further down is logged while the request
  // runs.
  log::Capture capture;
  const Reply reply = post("/api/v1/account/sign-out");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json body = json::parse(reply.body).value();
  EXPECT_FALSE(body["signed_in"].get<bool>());
  EXPECT_EQ(body.items().begin().key(), "signed_in");
  EXPECT_EQ(std::prev(body.end()).key(), "cleared");  // added last
  // The settings table is counted as cleared too, even though it keeps a row.
  EXPECT_EQ(body["cleared"].get<std::size_t>(), tables().size());

  EXPECT_EQ(idp_.revoked(), std::vector<std::string>{refresh_token});
  for (const auto& table : tables()) {
    SCOPED_TRACE(table);
    // The one row left is in the settings table. The next check shows that it holds the install id
    // alone, so the account record is gone from it.
    EXPECT_EQ(count(table), table == "config_SYSTEM_SETTINGS" ? 1 : 0);
  }
  EXPECT_EQ(settings_now(), (Json{{"install_id", install_id}}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "recordings" / "20261213-101010-demo"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "recordings" / "20261213-111111"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "recordings" / "notes" / "keep.txt"));  // not a recording
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "quorvia.db.v3.bak"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "quorvia.db.v7.bak"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "data" / "other.bak"));
  for (const auto& name : leftovers) EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / name)) << name;
  const auto done = capture.named("app_reset_done");
  ASSERT_EQ(done.size(), 1u);
  // Counts the two recording folders and the two finished backups, v3 and v7. The three leftover
  // files were removed as well but are not in the number.
  EXPECT_EQ(done[0].field("recordings"), "2");
  EXPECT_EQ(done[0].field("backups"), "2");
  EXPECT_TRUE(runtime::block_on(runtime::with_timeout(turn.ended(), 5s)));
  EXPECT_TRUE(turn.finished());
}

TEST_F(SignOut, SignedOutAlreadyOrAFailingRevocationStillResets) {
  EXPECT_EQ(post("/api/v1/account/sign-out").status, 200);  // nothing stored: nothing sent
  EXPECT_TRUE(idp_.revoked().empty());

  // Nothing listens at this endpoint, so the revocation fails. The reset goes on regardless and
  // the stored sign-in is gone afterwards.
  sign_in_as("person-1", "http://127.0.0.1:1/revoke");
  const Reply reply = post("/api/v1/account/sign-out");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_FALSE(account::stored_in(*db_).value().has_value());
}

TEST_F(SignOut, RefusesWhileChangesHaveNotReachedTheCloud) {
  sign_in_as("person-1");
  // Leaves one change waiting for the cloud, which is enough to refuse with 409. The reply states
  // the count, and the sign-in, the waiting row and the token at the provider all stay as they
  // were.
  ASSERT_TRUE(outbox::mark_entry(*db_, "topics", "t1").has_value());
  const Reply refused = post("/api/v1/account/sign-out");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, Json({{"detail", api::cloud::waiting_changes_text(1)}}).dump());
  EXPECT_EQ(api::cloud::waiting_changes_text(1),
            "1 change made on this computer has not reached Quorvia Cloud yet. Connect to the internet and sign out "
            "again, so nothing is lost.");
  EXPECT_TRUE(api::cloud::waiting_changes_text(3).starts_with("3 changes made on this computer have not reached"));
  EXPECT_TRUE(account::stored_in(*db_).value().has_value());
  EXPECT_EQ(count("config_CLOUD_OUTBOX"), 1);
  EXPECT_TRUE(idp_.revoked().empty());

  // Without a stored sign-in nothing can reach the cloud any more: the waiting rows go with the rest.
  ASSERT_TRUE(settings::set_field(*db_, "account", nullptr).has_value());
  EXPECT_EQ(post("/api/v1/account/sign-out").status, 200);
  EXPECT_EQ(count("config_CLOUD_OUTBOX"), 0);
}

TEST_F(SignOut, RefusesWhenTheOutboxOrTheSignInCannotBeRead) {
  struct Case {
    std::string_view name;
    std::string_view break_sql;
  };
  // Each case removes one of the two facts the refusal depends on. Without the outbox it is
  // unknown whether anything waits; without the settings it is unknown whether the waiting change
  // still has an account to go to. Both end in 500 and leave the data in place.
  const Case kCases[] = {
      {"outbox unreadable", "DROP TABLE config_CLOUD_OUTBOX"},
      {"sign-in unreadable with a change waiting", "DROP TABLE config_SYSTEM_SETTINGS"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Reopening brings back the table dropped by the previous case, which the steps below write
    // to. The other rows are still in the same database, so the insert uses OR IGNORE to accept a
    // "u1" left from the first case.
    SetUp();
    sign_in_as("person-1");
    ASSERT_TRUE(outbox::mark_entry(*db_, "topics", "t1").has_value());
    run_sql("INSERT OR IGNORE INTO config_USERS (USER_ID, PROVIDER_SUBJECT, USER_ROLE) VALUES ('u1', 's1', 'admin')");
    run_sql(c.break_sql);
    const Reply reply = post("/api/v1/account/sign-out");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, Json({{"detail", ApiError::kDbText}}).dump());
    EXPECT_EQ(count("config_USERS"), 1);  // nothing wiped
    EXPECT_TRUE(idp_.revoked().empty());
  }
}

TEST_F(SignOut, SignInRoutesAnswerTheStatus) {
  // The cloud cannot be reached: the sign-in cannot start, which is a status, not an error.
  const Reply started = post("/api/v1/account/sign-in");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(json::parse(started.body).value()["error"], "unavailable");
  // Cancelling clears the error left by the failed start, so the status goes from "unavailable"
  // back to an empty string.
  const Reply cancelled = post("/api/v1/account/sign-in/cancel");
  ASSERT_EQ(cancelled.status, 200);
  EXPECT_EQ(json::parse(cancelled.body).value()["error"], "");
}

}  // namespace
}  // namespace quorvia
