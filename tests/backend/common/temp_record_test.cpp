#include "backend/common/temp_record.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/common/files.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A temporary file a forked writer made and was killed before it put it in place; its name.
std::string killed_stage(int dir, const std::string& leaf) {
  std::string name;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return name;
  const bool killed = testing::killed_in_child([&] {
    auto staged = files::stage(dir, leaf, "cut short", {.prefix = std::string(files::kTempPrefix), .recorded = true});
    if (staged) (void)write_all(pipe_fds[1], staged->name);
    ::raise(SIGKILL);  // before it is put in place
  });
  ::close(pipe_fds[1]);
  char buffer[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    name.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  EXPECT_TRUE(killed);
  return name;
}

// A clean-up removes the temporary files of this program's writers that were killed, and nothing else: not
// a file of the same look that the record does not name, not one a writer still holds, not another file
// put at a killed writer's name since. The entries of what is gone leave the record with it.
TEST(TempRecord, RemovesOnlyWhatKilledWritersOfThisProgramLeft) {
  testing::TempDir dir;
  temp_record::keep_in(dir / "record");
  const fs::path folder = dir / "folder";
  fs::create_directories(folder);
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

  const std::string left = killed_stage(fd.get(), "a.md");
  const std::string replaced = killed_stage(fd.get(), "b.md");
  ASSERT_TRUE(files::is_temp_name(left) && files::is_temp_name(replaced));
  std::ofstream(dir / "another") << "another program's";
  fs::rename(dir / "another", folder / replaced);
  std::ofstream(folder / ".quorvia-part-0123456789abcdef") << "the person's";
  auto going_on =
      files::stage(fd.get(), "c.md", "being written", {.prefix = std::string(files::kTempPrefix), .recorded = true});
  ASSERT_TRUE(going_on.has_value());
  ASSERT_EQ(names_in(dir / "record").size(), 3u);

  EXPECT_EQ(temp_record::remove_leftovers_in(fd.get()), 1u);
  std::vector<std::string> want = {".quorvia-part-0123456789abcdef", replaced, going_on->name};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names_in(folder), want);
  EXPECT_EQ(names_in(dir / "record").size(), 1u) << "only the entry of the write going on stays";

  // Found the same by the folder's path, from a folder above it.
  const std::string again = killed_stage(fd.get(), "a.md");
  EXPECT_EQ(temp_record::remove_leftovers_below(dir.path()), 1u);
  EXPECT_FALSE(fs::exists(folder / again));
  EXPECT_TRUE(fs::exists(folder / going_on->name));
  temp_record::keep_in({});
}

}  // namespace
}  // namespace quorvia
