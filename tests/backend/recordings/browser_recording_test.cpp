/*
 * Drives recordings against real temporary folders, from start through frames and steps to finish,
 * then checks what the background wrap-up leaves on disk, in the log and with the notifier.
 * Finishing returns the folder before that wrap-up is known to be over, so tests that go through
 * finish_and_wait drain the pending count before they look at files. That count is shared by the
 * whole process, and a wrap-up left running would show in a later test. Finished animations are
 * judged by outside programs rather than by the code that wrote them.
 */
#include "backend/recordings/browser_recording.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>
#include <tuple>

#include "backend/common/base64.hpp"
#include "backend/common/json.hpp"
#include "backend/common/local_time.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/recordings/recording.hpp"
#include "tests/support/pictures.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::recording {
namespace {

using namespace std::chrono;

// Binary mode keeps picture bytes as they are. A file that can't be opened gives an empty string,
// just as an empty file does, so a missing file shows up as a failed comparison.
std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Hands the recording each frame (image, mime) and then each step, one after the other.
void feed(Recording& recording, const std::vector<std::pair<Json, Json>>& frames, const std::vector<Json>& steps) {
  // The lambda captures nothing and takes references as parameters, because captures would live in
  // the lambda object and not in the coroutine. The references stay valid since block_on returns
  // only when the coroutine has ended.
  runtime::block_on([](Recording& r, const auto& frames, const auto& steps) -> asio::awaitable<void> {
    // The pairs hold the image first, while add takes the mime type first. Awaiting each call
    // before the next makes the file numbers follow the order of the list.
    for (const auto& [image, mime] : frames) co_await r.add(mime, image);
    for (const auto& step : steps) co_await r.add_step(step);
  }(recording, frames, steps));
}

// Finishes the recording and waits for its wrap-up to end.
std::optional<std::filesystem::path> finish_and_wait(const std::shared_ptr<Recording>& recording,
                                                     const Notifier& notifier = nullptr) {
  // The folder is empty when nothing was recorded. Drain answers true once no wrap-up is pending
  // and false if 60 seconds pass first, so a stuck wrap-up fails the test instead of blocking it.
  auto folder = finish(recording, notifier);
  EXPECT_TRUE(runtime::block_on(drain(seconds(60))));
  return folder;
}

// Names of the entries of a folder, sorted.
std::vector<std::string> entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  // A directory is iterated in no particular order, so the names must be sorted before they can be
  // compared with a fixed list.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(BrowserRecording, FolderNamesCarryTheLocalTimeAndTheTitlesSlug) {
  // A local_seconds carries no time zone, so the expected names hold on a machine in any zone.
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
  // A run of other characters becomes one dash: ": " and " → " each turn into "-". Accented and
  // Japanese letters stay, and a title with nothing usable leaves the time alone, without a dash.
  // In the cut case the title has 61 characters; the first 60 end in a dash, and trimming leaves
  // the 59 letters.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(folder_name(at, c.title), c.name);
  }
}

// Without a root there is no recording object, and finish has to accept that null pointer, so
// callers need no check of their own.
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
  // Finishing an unused recording yields no folder and doesn't close it: the same object takes
  // frames and steps below.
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

  const auto folder = finish_and_wait(recording);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->parent_path(), root);
  EXPECT_TRUE(folder->filename().string().ends_with("-Check-prices"));
  // The files hold the decoded bytes, not the base64 text. The four refused frames leave no gap,
  // so the fifth entry becomes 0001 and the sixth 0002.
  EXPECT_EQ(contents(*folder / "0001.png"), png);
  EXPECT_EQ(contents(*folder / "0002.jpg"), "jpeg");
  // Neither frame decodes, so there are no animations; the one step makes the script.
  EXPECT_EQ(entries(*folder), (std::vector<std::string>{"0001.png", "0002.jpg", "recording.spec.ts"}));
}

