/*
 * Checks how the navigation order is cleaned, stored and extended, against a real test database.
 * An order is an object of named lists whose elements have a kind `k`, an `id` and an optional
 * mark `t`. `normalize` reduces any JSON to that shape and `save_order` stores the reduced form.
 * `place_last` only queues a row in config_NAV_ORDER_PLACED; the next `stored_order` folds the
 * queued rows into the document, writes it back and empties the queue. Tests that look at the
 * tables therefore depend on whether a read has come before. Writes also mark the outbox and raise
 * its kick.
 */
#include "backend/home/categories.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/store/outbox.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::categories {
namespace {

using namespace std::chrono_literals;

Json parse(std::string_view text) { return json::parse(text).value(); }

TEST(Normalize, KeepsOnlyWellFormedElements) {
  struct Case {
    std::string_view in, want;
  };
  // A repeat of the same kind and id within one list is dropped and the first one stays, so the
  // later `t` is lost; another kind, or another list, may hold the same id. Lists left without a
  // valid element vanish. Keys come out in the order k, id, t. A `t` becomes 1 unless it is false,
  // null, zero or an empty string, so an empty array still counts as set.
  const Case kCases[] = {
      {"[1]", "{}"},
      {R"("root")", "{}"},
      {"null", "{}"},
      {R"({"root":[{"k":"i","id":"a"},{"k":"i","id":"a","t":1},{"k":"c","id":"a"}],"c1":[{"k":"i","id":"a"}]})",
       R"({"root":[{"k":"i","id":"a"},{"k":"c","id":"a"}],"c1":[{"k":"i","id":"a"}]})"},
      {R"({"root":[{"k":"x","id":"a"},{"k":"ii","id":"b"},{"k":"i","id":""},{"k":"i","id":5},{"k":"i"},3],)"
       R"("c1":[{"k":"c","id":"z"}],"other":"x","empty":[]})",
       R"({"c1":[{"k":"c","id":"z"}]})"},
      {R"({"root":[{"id":"a","x":1,"t":true,"k":"i"},{"k":"i","id":"b","t":2},{"k":"i","id":"c","t":"y"},)"
       R"({"k":"i","id":"d","t":[]},{"k":"i","id":"e","t":false},{"k":"i","id":"f","t":0},)"
       R"({"k":"i","id":"g","t":""},{"k":"i","id":"h","t":null},{"k":"i","id":"j","t":0.0}]})",
       R"({"root":[{"k":"i","id":"a","t":1},{"k":"i","id":"b","t":1},{"k":"i","id":"c","t":1},)"
       R"({"k":"i","id":"d","t":1},{"k":"i","id":"e"},{"k":"i","id":"f"},{"k":"i","id":"g"},{"k":"i","id":"h"},)"
       R"({"k":"i","id":"j"}]})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(json::dump(normalize(parse(c.in))), c.want);
  }
}

class OrderTest : public testing::DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    // Takes a kick that is already pending, so that later checks see only what the test itself
    // caused.
    drain_kick();
  }
  // Tells whether a kick was pending, without waiting for one, and uses it up.
  static bool drain_kick() { return runtime::block_on(outbox::kick().wait_for(0ms)); }
};

TEST_F(OrderTest, StoredOrderReadsForeignTextAsEmpty) {
  exec(R"(INSERT INTO config_NAV_ORDER (SCOPE, CONFIG) VALUES ('a', 'not json'), ('b', '[1]'),
                                                               ('c', '{"root":[{"k":"x"}]}'))");
  // Only the outer shape is checked on a plain read: scope c keeps an element of unknown kind with
  // no id, which `normalize` would remove. Text that is not JSON, a list and a missing row all
  // read as an empty object.
  for (auto [scope, want] : {std::pair{"a", "{}"}, {"b", "{}"}, {"c", R"({"root":[{"k":"x"}]})"}, {"none", "{}"}}) {
    SCOPED_TRACE(scope);
    EXPECT_EQ(json::dump(stored_order(*db_, scope).value()), want);
  }
}

