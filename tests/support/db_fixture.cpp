/*
 * Opens a new database in the test's temporary folder and runs SQL on it through the connection
 * that `with` hands out.
 */
#include "tests/support/db_fixture.hpp"

#include "backend/store/outbox.hpp"

namespace quorvia::testing {

void DbFixture::SetUp() {
  auto opened = db::Db::open(dir_ / "quorvia.db");
  // A fatal failure here makes GoogleTest skip the test body, so db_ is set whenever a test runs.
  ASSERT_TRUE(opened) << opened.error().text();
  db_ = std::move(*opened);
}

void DbFixture::exec(std::string_view sql) {
  auto done = db_->with([&](db::Conn& conn) { return conn.exec(sql); });
  ASSERT_TRUE(done) << done.error().text();
}

std::vector<std::string> DbFixture::rows(std::string_view sql) {
  return db_->with([&](db::Conn& conn) {
    std::vector<std::string> out;
    auto stmt = conn.prepare(sql);
    // The fatal ASSERT macros need a void function, so this only records the failure and the loop
    // condition guards the unusable statement.
    EXPECT_TRUE(stmt) << sql;
    while (stmt && stmt->step().value_or(false)) out.push_back(stmt->text(0).value_or("NULL"));
    return out;
  });
}

std::vector<std::pair<std::string, std::string>> DbFixture::waiting() {
  auto pending = outbox::pending(*db_);
  EXPECT_TRUE(pending) << pending.error().text();
  return pending.value_or(std::vector<std::pair<std::string, std::string>>{});
}

}  // namespace quorvia::testing
