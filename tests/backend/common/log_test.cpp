#include "backend/common/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include "tests/support/scoped_env.hpp"
#include "tests/support/test_support.hpp"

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

// A line's time is the UTC time with its "Z", also where the computer's clock is set to another zone.
TEST(Log, LineTimesAreUtcInAnyZone) {
  testing::ScopedEnv zone("TZ", "Europe/Paris");
  ::tzset();
  testing::TempDir dir;
  ASSERT_TRUE(to_new_file(dir / "quorvia.log"));
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  event(Level::warn, "m", "clock_read");
  const auto after = std::chrono::system_clock::now();
  std::ifstream in(dir / "quorvia.log");
  std::string first;
  ASSERT_TRUE(std::getline(in, first));
  std::tm written{};
  int micros = 0;
  char zone_mark = 0;
  ASSERT_EQ(std::sscanf(first.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6d%c", &written.tm_year, &written.tm_mon,
                        &written.tm_mday, &written.tm_hour, &written.tm_min, &written.tm_sec, &micros, &zone_mark),
            8)
      << first;
  EXPECT_EQ(zone_mark, 'Z') << first;
  written.tm_year -= 1900;
  written.tm_mon -= 1;
  const auto at = std::chrono::system_clock::from_time_t(::timegm(&written));
  EXPECT_LE(before, at) << first;
  EXPECT_LE(at, after) << first;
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
