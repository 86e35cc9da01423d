/*
 * Collects one browser session's screenshots and steps into a private folder, then turns them into
 * animations and a Playwright script once the session ends. `start` builds a Store and hands out
 * closures that share it; tool calls feed frames and steps through them, and the folder appears on
 * disk only with the first one kept. `finish` copies the state and spawns `wrap_up`, which
 * assembles, writes the script, prunes and notifies in the background. Failures on the way are
 * logged as events instead of reaching the caller. Each wrap-up holds a process-wide count, and
 * `drain` waits for that count to reach zero.
 */
#include "backend/recordings/browser_recording.hpp"

#include <fmt/format.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

#include "backend/common/base64.hpp"
#include "backend/common/files.hpp"
#include "backend/common/json.hpp"
#include "backend/common/local_time.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"
#include "backend/recordings/assembly.hpp"
#include "backend/recordings/playwright_spec.hpp"
#include "backend/recordings/recording.hpp"

namespace quorvia::recording {
namespace {

constexpr std::string_view kBrowserRecordingModule = "quorvia::recording";
// Steps beyond this many are dropped without a log line.
constexpr std::size_t kMaxSteps = 2000;
// Counted in characters of the title's part alone; the time stamp in front comes on top.
constexpr std::size_t kMaxSlug = 60;

std::string_view trim_marks(std::string_view text) {
  while (!text.empty() && (text.front() == '-' || text.front() == '_')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '-' || text.back() == '_')) text.remove_suffix(1);
  return text;
}

// Writes `bytes` to a new file of the person's alone (0600): frames are screenshots of their browser.
bool write_private(const std::filesystem::path& file, std::string_view bytes) {
  auto out = files::create_private_file(file);
  if (!out) return false;
  // One write may take only part of the bytes, so the loop drops what was taken and goes on with
  // the rest. An interrupted call is simply repeated. Empty input leaves an empty file and counts
  // as success.
  while (!bytes.empty()) {
    const ssize_t n = ::write(out->get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What one recording keeps between its tool calls. The folder is made under `create`, which is held only
// by a job on the blocking pool; the state changes under `mutex` for short moments, never across a wait.
struct Store {
  std::filesystem::path root;
  std::string name;
  std::mutex create;
  std::mutex mutex;
  State state;

  std::optional<std::filesystem::path> current() {
    std::lock_guard lock(mutex);
    return state.folder;
  }

  // The recording's folder, made on first use: the name, else the name with "-2", "-3" ... when taken.
  // Blocking.
  std::expected<std::filesystem::path, std::string> ensure_folder() {
    // Held for the whole search, so two first calls cannot make two folders: the second waits
    // here, then finds the first one's folder through `current`. `create` is taken before `mutex`,
    // never the other way round.
    std::lock_guard creating(create);
    if (auto made = current()) return *made;
    if (auto made = files::create_private_folders(root); !made) return std::unexpected(made.error().message());
    for (int n = 1;; ++n) {
      auto path = root / (n == 1 ? name : fmt::format("{}-{}", name, n));
      auto made = files::create_private_folder(path);
      if (!made) return std::unexpected(made.error().message());
      // False means the name is taken, so the loop tries the next: "x", then "x-2", then "x-3".
      if (*made) {
        std::lock_guard lock(mutex);
        state.folder = path;
        return path;
      }
    }
  }
};

// Anything but a non-empty base64 PNG or JPEG is dropped silently, before it uses up a number. The
// parameters are taken by value because the coroutine still needs them, and `type` refers into
// `mime`, after it has been suspended.
asio::awaitable<void> add_frame(std::shared_ptr<Store> store, Json mime, Json image) {
  if (!mime.is_string()) co_return;
  const auto& type = mime.get_ref<const std::string&>();
  const std::string_view extension = type == "image/png" ? "png" : type == "image/jpeg" ? "jpg" : "";
  if (extension.empty() || !image.is_string() || image.get_ref<const std::string&>().empty()) co_return;
  auto bytes = base64::decode(image.get_ref<const std::string&>());
  if (!bytes) co_return;
  std::uint32_t number = 0;
  {
    std::lock_guard lock(store->mutex);
    // Numbered before the write, so frames added at the same time get different files and keep
    // their order. A failed write leaves a gap: its number is not given out again and still counts
    // in `frames`.
    number = ++store->state.frames;
  }
  // The failure's text, else nothing. (The job borrows from this frame, which outlives it.)
  auto failure = co_await runtime::blocking([&]() -> std::optional<std::string> {
    auto folder = store->ensure_folder();
    if (!folder) return folder.error();
    // Padded to at least four digits: 7 with "png" gives 0007.png, and 12345 gives 12345.png.
    if (!write_private(*folder / fmt::format("{:04}.{}", number, extension), *bytes)) {
      return std::string("the frame could not be written");
    }
    return std::nullopt;
  });
  if (failure) log::event(log::Level::warn, kBrowserRecordingModule, "recording_frame_failed", {{"error", *failure}});
}

asio::awaitable<void> add_step(std::shared_ptr<Store> store, Json step) {
  if (!playwright_spec::is_step(step)) co_return;
  {
    // Checked first so that a step over the limit does no work on the blocking pool.
    std::lock_guard lock(store->mutex);
    if (store->state.steps.size() >= kMaxSteps) co_return;
  }
  auto folder = co_await runtime::blocking([&] { return store->ensure_folder(); });
  if (!folder) {
    log::event(log::Level::warn, kBrowserRecordingModule, "recording_step_failed", {{"error", folder.error()}});
    co_return;
  }
  std::lock_guard lock(store->mutex);
  // Checked again, since other steps may have been added while this one waited for the folder:
  // with 1999 kept and two waiting, only the first gets in.
  if (store->state.steps.size() < kMaxSteps) store->state.steps.push_back(std::move(step));
}

// Logs a failure of one part of the wrap-up.
void failed(std::string_view event, std::string_view error) {
  log::event(log::Level::warn, kBrowserRecordingModule, event, {{"error", error}});
}

std::string assembled(const std::expected<bool, ImageError>& outcome) {
  return outcome ? std::string() : outcome.error().detail;
}

}  // namespace

// The stamp comes first, so names sort by time; 09:05:02 becomes "090502". A title with nothing
// usable in it gives the stamp alone.
std::string folder_name(std::chrono::local_seconds local, std::string_view title) {
  // Everything but letters, marks, decimal digits, connector punctuation and "-".
  static const RE2 kUnsafe(R"([^\p{L}\p{M}\p{Nd}\p{Pc}-]+)");
  std::string slug(title);
  // A whole run of unsafe characters becomes one "-": "Login: happy path!" turns into
  // "Login-happy-path-", and the trimming takes off the last mark.
  RE2::GlobalReplace(&slug, kUnsafe, "-");
  // Trimmed before the cut so that leading marks don't use up the length, and after it because the
  // cut may end on a mark.
  const auto cut = trim_marks(text::first_chars(trim_marks(slug), kMaxSlug));
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss time(local - day);
  const auto stamp = fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 time.hours().count(), time.minutes().count(), time.seconds().count());
  return cut.empty() ? stamp : fmt::format("{}-{}", stamp, cut);
}

// Answers null without a root. Nothing is written here, but the name is settled, so the stamp
// tells when the recording started, not when its first frame came.
std::shared_ptr<Recording> start(const std::optional<std::filesystem::path>& root, std::string_view title) {
  if (!root) return nullptr;
  const auto now = local_time::wall_time(std::chrono::system_clock::now(), local_time::system_zone());
  auto store = std::make_shared<Store>();
  store->root = *root;
  store->name = folder_name(now.time, title);
  auto recording = std::make_shared<Recording>();
  recording->set_machine = [store](std::string machine) {
    std::lock_guard lock(store->mutex);
    store->state.machine = std::move(machine);
  };
  // The coroutine gets its own share of the store, so a frame still being written stays valid
  // after the Recording is gone.
  recording->add = [store](Json mime, Json image) { return add_frame(store, std::move(mime), std::move(image)); };
  recording->add_step = [store](Json step) { return add_step(store, std::move(step)); };
  recording->folder = [store] { return store->current(); };
  recording->state = [store] {
    std::lock_guard lock(store->mutex);
    return store->state;
  };
  return recording;
}

asio::awaitable<void> keep_picture(Recording& recording, const Json& result) {
  if (!result.is_object() || !recording.add) co_return;
  co_await recording.add(json::member_or_null(result, "mime"), json::member_or_null(result, "image"));
}

// Returns the folder at once, while the animations and the script may still be in the making.
// Nothing is spawned when no folder was ever made. The wrap-up works on a copy, so later steps
// don't reach it.
std::optional<std::filesystem::path> finish(const std::shared_ptr<Recording>& recording, const Notifier& notifier) {
  if (!recording || !recording->state) return std::nullopt;
  State copy = recording->state();
  if (!copy.folder) return std::nullopt;
  const std::filesystem::path folder = *copy.folder;
  // Counted before the task starts, so that a watcher never reads 0 while a wrap-up is on its way.
  auto pending = Pending::hold();
  runtime::spawn("recording_wrap_up", [pending = std::move(pending), copy = std::move(copy), notifier]() mutable {
    return wrap_up(std::move(pending), *copy.folder, std::move(copy.steps), std::move(copy.machine), copy.frames,
                   notifier);
  });
  return folder;
}

asio::awaitable<void> wrap_up(Pending pending, std::filesystem::path folder, std::vector<Json> steps,
                              std::optional<std::string> machine, std::uint32_t frames, Notifier notifier,
                              std::chrono::steady_clock::duration notify_limit) {
  // Held until the body ends, at whichever `co_return`, so `drain` waits for the notification too.
  const Pending held = std::move(pending);
  auto outcome = co_await runtime::blocking([&]() -> std::optional<std::string> {
    try {
      assemble_and_prune(folder, steps);
      return std::nullopt;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  });
  // A failure here doesn't stop the notification below.
  if (outcome) failed("recording_assemble_failed", *outcome);
  if (!notifier || !*notifier || !machine) co_return;
  // The outer result is empty when the time ran out; the inner one holds an error text, or nothing
  // when the notifier succeeded.
  auto told = co_await runtime::with_timeout((*notifier)(*machine, folder, frames), notify_limit);
  if (!told) {
    log::event(log::Level::info, kBrowserRecordingModule, "recording_notify_failed", {{"error", "timed out"}});
  } else if (*told) {
    log::event(log::Level::info, kBrowserRecordingModule, "recording_notify_failed", {{"error", **told}});
  }
}

void assemble_and_prune(const std::filesystem::path& folder, const std::vector<Json>& steps) {
  // Tests for an error, not for the answer: a folder without a readable frame gives false, which
  // is not logged. Each of the three parts runs even when the one before it failed. Blocking.
  if (auto made = assemble(folder); !made) failed("recording_assemble_failed", assembled(made));
  if (!steps.empty()) {
    if (auto written = write_spec(folder, steps); !written) failed("recording_spec_failed", written.error());
  }
  const auto root = folder.has_parent_path() ? folder.parent_path() : folder;
  if (auto pruned = prune(root, kKeep, folder); !pruned) failed("recording_prune_failed", pruned.error());
}

std::expected<std::filesystem::path, std::string> write_spec(const std::filesystem::path& folder,
                                                             const std::vector<Json>& steps) {
  const auto file = folder / "recording.spec.ts";
  // The folder's name is made valid UTF-8 first, since a path may hold any bytes.
  const std::string text = playwright_spec::render(steps, text::to_valid_utf8(folder.filename().string()));
  if (!write_private(file, text)) {
    return std::unexpected(fmt::format("{} could not be written", file.filename().string()));
  }
  return file;
}

PendingCount PENDING;

std::uint64_t PendingCount::value() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void PendingCount::change(int delta) {
  std::vector<std::shared_ptr<runtime::Notify>> woken;
  {
    std::lock_guard lock(mutex_);
    // Stays at zero instead of wrapping round to a huge unsigned number.
    count_ = delta < 0 && count_ == 0 ? 0 : count_ + delta;
    woken.swap(waiters_);
  }
  // Every change wakes all waiters, which look at the count again themselves. Done outside the
  // lock, because a woken waiter takes `mutex_`.
  for (const auto& waiter : woken) waiter->notify();
}

asio::awaitable<bool> PendingCount::until_zero(std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto waiter = std::make_shared<runtime::Notify>();
    {
      std::lock_guard lock(mutex_);
      if (count_ == 0) co_return true;
      // Registered under the same lock as the check, so a change cannot slip in between and leave
      // the waiter asleep.
      waiters_.push_back(waiter);
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    const bool woken = left > std::chrono::steady_clock::duration::zero() && co_await waiter->wait_for(left);
    if (!woken) {
      std::lock_guard lock(mutex_);
      // Out of time: the waiter is taken off the list, unless `change` has already done so, and
      // the count gets one last look.
      std::erase(waiters_, waiter);
      co_return count_ == 0;
    }
  }
}

Pending Pending::hold() {
  PENDING.change(1);
  Pending pending;
  pending.held_ = true;
  return pending;
}

Pending::~Pending() {
  if (held_) PENDING.change(-1);
}

asio::awaitable<bool> drain(std::chrono::steady_clock::duration limit) { return PENDING.until_zero(limit); }

}  // namespace quorvia::recording
