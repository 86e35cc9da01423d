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
    drain_kick();
  }
  static bool drain_kick() { return runtime::block_on(outbox::kick().wait_for(0ms)); }
};

TEST_F(OrderTest, StoredOrderReadsForeignTextAsEmpty) {
  exec(R"(INSERT INTO config_NAV_ORDER (SCOPE, CONFIG) VALUES ('a', 'not json'), ('b', '[1]'),
                                                               ('c', '{"root":[{"k":"x"}]}'))");
  for (auto [scope, want] : {std::pair{"a", "{}"}, {"b", "{}"}, {"c", R"({"root":[{"k":"x"}]})"}, {"none", "{}"}}) {
    SCOPED_TRACE(scope);
    EXPECT_EQ(json::dump(stored_order(*db_, scope).value()), want);
  }
}

TEST_F(OrderTest, SaveOrderStoresWhatItAnswersAndMarksTheOutbox) {
  auto saved = save_order(*db_, "tasks", parse(R"({"root":[{"id":"t1","k":"i"},{"k":"i","id":"t1"}],"x":5})"));
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(json::dump(*saved), R"({"root":[{"k":"i","id":"t1"}]})");
  EXPECT_EQ(rows("SELECT CONFIG FROM config_NAV_ORDER WHERE SCOPE = 'tasks' AND UPDATED_AT IS NOT NULL"),
            std::vector<std::string>{json::dump(*saved)});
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
        return conn.run("INSERT INTO config_NAV_ORDER (SCOPE, CONFIG) VALUES ('tasks', ?)", *c.stored);
      }));
    }
    place_last(*db_, "tasks", c.id, c.category, c.kind);
    EXPECT_EQ(rows("SELECT CONFIG FROM config_NAV_ORDER WHERE SCOPE = 'tasks'"),
              std::vector<std::string>{std::string(c.want)});
    EXPECT_EQ(rows("SELECT TBL || ' ' || ROW_KEY FROM config_CLOUD_OUTBOX"),
              std::vector<std::string>{"nav_order tasks"});
    EXPECT_TRUE(drain_kick());
  }
}

// Each call reads and writes under one lock, so concurrent task creations all keep their element.
TEST_F(OrderTest, ConcurrentPlaceLastLosesNoElement) {
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) place_last(*db_, "tasks", fmt::format("t{}-{}", t, i), std::nullopt, "i");
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(stored_order(*db_, "tasks").value()["root"].size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(OrderTest, PlaceLastLogsAFailure) {
  exec("DROP TABLE config_NAV_ORDER");
  log::Capture events;
  place_last(*db_, "tasks", "t1", std::nullopt, "i");
  const auto failed = events.named("nav_order_place_last_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::warn);
  EXPECT_EQ(failed[0].field("scope"), "tasks");
  EXPECT_NE(failed[0].field("error").find("config_NAV_ORDER"), std::string::npos);
  EXPECT_FALSE(drain_kick());
}

}  // namespace
}  // namespace quorvia::categories