TEST_F(OrderTest, SaveOrderStoresWhatItAnswersAndMarksTheOutbox) {
  place_last(*db_, "tasks", "t9", std::nullopt, "i");  // replaced by the whole document saved after it
  ASSERT_TRUE(drain_kick());
  // The repeated t1 and the member x, which is not a list, are dropped before storing, and the
  // answer is the stored form and not the input.
  auto saved = save_order(*db_, "tasks", parse(R"({"root":[{"id":"t1","k":"i"},{"k":"i","id":"t1"}],"x":5})"));
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(json::dump(*saved), R"({"root":[{"k":"i","id":"t1"}]})");
  EXPECT_EQ(rows("SELECT CONFIG FROM config_NAV_ORDER WHERE SCOPE = 'tasks' AND UPDATED_AT IS NOT NULL"),
            std::vector<std::string>{json::dump(*saved)});
  // If the earlier placement of t9 were still queued, this read would fold it in and the two would
  // differ.
  EXPECT_EQ(stored_order(*db_, "tasks").value(), *saved);
  EXPECT_EQ(rows("SELECT TBL || ' ' || ROW_KEY FROM config_CLOUD_OUTBOX"), std::vector<std::string>{"nav_order tasks"});
  EXPECT_TRUE(drain_kick());
}

