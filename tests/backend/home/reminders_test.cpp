/*
 * Follows reminders through the database from creation to delivery or cancellation. A reminder
 * waits while its delivered_at is null, and `due`, `upcoming` and `pending_count` see only waiting
 * ones. Times are stored as UTC texts, and the listings order by those texts, so their exact
 * format matters. Changes to a row also mark it in the outbox, which the tests read through
 * `waiting`.
 */
#include "backend/home/reminders.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/common/json.hpp"
#include "backend/store/outbox.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::reminders {
namespace {

using namespace std::chrono_literals;

Instant at(std::string_view text) { return task_schedule::parse_instant(Json(text), "UTC").value(); }

class ReminderStore : public testing::DbFixture {
 protected:
  static std::vector<std::string> ids(const Json& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r["id"]);
    return out;
  }
};

TEST_F(ReminderStore, CreateStoresInstantTextsAndMarksTheRow) {
  const Json made = create(*db_, "Call Ada", at("2030-05-01T10:00:00.250Z")).value();
  const std::string id = made["id"];
  EXPECT_EQ(id.size(), 32U);
  EXPECT_EQ(made["text"], "Call Ada");
  // The fraction is written with six digits and the zone as +00:00, so .250Z becomes
  // .250000+00:00.
  EXPECT_EQ(made["due_at"], "2030-05-01T10:00:00.250000+00:00");
  EXPECT_TRUE(made["created_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_TRUE(made["delivered_at"].is_null());
  EXPECT_EQ(waiting(), (std::vector<std::pair<std::string, std::string>>{{"reminders", id}}));
  // The answer of `create` must equal a fresh read of the row, member order included.
  EXPECT_EQ(json::dump(get(*db_, id).value().value()), json::dump(made));
  EXPECT_EQ(pending_count(*db_).value(), 1);
}

TEST_F(ReminderStore, DueListOrdersByInstantTextFractionsIncluded) {
  // "+" sorts before ".", so a whole second comes before the same second with a fraction.
  exec(R"(INSERT INTO config_REMINDERS (ID, TEXT, DUE_AT, CREATED_AT, DELIVERED_AT) VALUES
      ('frac', 't', '2030-01-01T10:00:00.500000+00:00', '2029-01-01T00:00:00+00:00', NULL),
      ('late', 't', '2030-01-01T10:00:00+00:00', '2029-01-02T00:00:00+00:00', NULL),
      ('early', 't', '2030-01-01T10:00:00+00:00', '2029-01-01T00:00:00+00:00', NULL),
      ('nocreated', 't', '2030-01-01T10:00:00+00:00', NULL, NULL),
      ('before', 't', '2030-01-01T09:59:59.999999+00:00', '2029-01-03T00:00:00+00:00', NULL),
      ('done', 't', '2030-01-01T09:00:00+00:00', NULL, '2030-01-01T09:00:01+00:00'),
      ('future', 't', '2030-01-01T10:00:00.500001+00:00', NULL, NULL))");
  struct Case {
    std::string_view now;
    std::vector<std::string> want;
  };
  // A reminder is due from its exact instant on: "frac" appears at .5 while "future", one
  // microsecond later, does not. At 09:59:59 even "before" is still ahead, by its fraction. Among
  // equal due times the one without a creation time comes first, then the older one.
  const Case kCases[] = {
      {"2030-01-01T09:59:59Z", {}},
      {"2030-01-01T10:00:00Z", {"before", "nocreated", "early", "late"}},
      {"2030-01-01T10:00:00.5Z", {"before", "nocreated", "early", "late", "frac"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(ids(due(*db_, at(c.now)).value()), c.want);
  }
  // No time limit applies here, so "future" is listed too; only the delivered "done" is left out.
  EXPECT_EQ(ids(upcoming(*db_).value()),
            (std::vector<std::string>{"before", "nocreated", "early", "late", "frac", "future"}));
  EXPECT_EQ(pending_count(*db_).value(), 6);
}

TEST_F(ReminderStore, OnlyAWaitingReminderIsDeliveredOrCancelled) {
  const std::string first = create(*db_, "a", at("2030-01-01T00:00:00Z")).value()["id"];
  const std::string second = create(*db_, "b", at("2030-01-01T00:00:00Z")).value()["id"];
  // Removes the marks made by `create`, so the marks checked at the end come from the delivery and
  // the cancellation.
  ASSERT_TRUE(db_->with([](db::Conn& conn) { return conn.exec("DELETE FROM config_CLOUD_OUTBOX"); }));

  EXPECT_TRUE(mark_delivered(*db_, first).value());
  const Json delivered = get(*db_, first).value().value();
  EXPECT_TRUE(delivered["delivered_at"].is_string());
  EXPECT_FALSE(mark_delivered(*db_, first).value());
  EXPECT_EQ(get(*db_, first).value().value()["delivered_at"], delivered["delivered_at"]);  // set once
  EXPECT_FALSE(cancel(*db_, first).value());
  EXPECT_TRUE(get(*db_, first).value().has_value());  // delivered rows stay

  EXPECT_TRUE(cancel(*db_, second).value());
  EXPECT_FALSE(cancel(*db_, second).value());
  // An id that does not exist is answered with false and not with an error, and it leaves no mark
  // in the outbox.
  EXPECT_FALSE(mark_delivered(*db_, "unknown").value());
  EXPECT_EQ(waiting(), (std::vector<std::pair<std::string, std::string>>{{"reminders", first}, {"reminders", second}}));
  EXPECT_EQ(pending_count(*db_).value(), 0);
}

TEST_F(ReminderStore, ListingsTakeOnlyTheirOwnParameterAndFailOnUnreadableRows) {
  // `due_by` needs a time and `upcoming` must not get one; a wrong pairing is an error and not an
  // empty list.
  EXPECT_FALSE(reminders::rows(*db_, Listing::due_by, std::nullopt));
  EXPECT_FALSE(reminders::rows(*db_, Listing::upcoming, "2030-01-01T00:00:00+00:00"));
  EXPECT_EQ(json::dump(reminders::rows(*db_, Listing::upcoming, std::nullopt).value()), "[]");

  exec("INSERT INTO config_REMINDERS (ID, TEXT, DUE_AT) VALUES ('ok', 'a', '2030-01-01T00:00:00+00:00')");
  // X'41' is a blob, so DUE_AT cannot be read as text. One such row fails the whole listing, while
  // a read of the other row by its id still works.
  exec("INSERT INTO config_REMINDERS (ID, TEXT, DUE_AT) VALUES ('bad', 'a', X'41')");
  EXPECT_FALSE(upcoming(*db_));
  EXPECT_TRUE(get(*db_, "ok").value().has_value());
  EXPECT_FALSE(get(*db_, "bad"));
}

}  // namespace
}  // namespace quorvia::reminders
