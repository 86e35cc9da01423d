#include "backend/core/paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "tests/support/test_support.hpp"

namespace quorvia {
namespace {

namespace fs = std::filesystem;
using testing::FakeEnv;

TEST(Paths, DefaultsUnderHomeAndApplicationSupport) {
  FakeEnv env{{{"HOME", "/home/pat"}}};
  EXPECT_EQ(paths::home_with(env), fs::path("/home/pat"));
#ifdef __APPLE__
  EXPECT_EQ(paths::data_dir_with(env), fs::path("/home/pat/Library/Application Support/Quorvia/Quorvia"));
#else
  EXPECT_EQ(paths::data_dir_with(env), fs::path("/home/pat/.config/Quorvia/Quorvia"));
  env.vars["XDG_CONFIG_HOME"] = "/xdg";
  EXPECT_EQ(paths::data_dir_with(env), fs::path("/xdg/Quorvia/Quorvia"));
  env.vars["XDG_CONFIG_HOME"] = "relative/config";  // not absolute: ignored
  EXPECT_EQ(paths::data_dir_with(env), fs::path("/home/pat/.config/Quorvia/Quorvia"));
#endif
  EXPECT_EQ(paths::skills_dir_with(env), fs::path("/home/pat/Quorvia/skills"));
  EXPECT_EQ(paths::recordings_dir_with(env), fs::path("/home/pat/Quorvia/recordings"));
  EXPECT_EQ(paths::probe_home_with(env), fs::path("/home/pat/.quorvia-browser-probe"));
}

TEST(Paths, DataFolderNameFollowsCloudEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::string_view last;
  };
  const Case kCases[] = {
      {" Local ", "QuorviaLocal"}, {"DEV", "QuorviaDev"},     {"prod", "Quorvia"},
      {"staging", "Quorvia"},      {std::nullopt, "Quorvia"}, {"dev\xFF", "Quorvia"},  // not UTF-8: unset
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    FakeEnv env{{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/cfg"}}};
    if (c.value) env.vars["QUORVIA_CLOUD_ENV"] = *c.value;
    EXPECT_EQ(paths::data_dir_with(env).filename(), c.last);
    EXPECT_EQ(paths::data_dir_with(env).parent_path().filename(), "Quorvia");
  }
}

TEST(Paths, VariablesWinExactlyAsGiven) {
  FakeEnv env{{{"HOME", "/h"},
               {"QUORVIA_DATA_DIR", " ~/data "},
               {"QUORVIA_CLOUD_ENV", "local"},
               {"QUORVIA_SKILLS_DIR", ""},
               {"QUORVIA_RECORDINGS_DIR", "rec"},
               {"QUORVIA_BROWSER_PROBE_HOME", "/probe"}}};
  EXPECT_EQ(paths::data_dir_with(env), fs::path(" ~/data "));
  EXPECT_EQ(paths::skills_dir_with(env), fs::path());
  EXPECT_EQ(paths::recordings_dir_with(env), fs::path("rec"));
  EXPECT_EQ(paths::probe_home_with(env), fs::path("/probe"));
}

TEST(Paths, WithoutHomeEverythingGoesUnderTheTemporaryFolder) {
  const fs::path tmp = fs::temp_directory_path();
  for (const FakeEnv& env : {FakeEnv{}, FakeEnv{{{"HOME", ""}}}}) {
    EXPECT_EQ(paths::home_with(env), tmp);
    EXPECT_EQ(paths::data_dir_with(env), tmp / "Quorvia" / "Quorvia");
    EXPECT_EQ(paths::skills_dir_with(env), tmp / "Quorvia" / "skills");
    EXPECT_EQ(paths::probe_home_with(env), tmp / ".quorvia-browser-probe");
  }
}

TEST(Paths, ProcessEnvKeepsRawBytesAndAlwaysHasAHome) {
  ::setenv("QUORVIA_TEST_PATHS_VAR", "caf\xE9", 1);
  EXPECT_EQ(paths::process_env("QUORVIA_TEST_PATHS_VAR"), "caf\xE9");
  ::unsetenv("QUORVIA_TEST_PATHS_VAR");
  EXPECT_FALSE(paths::process_env("QUORVIA_TEST_PATHS_VAR").has_value());

  if (::getpwuid(::getuid()) == nullptr) GTEST_SKIP() << "this user has no entry in the user database";
  const char* saved = std::getenv("HOME");
  const std::string before = saved ? saved : "";
  ::unsetenv("HOME");
  const auto home = paths::process_env("HOME");  // from the user database
  if (!before.empty()) ::setenv("HOME", before.c_str(), 1);
  ASSERT_TRUE(home.has_value());
  EXPECT_FALSE(home->empty());
}

}  // namespace
}  // namespace quorvia