TEST(BrowserRecording, ATakenNameGetsTheNextFreeNumber) {
  testing::TempDir dir;
  // Whatever second the recording starts in, its name is taken already, and so is "-2".
  const auto now = local_time::wall_time(system_clock::now(), local_time::system_zone()).time;
  // Covers the current second and the two after it, so the collision happens even if the clock
  // ticks between here and the start of the recording.
  for (int s = 0; s < 3; ++s) {
    std::filesystem::create_directories(dir / folder_name(now + seconds(s), "same"));
    std::filesystem::create_directories(dir / (folder_name(now + seconds(s), "same") + "-2"));
  }
  auto recording = start(dir.path(), "same");
  feed(*recording, {}, {Json{{"op", "click"}, {"target", {{"css", "#a"}}}}});
  const auto folder = finish_and_wait(recording);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->filename().string().ends_with("-same-3")) << *folder;
  // A recording of steps only has its script and no animations.
  EXPECT_EQ(entries(*folder), std::vector<std::string>{"recording.spec.ts"});
  // The closing lines are present only if the script was written to its end.
  EXPECT_TRUE(contents(*folder / "recording.spec.ts").ends_with("});\n"));
}

// A notifier that keeps what it was told and answers `answer`; with `hang`, it answers only after 11 s.
struct Told {
  // Guards calls while the notifier runs. The tests read calls without it, but only after the
  // wrap-up has been waited for.
  std::mutex mutex;
  std::vector<std::tuple<std::string, std::filesystem::path, std::uint32_t>> calls;
};
Notifier notifier_for(std::shared_ptr<Told> told, std::optional<std::string> answer, bool hang = false) {
  using Fn =
      std::function<asio::awaitable<std::optional<std::string>>(std::string, std::filesystem::path, std::uint32_t)>;
  // The coroutine reads its captures from the lambda object even after it has slept, so the shared
  // function must outlive every call still in progress.
  return std::make_shared<const Fn>(
      [told, answer, hang](std::string machine, std::filesystem::path folder,
                           std::uint32_t frames) -> asio::awaitable<std::optional<std::string>> {
        {
          // The inner block releases the lock before the sleep; a mutex must not be held across a
          // suspension, after which the coroutine may resume on another thread.
          std::lock_guard lock(told->mutex);
          told->calls.emplace_back(machine, folder, frames);
        }
        if (hang) co_await runtime::sleep_for(seconds(11));
        // An empty answer means the browser was told; a text is the reason it was not, and the
        // wrap-up logs it.
        co_return answer;
      });
}

