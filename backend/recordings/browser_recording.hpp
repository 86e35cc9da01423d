#pragma once
// A recording of browser activity as the browser tools feed it, shared between a turn, its tool calls and
// its turn report. The recording keeps its own lock, and none of these operations reports a failure (a
// frame or step that cannot be kept is logged and dropped by the recording).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/common/async.hpp"
#include "backend/common/json_fwd.hpp"

namespace quorvia::recording {

struct Recording {
  // Stores the machine the recording is made on, replacing an earlier one.
  std::function<void(std::string machine)> set_machine;
  // Adds one frame when `mime` is "image/png" or "image/jpeg" and `image` is non-empty base64 text.
  std::function<asio::awaitable<void>(Json image, Json mime)> add;
  // Keeps one step for the test script.
  std::function<asio::awaitable<void>(Json step)> add_step;
  // The recording's own folder once a frame or step has made it; nothing before.
  std::function<std::optional<std::filesystem::path>()> folder;
};

// Tells the browser that a recording of it was saved: (machine, recording folder, frame count) to
// nothing on success, else the failure's sentence.
using Notifier = std::shared_ptr<const std::function<asio::awaitable<std::optional<std::string>>(
    std::string machine, std::filesystem::path folder, std::uint32_t frames)>>;

// The folder name of a recording started at `local` (a wall-clock time) with `title`:
// "YYYYMMDD-HHMMSS", then "-" and the title's slug when it has one (runs of characters other than
// letters, marks, digits, "_" and "-" become one "-"; "-" and "_" trimmed at both ends; at most 60
// characters).
[[nodiscard]] std::string folder_name(std::chrono::local_seconds local, std::string_view title);

// A new recording under `root`, named from the local time now and `title`; nothing when recordings are
// off (no root). No file or folder is touched until the first frame or step.
[[nodiscard]] std::shared_ptr<Recording> start(const std::optional<std::filesystem::path>& root,
                                               std::string_view title);

// Closes a recording: its folder when a frame or step made one, else nothing (also for no recording).
// Never fails.
[[nodiscard]] std::optional<std::filesystem::path> finish(const std::shared_ptr<Recording>& recording,
                                                          const Notifier& notifier);

}  // namespace quorvia::recording
