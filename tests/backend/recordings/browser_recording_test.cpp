#include "backend/recordings/browser_recording.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "backend/common/base64.hpp"
#include "backend/common/json.hpp"
#include "backend/common/local_time.hpp"
#include "backend/common/runtime.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::recording {
namespace {

using namespace std::chrono;

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Hands the recording each frame (image, mime) and then each step, one after the other.
void feed(Recording& recording, const std::vector<std::pair<Json, Json>>& frames, const std::vector<Json>& steps) {
  runtime::block_on([](Recording& r, const auto& frames, const auto& steps) -> asio::awaitable<void> {
    for (const auto& [image, mime] : frames) co_await r.add(mime, image);
    for (const auto& step : steps) co_await r.add_step(step);
  }(recording, frames, steps));
}

TEST(BrowserRecording, FolderNamesCarryTheLocalTimeAndTheTitlesSlug) {
  const local_seconds at = local_days(year(2026) / December / 14) + hours(9) + minutes(5) + seconds(7);
  struct Case {
    std::string title, name;
  };
  const Case kCases[] = {
      {"", "20261214-090507"},
      {"Book a flight: Paris → Rome", "20261214-090507-Book-a-flight-Paris-Rome"},
      {"__ --Été 2__", "20261214-090507-Été-2"},
      {"!!!", "20261214-090507"},
      {"snake_case-name", "20261214-090507-snake_case-name"},
      // Cut at 60 characters (not bytes), then trimmed again.
      {std::string(59, 'a') + "-b", "20261214-090507-" + std::string(59, 'a')},
      {"日本語のタイトル", "20261214-090507-日本語のタイトル"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(folder_name(at, c.title), c.name);
  }
}

TEST(BrowserRecording, NoRootRecordsNothing) {
  EXPECT_EQ(start(std::nullopt, "x"), nullptr);
  EXPECT_EQ(finish(nullptr, nullptr), std::nullopt);
}

TEST(BrowserRecording, FramesAndStepsMakeTheFolderOnFirstUse) {
  testing::TempDir dir;
  const auto root = dir / "recordings";
  auto recording = start(root, "Check prices");
  ASSERT_NE(recording, nullptr);
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_EQ(finish(recording, nullptr), std::nullopt);

  const std::string png = "\x89PNG\r\n\x1a\nbytes";
  // Refused before a number is used: another type, text that is not padded base64, an empty image, no
  // image; then a PNG and a JPEG.
  const std::vector<std::pair<Json, Json>> frames = {
      {base64::encode("gif"), "image/gif"},
      {"Zg", "image/png"},
      {"", "image/png"},
      {Json(), "image/png"},
      {base64::encode(png), "image/png"},
      {base64::encode("jpeg"), "image/jpeg"},
  };
  const std::vector<Json> steps = {{{"op", "screenshot"}}, {{"op", "navigate"}, {"url", "https://example.com/"}}};
  feed(*recording, frames, steps);

  const auto folder = finish(recording, nullptr);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->parent_path(), root);
  EXPECT_TRUE(folder->filename().string().ends_with("-Check-prices"));
  EXPECT_EQ(contents(*folder / "0001.png"), png);
  EXPECT_EQ(contents(*folder / "0002.jpg"), "jpeg");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(*folder), {}), 2);
}

TEST(BrowserRecording, ATakenNameGetsTheNextFreeNumber) {
  testing::TempDir dir;
  // Whatever second the recording starts in, its name is taken already, and so is "-2".
  const auto now = local_time::wall_time(system_clock::now(), local_time::system_zone()).time;
  for (int s = 0; s < 3; ++s) {
    std::filesystem::create_directories(dir / folder_name(now + seconds(s), "same"));
    std::filesystem::create_directories(dir / (folder_name(now + seconds(s), "same") + "-2"));
  }
  auto recording = start(dir.path(), "same");
  feed(*recording, {}, {Json{{"op", "click"}, {"target", {{"css", "#a"}}}}});
  const auto folder = finish(recording, nullptr);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->filename().string().ends_with("-same-3")) << *folder;
  EXPECT_TRUE(std::filesystem::is_empty(*folder));
}

}  // namespace
}  // namespace quorvia::recording
