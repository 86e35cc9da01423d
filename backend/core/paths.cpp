/*
 * Derives folder paths from environment variables, with the home folder as the usual fallback.
 * Each rule takes a `Lookup`, so it runs alike on the process environment and on a made-up one.
 * `real_home` tells a missing HOME apart from a found one, and its callers then choose the
 * temporary folder. `home` and `data_dir` pass in `process_env`, which can still find HOME in the
 * user database.
 */
#include "backend/core/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "backend/common/text.hpp"
#include "backend/core/environment.hpp"

namespace quorvia::paths {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProduct = "Quorvia";

std::optional<std::string> account_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // `sysconf` answers -1 when it has no limit to give, hence the fallback size. A record that does
  // not fit makes `getpwuid_r` fail, which reads as no home.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  if (found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  // Copied, because `pw_dir` points into `buffer`, which ends with this call.
  return std::string(found->pw_dir);
}

fs::path temp_dir() {
  std::error_code ec;
  // The `error_code` overload reports an unusable temporary folder instead of throwing.
  fs::path dir = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : dir;
}

std::optional<fs::path> real_home(const Lookup& lookup) {
  auto home = lookup("HOME");
  if (!home || home->empty()) return std::nullopt;
  return fs::path(*home);
}

fs::path or_default(const Lookup& lookup, std::string_view name, fs::path fallback) {
  if (auto value = lookup(name)) return fs::path(*value);
  return fallback;
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (name == "HOME" && (value == nullptr || *value == '\0')) return account_home();
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

fs::path home_with(const Lookup& lookup) { return real_home(lookup).value_or(temp_dir()); }

fs::path home() { return home_with(process_env); }

fs::path app_support_with(const Lookup& lookup) {
  const auto home = real_home(lookup);
#ifdef __APPLE__
  if (home) return *home / "Library" / "Application Support";
#else
  // Asked before the home folder, so an absolute value counts even without one; a relative value
  // is passed over.
  if (auto config = lookup("XDG_CONFIG_HOME"); config && fs::path(*config).is_absolute()) return *config;
  if (home) return *home / ".config";
#endif
  return temp_dir();
}

fs::path data_dir_with(const Lookup& lookup) {
  if (auto dir = lookup("QUORVIA_DATA_DIR")) return fs::path(*dir);
  const std::string_view env =
      environment::cloud_env_with([&lookup](std::string_view name) -> std::optional<std::string> {
        auto value = lookup(name);
        if (value && !text::valid_utf8(*value)) return std::nullopt;
        return value;
      });
  const std::string_view last = env == "local" ? "QuorviaLocal" : env == "prod" ? "Quorvia" : "QuorviaDev";
  // With HOME=/home/u, no XDG_CONFIG_HOME and "dev", Linux gives
  // /home/u/.config/Quorvia/QuorviaDev.
  return app_support_with(lookup) / kProduct / last;
}

fs::path probe_home_with(const Lookup& lookup) {
  return or_default(lookup, "QUORVIA_BROWSER_PROBE_HOME", home_with(lookup) / ".quorvia-browser-probe");
}

fs::path skills_dir_with(const Lookup& lookup) {
  return or_default(lookup, "QUORVIA_SKILLS_DIR", home_with(lookup) / kProduct / "skills");
}

fs::path recordings_dir_with(const Lookup& lookup) {
  return or_default(lookup, "QUORVIA_RECORDINGS_DIR", home_with(lookup) / kProduct / "recordings");
}

fs::path data_dir() { return data_dir_with(process_env); }

}  // namespace quorvia::paths