TEST(BrowserRecording, WrapUpMakesBothAnimationsAndTellsTheBrowser) {
  testing::TempDir dir;
  testing::make_picture(dir / "wide.png", "PNG", 1280, 800, "gradient");
  testing::make_picture(dir / "wide.jpg", "JPEG", 1280, 800, "gradient");
  // A square picture doesn't fill the 1024x640 canvas: 800 high shrinks by 0.8 to 640, so it is
  // 640 wide too and leaves (1024 - 640) / 2 = 192 columns on either side.
  testing::make_picture(dir / "square.png", "PNG", 800, 800, "250,250,250");
  const auto frame = [&](std::string_view name) { return Json(base64::encode(contents(dir / name))); };
  auto recording = start(dir / "recordings", "Book a flight: Paris → Rome");
  recording->set_machine("laptop");
  // The JPEG comes as "image/png": the picture's own bytes tell what it is.
  feed(*recording,
       {{frame("wide.png"), "image/png"},
        {frame("wide.jpg"), "image/png"},
        {frame("wide.png"), "image/png"},
        {frame("square.png"), "image/png"},
        {Json(base64::encode("\x89PNG\r\n\x1a\ncut short")), "image/png"}},
       {});
  auto told = std::make_shared<Told>();
  // Has to exist before finish, since the wrap-up logs the unreadable frame in the background.
  log::Capture capture;
  const auto folder = finish_and_wait(recording, notifier_for(told, std::nullopt));
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->filename().string().ends_with("-Book-a-flight-Paris-Rome")) << *folder;
  // The frame that can't be decoded keeps its file; it is left out of the animations only.
  EXPECT_EQ(entries(*folder), (std::vector<std::string>{"0001.png", "0002.png", "0003.png", "0004.png", "0005.png",
                                                        "recording.gif", "recording.webp"}));
  const auto unreadable = capture.named("recording_frame_unreadable");
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0].field("frame"), "0005.png");
  EXPECT_TRUE(capture.named("recording_notify_failed").empty());
  ASSERT_EQ(told->calls.size(), 1u);
  // The count is of stored frames, so it is 5 although the animations show 4.
  EXPECT_EQ(told->calls[0], std::make_tuple(std::string("laptop"), *folder, std::uint32_t{5}));

  const auto gif = (*folder / "recording.gif").string();
  const auto webp = (*folder / "recording.webp").string();
  // GIF delays are in hundredths of a second: 100 is one second a frame, and the last frame stays
  // for three. The same times appear below in milliseconds.
  EXPECT_EQ(testing::run_program("/usr/bin/identify", {"-format", "%wx%h %T\n", gif}).out,
            "1024x640 100\n1024x640 100\n1024x640 100\n1024x640 300");
  for (const auto& file : {gif, webp}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(testing::pictures({"frames", file}),
              fmt::format(R"({{"format": "{}", "size": [1024, 640], "frames": [{{"duration": 1000}}, )"
                          R"({{"duration": 1000}}, {{"duration": 1000}}, {{"duration": 3000}}]}})",
                          file == gif ? "GIF" : "WEBP"));
  }
  const auto info = testing::run_program("/usr/bin/webpinfo", {webp});
  EXPECT_EQ(info.code, 0) << info.out;
  EXPECT_NE(info.out.find("Animation: 1"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("No error detected."), std::string::npos) << info.out;
  std::size_t anmf = 0;
  for (std::size_t at = info.out.find("Chunk ANMF"); at != std::string::npos;
       at = info.out.find("Chunk ANMF", at + 1)) {
    ++anmf;
  }
  EXPECT_EQ(anmf, 4u);
  const std::string bytes = contents(webp);
  // Bytes 4 to 7 of a RIFF file give, lowest byte first, the length of what follows the first 8
  // bytes. The unsigned casts stop bytes above 127 from turning negative, and the 32-bit one keeps
  // the shift by 24 out of an int's sign bit.
  EXPECT_EQ(static_cast<unsigned char>(bytes[4]) | static_cast<unsigned char>(bytes[5]) << 8 |
                static_cast<unsigned char>(bytes[6]) << 16 |
                static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[7])) << 24,
            bytes.size() - 8);
  // The square frame: 640 wide at x = 192, on black.
  EXPECT_EQ(testing::pictures({"pixel", webp, "3", "191,320", "192,320", "831,320", "832,320"}),
            "0,0,0\n250,250,250\n250,250,250\n0,0,0");
}

// Frames are screenshots of the person's browser: the recordings' folders and every file in them are
// theirs alone, whatever the umask and whoever made the folder above.
TEST(BrowserRecording, EverythingOfARecordingIsThePersonsAlone) {
  // With this umask plain creation would give 0755 folders and 0644 files, so the modes below can
  // only come from the recording setting them itself.
  const testing::ScopedUmask umask(022);
  testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  testing::make_picture(dir / "wide.png", "PNG", 1280, 800, "gradient");
  const Json frame = base64::encode(contents(dir / "wide.png"));
  const auto root = dir / "Quorvia" / "recordings";
  auto recording = start(root, "Private");
  // Two good frames, one undecodable JPEG and a click together produce every kind of file whose
  // mode is checked.
  feed(*recording, {{frame, "image/png"}, {frame, "image/png"}, {Json(base64::encode("jpeg")), "image/jpeg"}},
       {Json{{"op", "click"}, {"target", {{"css", "#a"}}}}});
  const auto folder = finish_and_wait(recording);
  ASSERT_TRUE(folder);
  const auto mode_of = [](const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // The mask drops the file type and keeps the permission bits along with setuid, setgid and
    // sticky, so a stray special bit fails the comparison too.
    return info.st_mode & 07777;
  };
  for (const auto& made : {dir / "Quorvia", root, *folder}) EXPECT_EQ(mode_of(made), 0700u) << made;
  EXPECT_EQ(entries(*folder), (std::vector<std::string>{"0001.png", "0002.png", "0003.jpg", "recording.gif",
                                                        "recording.spec.ts", "recording.webp"}));
  for (const auto& name : entries(*folder)) EXPECT_EQ(mode_of(*folder / name), 0600u) << name;
}

