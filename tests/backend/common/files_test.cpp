#include "backend/common/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace quorvia::files {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The new file takes the mode asked for, else the replaced file's, and nothing but it is left beside.
TEST(FilesReplace, KeepsOrSetsTheModeAndLeavesOnlyTheFile) {
  testing::TempDir dir;
  const fs::path script = dir / "run.sh";
  testing::write_file(script, "old");
  ::chmod(script.c_str(), 0750);
  ASSERT_TRUE(replace(script, "new").has_value());
  EXPECT_EQ(testing::read_file(script), "new");
  EXPECT_EQ(testing::mode_of(script), 0750u);

  ASSERT_TRUE(replace(script, "newer", {.mode = 0600}).has_value());
  EXPECT_EQ(testing::mode_of(script), 0600u);

  // A file an earlier attempt left under the fixed temporary name does not get in the way.
  testing::write_file(dir / "run.sh.tmp", "junk");
  ASSERT_TRUE(replace(script, "newest", {.temp_name = "run.sh.tmp"}).has_value());
  EXPECT_EQ(testing::read_file(script), "newest");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"run.sh"});
}

// A write that fails part-way (here the file size limit, as a full disk would) leaves the old file whole
// and removes what it wrote.
TEST(FilesReplace, AFailedWriteLeavesTheOldFile) {
  testing::TempDir dir;
  const fs::path file = dir / "SKILL.md";
  testing::write_file(file, "old text");
  const auto written = [&] {
    testing::FileSizeCap cap(4096);
    return replace(file, std::string(10000, 'x'));
  }();

  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().doing, "writing");
  EXPECT_EQ(written.error().error, std::errc::file_too_large);
  EXPECT_EQ(testing::read_file(file), "old text");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"SKILL.md"});
}

// Only a regular file within the bound is read; a pipe or a device answers at once, and a file is not read
// past the bound however it grows.
TEST(FilesRead, OnlyARegularFileWithinTheBound) {
  testing::TempDir dir;
  testing::write_file(dir / "small", "12345");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::uint64_t max;
    std::optional<ReadErrorCode> fault;  // none: read
  };
  const std::vector<Case> cases = {
      {dir / "small", 5, std::nullopt},
      {dir / "small", 4, ReadErrorCode::too_large},
      {dir / "pipe", 100, ReadErrorCode::not_regular},
      {"/dev/zero", 100, ReadErrorCode::not_regular},
      {dir.path(), 100, ReadErrorCode::not_regular},
      {dir / "missing", 100, ReadErrorCode::io},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string() + " " + std::to_string(c.max));
    auto fd = open_for_read(AT_FDCWD, c.path.c_str());
    auto bytes = fd ? read_regular(fd->get(), c.max)
                    : std::expected<std::string, ReadError>(std::unexpect, ReadError{ReadErrorCode::io, fd.error()});
    if (!c.fault) {
      ASSERT_TRUE(bytes.has_value());
      EXPECT_EQ(*bytes, "12345");
    } else {
      ASSERT_FALSE(bytes.has_value());
      EXPECT_EQ(bytes.error().code, *c.fault);
    }
  }
  // A device read as a stream stops at the bound.
  auto zeros = open_for_read(AT_FDCWD, "/dev/zero");
  ASSERT_TRUE(zeros.has_value());
  EXPECT_EQ(read_all(zeros->get(), 1 << 20).error().code, ReadErrorCode::too_large);
}

}  // namespace
}  // namespace quorvia::files
