#include "backend/common/log.hpp"

#include <gtest/gtest.h>

namespace quorvia::log {
namespace {

TEST(Log, LinesCarryLevelModuleEventAndFields) {
  EXPECT_EQ(render(Level::info, "quorvia::db", "db_migration_applied", {{"version", 3}}),
            " INFO quorvia::db: db_migration_applied version=3");
  EXPECT_EQ(render(Level::error, "m", "e", {{"ok", true}, {"ms", 1.5}, {"n", std::uint64_t{7}}}),
            "ERROR m: e ok=true ms=1.5 n=7");
  // Texts with blanks, quotes, equals signs or control characters are quoted and escaped, so a value can
  // never forge a field or a line of its own.
  EXPECT_EQ(render(Level::warn, "m", "e", {{"path", "/a b/\"c\"\nx=1"}, {"empty", ""}}),
            " WARN m: e path=\"/a b/\\\"c\\\"\\nx=1\" empty=\"\"");
}

TEST(Log, CaptureSeesEveryLevelWhileAlive) {
  event(Level::info, "m", "before_capture");
  Capture capture;
  event(Level::trace, "m", "quiet_one", {{"id", "abc"}});
  event(Level::warn, "m", "loud_one");
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "quiet_one");
  EXPECT_EQ(events[0].field("id"), "abc");
  EXPECT_EQ(events[0].field("missing"), "");
  EXPECT_EQ(capture.named("loud_one").size(), 1u);
}

TEST(Log, FilterGivesADefaultAndLevelsPerModule) {
  struct Case {
    std::string_view module;
    Level level;
    bool written;
  };
  ASSERT_TRUE(set_filter("warn, quorvia_desktop::shell=debug,quorvia_desktop::shell::dialogs=error"));
  constexpr Case kCases[] = {
      {"quorvia::db", Level::info, false},
      {"quorvia::db", Level::warn, true},
      {"quorvia_desktop::shell", Level::debug, true},
      {"quorvia_desktop::shell::bridge", Level::debug, true},  // a module under the named one
      {"quorvia_desktop::shellx", Level::debug, false},        // only a common prefix
      {"quorvia_desktop", Level::info, false},
      {"quorvia_desktop::shell::dialogs", Level::warn, false},  // the longest match decides
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.module);
    EXPECT_EQ(enabled(c.level, c.module), c.written);
  }
  // Anything that does not parse is the default filter, "info".
  for (std::string_view bad : {"", "loud", "quorvia=loud", "=debug", "debug,shell="}) {
    SCOPED_TRACE(bad);
    set_filter("error");
    EXPECT_FALSE(set_filter(bad));
    EXPECT_TRUE(enabled(Level::info, "quorvia_desktop"));
    EXPECT_FALSE(enabled(Level::debug, "quorvia_desktop"));
  }
  EXPECT_TRUE(set_filter("info"));
}

}  // namespace
}  // namespace quorvia::log