TEST(BrowserRecording, WrapUpKeepsTheFiftyNewestRecordings) {
  testing::TempDir dir;
  // Zero padding makes the names sort by age. These 59 and the new one are 60, so the ten oldest,
  // 000000 to 000009, have to go and 000010 becomes the first one kept.
  for (int i = 0; i < 59; ++i) std::filesystem::create_directories(dir / fmt::format("20250101-{:06}", i));
  // Neither this folder nor the text file is named like a recording, so they must not count
  // towards the fifty or be deleted.
  std::filesystem::create_directories(dir / "notes");
  std::ofstream(dir / "readme.txt") << "not a recording";
  auto recording = start(dir.path(), "");
  feed(*recording, {}, {Json{{"op", "navigate"}, {"url", "https://example.com/"}}});
  const auto folder = finish_and_wait(recording);
  ASSERT_TRUE(folder);
  const auto kept = ours(dir.path()).value();
  EXPECT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.front().filename(), "20250101-000010");
  EXPECT_EQ(kept.back(), *folder);
  EXPECT_TRUE(std::filesystem::exists(dir / "notes"));
  EXPECT_TRUE(std::filesystem::exists(dir / "readme.txt"));
}

TEST(BrowserRecording, ANotifierThatFailsOrIsLateIsLoggedAndPendingStillEnds) {
  struct Case {
    std::optional<std::string> answer;
    bool hang;
    std::string logged;
  };
  const Case kCases[] = {
      {"The browser is not connected.", false, "The browser is not connected."},
      {std::nullopt, true, "timed out"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.logged);
    testing::TempDir dir;
    // The wrap-up is called directly here, without a recording that would have made its folder.
    std::filesystem::create_directories(dir / "20261214-090000");
    auto told = std::make_shared<Told>();
    log::Capture capture;
    // The limit is shortened from the real 10 s; the notifier would answer only after 11 s.
    runtime::block_on(wrap_up(Pending::hold(), dir / "20261214-090000", {}, "laptop", 0,
                              notifier_for(told, c.answer, c.hang), milliseconds(50)));
    // The wrap-up owns the Pending it was handed and must give it up on failure and timeout alike,
    // or a later drain would wait in vain.
    EXPECT_EQ(PENDING.value(), 0u);
    const auto failed = capture.named("recording_notify_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("error"), c.logged);
  }
  // The loop runs with a shortened limit, so the real one is checked on its own.
  EXPECT_EQ(kNotifyLimit, seconds(10));
}

TEST(BrowserRecording, DrainWaitsUntilNoWrapUpIsPending) {
  EXPECT_TRUE(runtime::block_on(drain(milliseconds(0))));
  std::future<bool> drained;
  {
    const auto pending = Pending::hold();
    EXPECT_FALSE(runtime::block_on(drain(milliseconds(10))));
    // This second wait begins while the hold is still alive, and the end of the block releases the
    // hold. The future is declared outside the block so that its result can be collected
    // afterwards.
    drained = asio::co_spawn(runtime::io(), drain(seconds(60)), asio::use_future);
  }
  EXPECT_TRUE(drained.get());
  EXPECT_EQ(PENDING.value(), 0u);
}

}  // namespace
}  // namespace quorvia::recording
