#include "backend/recordings/recording.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/test_support.hpp"

namespace quorvia::recording {
namespace {

TEST(Recording, NamesOfRecordingFolders) {
  struct Case {
    std::string_view name;
    bool ours;
  };
  const Case kCases[] = {
      {"20261213-101010", true},
      {"20261213-101010-login-page", true},
      {"20261213-101010-2", true},
      {"20261213101010", false},
      {"20261213-10101", false},
      {"20261213-101010x", false},
      {"notes", false},
      {"2026121a-101010", false},
      {"20261213-101010-Été", true},
      {"20261213-101010-\xff", false},
      {"20261213-101010-a\nb", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_recording_name(c.name), c.ours);
  }
}

TEST(Recording, DeleteAllRemovesOnlyRecordingFolders) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "20261213-101010-a");
  std::ofstream(dir / "20261213-101010-a" / "0001.png") << "png";
  std::filesystem::create_directories(dir / "notes");
  std::ofstream(dir / "20261213-121212") << "a file, not a folder";
  EXPECT_EQ(delete_all(dir.path()), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir / "20261213-101010-a"));
  EXPECT_TRUE(std::filesystem::exists(dir / "notes"));
  EXPECT_TRUE(std::filesystem::exists(dir / "20261213-121212"));
  EXPECT_EQ(delete_all(dir / "missing"), 0u);
}

TEST(Recording, PruneKeepsTheNewestAndNeverTheCurrentFolder) {
  testing::TempDir dir;
  for (int i = 0; i < 5; ++i) std::filesystem::create_directories(dir / ("20261213-10101" + std::to_string(i)));
  std::filesystem::create_directories(dir / "notes");
  // The current folder counts as one of those kept, however old its name.
  EXPECT_EQ(prune(dir.path(), 3, dir / "20261213-101010"), 2u);
  EXPECT_TRUE(std::filesystem::exists(dir / "20261213-101010"));
  EXPECT_FALSE(std::filesystem::exists(dir / "20261213-101011"));
  EXPECT_FALSE(std::filesystem::exists(dir / "20261213-101012"));
  EXPECT_TRUE(std::filesystem::exists(dir / "20261213-101014"));
  EXPECT_EQ(prune(dir.path(), 1, std::nullopt), 2u);
  EXPECT_TRUE(std::filesystem::exists(dir / "20261213-101014"));
  EXPECT_TRUE(std::filesystem::exists(dir / "notes"));
  EXPECT_EQ(prune(dir / "missing", 0, std::nullopt), 0u);
}

TEST(Recording, DeleteAllRefusesAnEmptyOrRelativeFolder) {
  EXPECT_FALSE(delete_all("").has_value());
  EXPECT_FALSE(delete_all("recordings").has_value());
}

}  // namespace
}  // namespace quorvia::recording
