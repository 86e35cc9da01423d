#pragma once
// Where the backend and the shell keep their files. Each folder can be moved by an environment variable;
// otherwise it is derived from the person's home or application-support folder. These functions only
// compute paths: none of them creates anything, and none fails.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvia::paths {

// An environment lookup: a variable's raw value (not necessarily UTF-8), or nothing when it is unset.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment. HOME, when unset or empty, is completed from the user database's entry for
// this user, so that every folder rule below sees the home folder the system reports.
[[nodiscard]] std::optional<std::string> process_env(std::string_view name);

// The home folder: HOME when set and not empty, else the system temporary folder.
[[nodiscard]] std::filesystem::path home_with(const Lookup& lookup);
[[nodiscard]] std::filesystem::path home();

// The per-user application-support folder. On macOS: "Library/Application Support" in the home folder.
// Elsewhere: XDG_CONFIG_HOME when set to an absolute path, else ".config" in the home folder. Without a
// home folder: the system temporary folder.
[[nodiscard]] std::filesystem::path app_support_with(const Lookup& lookup);

// A variable that is set, even to the empty text, wins and is used exactly as given (no trimming, no
// expansion of "~"; a relative value stays relative).
//
// QUORVIA_DATA_DIR, else <application support>/Quorvia/<Quorvia | QuorviaLocal | QuorviaDev> by the cloud
// environment ("prod", "local", "dev"; see environment::cloud_env_with, which sees a value that is not UTF-8 as
// unset).
[[nodiscard]] std::filesystem::path data_dir_with(const Lookup& lookup);
// QUORVIA_BROWSER_PROBE_HOME, else <home>/.quorvia-browser-probe.
[[nodiscard]] std::filesystem::path probe_home_with(const Lookup& lookup);
// QUORVIA_SKILLS_DIR, else <home>/Quorvia/skills.
[[nodiscard]] std::filesystem::path skills_dir_with(const Lookup& lookup);
// QUORVIA_RECORDINGS_DIR, else <home>/Quorvia/recordings.
[[nodiscard]] std::filesystem::path recordings_dir_with(const Lookup& lookup);

// data_dir_with(process_env).
[[nodiscard]] std::filesystem::path data_dir();

}  // namespace quorvia::paths
