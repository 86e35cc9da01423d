/*
 * Checks how stored agent traces are read back, first through list, get and by_message on the
 * database and then through the HTTP routes of an app opened in a temporary directory. Rows go in
 * as raw SQL, so a test can store a NULL, a broken attribute text or a value of the wrong type.
 * The expected results pin paging, sort order, filters, the exact JSON and the status codes. The
 * fixture has to open the app before a row can be written.
 */
#include "backend/chat/traces.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/common/runtime.hpp"
#include "tests/support/local_app.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::traces {
namespace {

class TracesTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test goes on with a null app_.
  void SetUp() override {
    app_ = testing::open_local_app(dir_);
    ASSERT_TRUE(app_);
  }
  db::Db& db() { return *app_->state()->db; }

  // ASSERT_TRUE returns only from this helper, not from the test that called it; the statement is
  // printed to show which one failed.
  void sql(const std::string& text) {
    ASSERT_TRUE(db().with([&](db::Conn& c) { return c.exec(text); }).has_value()) << text;
  }
  // A trace row; NULL where a value is nothing.
  void trace(std::string_view id, std::string_view created, std::string_view user_name = "ada",
             std::string_view message = "m") {
    // An empty user_name or created is written as a bare NULL instead of a quoted text. The agent
    // 'scout' and the duration 12 are the same in each row, and tests below rely on both.
    sql(fmt::format(
        "INSERT INTO user_data_AGENT_TRACES (TRACE_ID, REQUEST_ID, SESSION_ID, MESSAGE_ID, USER_ID, USER_NAME, "
        "AGENT_NAME, ROOT_DURATION_MS, CREATED_AT) VALUES ('{}', 'r', 's-{}', '{}', 'u', {}, 'scout', 12, {})",
        id, id, message, user_name.empty() ? "NULL" : fmt::format("'{}'", user_name),
        created.empty() ? "NULL" : fmt::format("'{}'", created)));
  }
  Reply call(std::string target) { return runtime::block_on(app_->request("GET", std::move(target), "")); }

  // Declared before app_, so it is destroyed after the fixture lets go of the app that was opened
  // in it.
  testing::TempDir dir_;
  std::shared_ptr<App> app_;
};

TEST_F(TracesTest, PagesRunNewestFirstAndPastTheEndAreEmpty) {
  // Rows t00 to t50 are one minute apart, so t50 is the newest dated row. With t-null that makes
  // 52 rows: 50 on page 1, then t00 and t-null on page 2.
  for (int i = 0; i < 51; ++i) trace(fmt::format("t{:02}", i), fmt::format("2024-05-01 09:{:02}:00", i));
  trace("t-null", "");
  Json page = list(db(), {}, 1, 50).value();
  EXPECT_EQ(page["total_count"], 52);
  EXPECT_EQ(page["total_pages"], 2);
  EXPECT_EQ(page["rows"][0]["trace_id"], "t50");
  EXPECT_EQ(page["rows"][0]["created_at"], "2024-05-01T09:50:00");
  // The row was inserted with the integer 12. Comparing the dumped text shows that it comes back
  // as a floating number, which a comparison of JSON values would not tell apart.
  EXPECT_EQ(page["rows"][0]["root_duration_ms"].dump(), "12.0");
  page = list(db(), {}, 2, 50).value();
  ASSERT_EQ(page["rows"].size(), 2u);
  EXPECT_EQ(page["rows"][1]["trace_id"], "t-null");  // a NULL time sorts last
  EXPECT_TRUE(page["rows"][1]["created_at"].is_null());
  // Page 3 is the first one past the end. For the largest page, (page - 1) * 50 does not fit in 64
  // bits, yet the answer must still be an empty page with the true total and the page number as
  // asked.
  for (const std::int64_t far : {std::int64_t{3}, std::numeric_limits<std::int64_t>::max()}) {
    SCOPED_TRACE(far);
    page = list(db(), {}, far, 50).value();
    EXPECT_TRUE(page["rows"].empty());
    EXPECT_EQ(page["total_count"], 52);
    EXPECT_EQ(page["page"], far);
  }
}