TEST_F(OrderTest, PlaceLastMovesTheElementToTheEndOfItsList) {
  struct Case {
    std::optional<std::string_view> stored;
    std::string_view id;
    std::optional<std::string_view> category;
    std::string_view kind, want;
  };
  // The element leaves every list that holds the same kind and id, then joins the end of its
  // target with `t` set. No category and an empty one both mean root. In the second case c1 loses
  // its only element and disappears; in the third the element of kind c stays although its id is
  // also t1, and c9 is created. An empty id or an unknown kind places nothing, but the stored
  // document is still normalized.
  const Case kCases[] = {
      {std::nullopt, "t1", std::nullopt, "i", R"({"root":[{"k":"i","id":"t1","t":1}]})"},
      {R"({"root":[{"k":"i","id":"t1"},{"k":"i","id":"t2"}],"c1":[{"k":"i","id":"t1"}],"c2":[{"k":"c","id":"x"}]})",
       "t1", "", "i", R"({"root":[{"k":"i","id":"t2"},{"k":"i","id":"t1","t":1}],"c2":[{"k":"c","id":"x"}]})"},
      {R"({"root":[{"k":"i","id":"t1"},{"k":"c","id":"t1"}]})", "t1", "c9", "i",
       R"({"root":[{"k":"c","id":"t1"}],"c9":[{"k":"i","id":"t1","t":1}]})"},
      {R"({"root":[{"k":"i","id":"a","x":1}],"bad":7})", "", std::nullopt, "i", R"({"root":[{"k":"i","id":"a"}]})"},
      {R"({"root":[{"k":"i","id":"a"}]})", "b", std::nullopt, "x", R"({"root":[{"k":"i","id":"a"}]})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    exec("DELETE FROM config_NAV_ORDER; DELETE FROM config_CLOUD_OUTBOX;");
    if (c.stored) {
      ASSERT_TRUE(db_->with([&](db::Conn& conn) {
        // UPDATED_AT is left null here, so the check for a non-null value below proves that the
        // row was written again.
        return conn.run("INSERT INTO config_NAV_ORDER (SCOPE, CONFIG) VALUES ('tasks', ?)", *c.stored);
      }));
    }
    place_last(*db_, "tasks", c.id, c.category, c.kind);
    // This read does the folding, so it has to come before the checks on the stored row and the
    // emptied queue.
    EXPECT_EQ(json::dump(stored_order(*db_, "tasks").value()), c.want);
    EXPECT_EQ(rows("SELECT CONFIG FROM config_NAV_ORDER WHERE SCOPE = 'tasks' AND UPDATED_AT IS NOT NULL"),
              std::vector<std::string>{std::string(c.want)});
    EXPECT_EQ(rows("SELECT COUNT(*) FROM config_NAV_ORDER_PLACED"), std::vector<std::string>{"0"});
    EXPECT_EQ(rows("SELECT TBL || ' ' || ROW_KEY FROM config_CLOUD_OUTBOX"),
              std::vector<std::string>{"nav_order tasks"});
    EXPECT_TRUE(drain_kick());
  }
}

// Placements wait as rows until the document is read; folding many at once leaves what folding each at
// once leaves, lists emptied, dropped and opened again at the end included.
TEST_F(OrderTest, PlacementsFoldedTogetherMatchOneAtATime) {
  constexpr std::string_view kStored =
      R"({"root":[{"k":"i","id":"a"},{"k":"c","id":"c1"},{"k":"i","id":"b","t":1}],"c1":[{"k":"i","id":"x"}],)"
      R"("c2":[{"k":"i","id":"a"},{"k":"i","id":"y"}],"junk":5})";
  struct Step {
    std::string_view id;
    std::optional<std::string_view> category;
    std::string_view kind;
  };
  // Step 1 takes item a out of root and c2. Step 2 empties c1, which is dropped, and step 3 opens
  // it again behind c2. Step 4 empties c2, and step 8 opens it again behind c1. Steps 5 and 6
  // place nothing, having an empty id and an unknown kind. Step 7 adds a as kind c beside item a,
  // and step 9 moves x behind y.
  const Step kSteps[] = {{"a", std::nullopt, "i"}, {"x", "", "i"},          {"x", "c1", "i"},
                         {"y", "c1", "i"},         {"", std::nullopt, "i"}, {"b", "c3", "x"},
                         {"a", std::nullopt, "c"}, {"b", "c2", "i"},        {"x", "c1", "i"}};
  const std::string want =
      R"({"root":[{"k":"c","id":"c1"},{"k":"i","id":"a","t":1},{"k":"c","id":"a","t":1}],)"
      R"("c1":[{"k":"i","id":"y","t":1},{"k":"i","id":"x","t":1}],"c2":[{"k":"i","id":"b","t":1}]})";
  const auto restart = [&] {
    exec("DELETE FROM config_NAV_ORDER; DELETE FROM config_NAV_ORDER_PLACED;");
    ASSERT_TRUE(db_->with([&](db::Conn& conn) {
      return conn.run("INSERT INTO config_NAV_ORDER (SCOPE, CONFIG) VALUES ('tasks', ?)", kStored);
    }));
  };

  restart();
  for (const auto& step : kSteps) {
    place_last(*db_, "tasks", step.id, step.category, step.kind);
    // Reading after every step folds that placement before the next is queued.
    ASSERT_TRUE(stored_order(*db_, "tasks"));
  }
  EXPECT_EQ(rows("SELECT CONFIG FROM config_NAV_ORDER"), std::vector<std::string>{want});

  restart();
  for (const auto& step : kSteps) place_last(*db_, "tasks", step.id, step.category, step.kind);
  // Nothing has read the order yet, so the document is still the original text.
  EXPECT_EQ(rows("SELECT CONFIG FROM config_NAV_ORDER"), std::vector<std::string>{std::string(kStored)});
  // Makes the times run backwards while SEQ rises, as long as SEQ does not cross a multiple of 50:
  // SEQ 1 gets second 49 and SEQ 9 gets second 41. UPDATED_AT can then match only if it comes from
  // the last placement by SEQ and not from the latest time.
  exec("UPDATE config_NAV_ORDER_PLACED SET PLACED_AT = printf('2030-01-01 00:00:%02d', 50 - SEQ % 50)");
  // Has to be read before the fold, which deletes these rows.
  const auto last_placed = rows("SELECT PLACED_AT FROM config_NAV_ORDER_PLACED ORDER BY SEQ DESC LIMIT 1");
  EXPECT_EQ(json::dump(stored_order(*db_, "tasks").value()), want);
  EXPECT_EQ(rows("SELECT CONFIG FROM config_NAV_ORDER"), std::vector<std::string>{want});
  EXPECT_EQ(rows("SELECT UPDATED_AT FROM config_NAV_ORDER"), last_placed);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM config_NAV_ORDER_PLACED"), std::vector<std::string>{"0"});
}

// Concurrent task creations all keep their element.
TEST_F(OrderTest, ConcurrentPlaceLastLosesNoElement) {
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      // Every id is distinct, so no placement replaces another and all 8 * 10 = 80 must be in
      // root.
      for (int i = 0; i < kEach; ++i) place_last(*db_, "tasks", fmt::format("t{}-{}", t, i), std::nullopt, "i");
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(stored_order(*db_, "tasks").value()["root"].size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(OrderTest, PlaceLastLogsAFailure) {
  // Without its queue table the placement cannot be stored. The log is where the test looks for
  // the failure, so the capture has to be in place before the call.
  exec("DROP TABLE config_NAV_ORDER_PLACED");
  log::Capture events;
  place_last(*db_, "tasks", "t1", std::nullopt, "i");
  const auto failed = events.named("nav_order_place_last_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::warn);
  EXPECT_EQ(failed[0].field("scope"), "tasks");
  EXPECT_NE(failed[0].field("error").find("config_NAV_ORDER"), std::string::npos);
  // A placement that was not stored must not wake the outbox.
  EXPECT_FALSE(drain_kick());
}

}  // namespace
}  // namespace quorvia::categories
