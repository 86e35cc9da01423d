#pragma once
// A recording of browser activity as the browser tools feed it, shared between a turn (or task run), its
// tool calls and its end. Frames go to numbered files in the recording's folder at once; steps stay in
// memory (at most 2000). When the turn or run ends, `finish` starts the wrap-up in the background: the
// animations of the frames, the test script of the steps, pruning to the 50 newest recordings and the
// notice to the browser.
//
// None of the feeding operations reports a failure: a frame or step that cannot be kept is logged and
// dropped by the recording.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/common/async.hpp"
#include "backend/common/json_fwd.hpp"

namespace quorvia::recording {

// Everything about a recording that changes as it is fed.
struct State {
  std::optional<std::filesystem::path> folder;  // set once the first frame or step made it
  std::optional<std::string> machine;           // the machine of the latest browser call
  std::uint32_t frames = 0;                     // frame numbers handed out so far
  std::vector<Json> steps;                      // in the order they came
};

// The recording as the tool runner feeds it. `start` fills every member; a test may fill some.
struct Recording {
  // Stores the machine whose browser made the latest frame or step, replacing an earlier one.
  std::function<void(std::string machine)> set_machine;
  // Stores one frame when `mime` is "image/png" or "image/jpeg" and `image` non-empty padded base64 text.
  std::function<asio::awaitable<void>(Json mime, Json image)> add;
  // Keeps one step for the test script (a step of `playwright_spec::is_step`, up to 2000).
  std::function<asio::awaitable<void>(Json step)> add_step;
  // The recording's own folder once a frame or step has made it; nothing before.
  std::function<std::optional<std::filesystem::path>()> folder;
  // A copy of the state, taken under the recording's lock.
  std::function<State()> state;
};

// Tells the browser that a recording of it was saved: (machine, recording folder, frame count) to
// nothing on success, else the failure's sentence.
using Notifier = std::shared_ptr<const std::function<asio::awaitable<std::optional<std::string>>(
    std::string machine, std::filesystem::path folder, std::uint32_t frames)>>;

// How long the wrap-up waits for the notifier.
inline constexpr std::chrono::seconds kNotifyLimit{10};
// How many recordings the wrap-up keeps.
inline constexpr std::size_t kKeep = 50;

// The number of wrap-ups started and not yet ended, and a wait for it to read 0. Thread-safe.
class PendingCount {
 public:
  [[nodiscard]] std::uint64_t value() const;
  // Completes once the count reads 0 (true), or when `limit` has passed first (false).
  [[nodiscard]] asio::awaitable<bool> until_zero(std::chrono::steady_clock::duration limit);

 private:
  friend class Pending;
  void change(int delta);
  mutable std::mutex mutex_;
  std::uint64_t count_ = 0;
  std::vector<std::shared_ptr<runtime::Notify>> waiters_;
};
extern PendingCount PENDING;

// One wrap-up counted in `PENDING` from `hold()` until the guard ends, however the task holding it ends.
class Pending {
 public:
  [[nodiscard]] static Pending hold();
  Pending(Pending&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  Pending& operator=(Pending&&) = delete;
  ~Pending();

 private:
  Pending() = default;
  bool held_ = false;
};

// Waits until no wrap-up is running, at most `limit`; true when none is. For the sign-out reset, which
// deletes recordings only once their wrap-ups are done.
[[nodiscard]] asio::awaitable<bool> drain(std::chrono::steady_clock::duration limit);

// The folder name of a recording started at `local` (a wall-clock time) with `title`:
// "YYYYMMDD-HHMMSS", then "-" and the title's slug when it has one (runs of characters other than
// letters, marks, digits, connector punctuation and "-" become one "-"; "-" and "_" trimmed at both ends;
// at most 60 characters).
[[nodiscard]] std::string folder_name(std::chrono::local_seconds local, std::string_view title);

// A new recording under `root`, named from the local time now and `title`; nothing when recordings are
// off (no root). No file or folder is touched until the first frame or step.
[[nodiscard]] std::shared_ptr<Recording> start(const std::optional<std::filesystem::path>& root,
                                               std::string_view title);

// Hands the picture of a snapshot or screenshot result (its "mime" and "image" members) to the
// recording; the result is left as it is.
[[nodiscard]] asio::awaitable<void> keep_picture(Recording& recording, const Json& result);

// Closes the books of a recording: answers its folder, or nothing when it never made one (also for no
// recording). With a folder, the wrap-up of what was stored so far starts in the background and is
// counted in `PENDING` from before this returns. Frames and steps added later are stored but not part of
// this wrap-up. Never fails.
[[nodiscard]] std::optional<std::filesystem::path> finish(const std::shared_ptr<Recording>& recording,
                                                          const Notifier& notifier);

// The background wrap-up that `finish` starts: `assemble_and_prune` on the blocking pool, then, with a
// notifier and a machine, the notice to the browser within `notify_limit`. Logs its failures.
[[nodiscard]] asio::awaitable<void> wrap_up(Pending pending, std::filesystem::path folder, std::vector<Json> steps,
                                            std::optional<std::string> machine, std::uint32_t frames, Notifier notifier,
                                            std::chrono::steady_clock::duration notify_limit = kNotifyLimit);

// The blocking part of the wrap-up, each step whatever the others did: the animations, the test script
// when there are steps, and pruning the recordings root (the folder's parent) to the 50 newest, never
// removing `folder` itself.
void assemble_and_prune(const std::filesystem::path& folder, const std::vector<Json>& steps);

// Writes `recording.spec.ts` into `folder` (replacing an earlier one), titled with the folder's name;
// answers its path, or the write error's text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> write_spec(const std::filesystem::path& folder,
                                                                           const std::vector<Json>& steps);

}  // namespace quorvia::recording
