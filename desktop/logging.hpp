#pragma once
// The desktop process's logging: the file quorvia.log in the data folder (begun empty at each start,
// private to the person), standard error only when it is a terminal, GLib's messages forwarded into the
// same lines, and a hook that logs a fatal error as "panic" before the usual report.
#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvia::logging {

// Creates the data folder (0700, with its parents) and opens quorvia.log emptied (0600); adds the
// standard-error sink when standard error is a terminal, coloured unless NO_COLOR holds a non-empty text;
// installs the panic hook. Never fails: a failure only removes a sink. Answers the log file's path when the
// file sink exists.
std::optional<std::filesystem::path> init(const std::filesystem::path& data_dir);

// Logs an uncaught exception as "panic" (its description) before the kept terminate handling.
void install_panic_hook();

// A fatal error of start-up: logs "panic" with `message`, writes the report to standard error and ends
// the process with status 101.
[[noreturn]] void fail(std::string_view message);

}  // namespace quorvia::logging