TEST_F(TracesTest, FiltersMatchSubstringsAndExcludeOnlyUsers) {
  trace("a", "2024-01-01 00:00:01", "xabcx");
  trace("b", "2024-01-01 00:00:02", "ABC");
  trace("c", "2024-01-01 00:00:03", "zed");
  trace("d", "2024-01-01 00:00:04", "");
  // Keeps the order of the page, so the comparisons below check the newest-first order as well as
  // the matches.
  auto ids = [&](const Filters& f) {
    std::vector<std::string> out;
    const Json page = list(db(), f, 1, 50).value();
    for (const auto& row : page["rows"]) out.push_back(row["trace_id"]);
    return out;
  };
  // "abc" finds both "xabcx" and "ABC", so the match ignores case and may sit anywhere in the
  // name.
  EXPECT_EQ(ids({.user_name = "abc"}), (std::vector<std::string>{"b", "a"}));
  // Row d has a NULL user name and is in neither result: it does not match "abc", and excluding
  // "abc" does not bring it in.
  EXPECT_EQ(ids({.user_name = "abc", .exclude = true}), (std::vector<std::string>{"c"}));
  // exclude does not turn the agent filter around; if it did, no row would be left, since all four
  // have the agent 'scout'.
  EXPECT_EQ(ids({.agent_name = "scout", .exclude = true}).size(), 4u);
  EXPECT_EQ(ids({.session_id = ""}).size(), 4u);  // an empty filter adds nothing
}

TEST_F(TracesTest, OneTraceWithItsSpansAndTheNewestOfAMessage) {
  trace("t1", "2024-01-01 00:00:01", "ada", "m1");
  trace("t2", "2024-01-01 00:00:02", "ada", "m1");
  // Inserted out of order on purpose: the offsets 5, 1.5 and 9 must come back as s1, s2, s3. Only
  // an object survives as attributes; the array of s1 and the broken text of s3 both read as {}.
  sql("INSERT INTO user_data_AGENT_SPANS (SPAN_ID, TRACE_ID, NAME, SPAN_TYPE, START_OFFSET_MS, ATTRIBUTES) VALUES "
      "('s2', 't1', 'b', 'tool', 5, '{\"k\": 1}'), ('s1', 't1', 'a', 'tool', 1.5, '[1]'), "
      "('s3', 't1', 'c', 'tool', 9, 'not json')");
  // The outer value() unwraps the read itself, the inner one the trace, which may be absent
  // without the read having failed.
  const Json got = get(db(), "t1").value().value();
  EXPECT_EQ(got["trace"]["trace_id"], "t1");
  ASSERT_EQ(got["spans"].size(), 3u);
  // The dump fixes the order of the keys and what the insert left unset, such as the status
  // "success". created_at is taken from the answer because the test does not choose it.
  EXPECT_EQ(
      got["spans"][0].dump(),
      R"({"span_id":"s1","trace_id":"t1","parent_span_id":null,"name":"a","span_type":"tool","start_offset_ms":1.5,"duration_ms":null,"status":"success","attributes":{},"created_at":)" +
          got["spans"][0]["created_at"].dump() + "}");
  EXPECT_EQ(got["spans"][1]["attributes"].dump(), R"({"k":1})");
  EXPECT_EQ(got["spans"][2]["attributes"].dump(), "{}");
  EXPECT_FALSE(get(db(), "nope").value().has_value());
  EXPECT_EQ(by_message(db(), "m1").value().value()["trace_id"], "t2");

  // A damaged row fails the whole read.
  sql("UPDATE user_data_AGENT_TRACES SET REQUEST_ID = X'07' WHERE TRACE_ID = 't2'");
  EXPECT_FALSE(list(db(), {}, 1, 50).has_value());
}

TEST_F(TracesTest, RoutesCheckTheirQueryAndAnswerMissingTraces) {
  trace("t1", "2024-01-01 00:00:01");
  // Spells out the defaults: page 1, 50 rows, nothing excluded, and a blank user_id that filters
  // nothing.
  EXPECT_EQ(call("/agent/traces").body, call("/agent/traces?page=1&page_size=50&user_id=&exclude=false").body);
  EXPECT_EQ(json::parse(call("/agent/traces").body).value()["rows"].size(), 1u);
  // These are readable numbers outside the allowed range and give 422, while text that cannot be
  // read as the expected type gives 400 further down.
  for (const std::string bad : {"page=0", "page_size=0", "page_size=201", "page=-4"}) {
    SCOPED_TRACE(bad);
    const Reply reply = call("/agent/traces?" + bad);
    EXPECT_EQ(reply.status, 422);
    EXPECT_EQ(reply.body, R"({"detail":"page must be at least 1, and page_size 1 to 200."})");
  }
  EXPECT_EQ(call("/agent/traces?page=x").status, 400);
  EXPECT_EQ(call("/agent/traces?exclude=yes").status, 400);
  EXPECT_EQ(call("/agent/traces?page=9223372036854775807").status, 200);
  Reply reply = call("/agent/traces/nope");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, R"({"detail":"Trace 'nope' not found"})");
  reply = call("/agent/traces/by_message/m9");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, R"({"detail":"No trace for message_id m9"})");
  // "m" is the message id that trace() uses when a test names none.
  EXPECT_EQ(call("/agent/traces/by_message/m").status, 200);
}

}  // namespace
}  // namespace quorvia::traces
