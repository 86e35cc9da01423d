#include "backend/recordings/browser_recording.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <fstream>
#include <mutex>
#include <system_error>
#include <vector>

#include "backend/common/base64.hpp"
#include "backend/common/json.hpp"
#include "backend/common/local_time.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/recordings/playwright_spec.hpp"

namespace quorvia::recording {
namespace {

constexpr std::string_view kModule = "quorvia::recording";
constexpr std::size_t kMaxSteps = 2000;
constexpr std::size_t kMaxSlug = 60;

std::string_view trim_marks(std::string_view text) {
  while (!text.empty() && (text.front() == '-' || text.front() == '_')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '-' || text.back() == '_')) text.remove_suffix(1);
  return text;
}

// The first `count` characters (Unicode scalar values) of UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t seen = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) continue;
    if (seen++ == count) break;
  }
  return text.substr(0, at);
}

// What one recording keeps between its tool calls. The folder is made under `create`, which is held on
// the blocking pool only; everything else changes under `mutex` for short moments.
struct Store {
  std::filesystem::path root;
  std::string name;
  std::mutex create;
  std::mutex mutex;
  std::optional<std::filesystem::path> folder;
  std::optional<std::string> machine;
  std::uint32_t frames = 0;
  std::vector<Json> steps;

  std::optional<std::filesystem::path> current() {
    std::lock_guard lock(mutex);
    return folder;
  }

  // The recording's folder, made on first use: the name, else the name with "-2", "-3" ... when taken.
  // Blocking.
  std::expected<std::filesystem::path, std::string> ensure_folder() {
    std::lock_guard creating(create);
    if (auto made = current()) return *made;
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) return std::unexpected(ec.message());
    for (int n = 1;; ++n) {
      auto path = root / (n == 1 ? name : fmt::format("{}-{}", name, n));
      if (std::filesystem::create_directory(path, ec)) {
        std::lock_guard lock(mutex);
        folder = path;
        return path;
      }
      if (ec) return std::unexpected(ec.message());
    }
  }
};

asio::awaitable<void> add_frame(std::shared_ptr<Store> store, Json image, Json mime) {
  if (!mime.is_string()) co_return;
  const auto& type = mime.get_ref<const std::string&>();
  const std::string_view extension = type == "image/png" ? "png" : type == "image/jpeg" ? "jpg" : "";
  if (extension.empty() || !image.is_string() || image.get_ref<const std::string&>().empty()) co_return;
  auto bytes = base64::decode(image.get_ref<const std::string&>());
  if (!bytes) co_return;
  std::uint32_t number = 0;
  {
    std::lock_guard lock(store->mutex);
    number = ++store->frames;
  }
  // The failure's text, else nothing. (The job borrows from this frame, which outlives it.)
  auto failure = co_await runtime::blocking([&]() -> std::optional<std::string> {
    auto folder = store->ensure_folder();
    if (!folder) return folder.error();
    std::ofstream out(*folder / fmt::format("{:04}.{}", number, extension), std::ios::binary | std::ios::trunc);
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    out.close();
    if (!out) return std::string("the frame could not be written");
    return std::nullopt;
  });
  if (failure) log::event(log::Level::warn, kModule, "recording_frame_failed", {{"error", *failure}});
}

asio::awaitable<void> add_step(std::shared_ptr<Store> store, Json step) {
  if (!playwright_spec::is_step(step)) co_return;
  {
    std::lock_guard lock(store->mutex);
    if (store->steps.size() >= kMaxSteps) co_return;
  }
  auto folder = co_await runtime::blocking([&] { return store->ensure_folder(); });
  if (!folder) {
    log::event(log::Level::warn, kModule, "recording_step_failed", {{"error", folder.error()}});
    co_return;
  }
  std::lock_guard lock(store->mutex);
  store->steps.push_back(std::move(step));
}

}  // namespace

std::string folder_name(std::chrono::local_seconds local, std::string_view title) {
  // Everything but letters, marks, decimal digits, connector punctuation and "-".
  static const RE2 kUnsafe(R"([^\p{L}\p{M}\p{Nd}\p{Pc}-]+)");
  std::string slug(title);
  RE2::GlobalReplace(&slug, kUnsafe, "-");
  const auto cut = trim_marks(first_chars(trim_marks(slug), kMaxSlug));
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss time(local - day);
  const auto stamp = fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 time.hours().count(), time.minutes().count(), time.seconds().count());
  return cut.empty() ? stamp : fmt::format("{}-{}", stamp, cut);
}

std::shared_ptr<Recording> start(const std::optional<std::filesystem::path>& root, std::string_view title) {
  if (!root) return nullptr;
  const auto now = local_time::wall_time(std::chrono::system_clock::now(), local_time::system_zone());
  auto store = std::make_shared<Store>();
  store->root = *root;
  store->name = folder_name(now.time, title);
  auto recording = std::make_shared<Recording>();
  recording->set_machine = [store](std::string machine) {
    std::lock_guard lock(store->mutex);
    store->machine = std::move(machine);
  };
  recording->add = [store](Json image, Json mime) { return add_frame(store, std::move(image), std::move(mime)); };
  recording->add_step = [store](Json step) { return add_step(store, std::move(step)); };
  recording->folder = [store] { return store->current(); };
  return recording;
}

std::optional<std::filesystem::path> finish(const std::shared_ptr<Recording>& recording, const Notifier& /*notifier*/) {
  if (!recording || !recording->folder) return std::nullopt;
  // FIXME: the wrap-up (animations of the frames, the test script of the steps, pruning old recordings and
  // the notice to the browser) starts here once the animation encoders are part of the build.
  return recording->folder();
}

}  // namespace quorvia::recording
