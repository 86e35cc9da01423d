/*
 * Walks the data folder in the source tree and checks that a lookup by relative path returns the
 * same bytes as the file on disk, skipping names that start with a dot.
 */
#include "backend/common/data.hpp"

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace quorvia::data {
namespace {

TEST(Data, EveryFileUnderTheDataFolderIsBuiltInByteForByte) {
  const auto root = testing::source_dir() / "backend/data";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".")) continue;
    const auto name = std::filesystem::relative(entry.path(), root).generic_string();
    SCOPED_TRACE(name);
    auto bytes = find(name);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, testing::read_file(entry.path()));
  }
  EXPECT_EQ(find("no/such/file"), std::nullopt);
  // `get` cannot tell a missing name from an empty file.
  EXPECT_EQ(get("no/such/file"), "");
}

}  // namespace
}  // namespace quorvia::data
