#include "backend/common/local_time.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>

namespace quorvia::local_time {
namespace {

const date::time_zone* known_zone(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (...) {  // an unknown name, or no time zone database on this system
    return nullptr;
  }
}

}  // namespace

namespace {

std::string look_up_system_zone(const char* tz) {
  if (tz != nullptr) {
    std::string_view name = tz;
    if (name.starts_with(':')) name.remove_prefix(1);
    if (known_zone(name) != nullptr) return std::string(name);
  }
  try {
    if (const date::time_zone* current = date::current_zone()) return std::string(current->name());
  } catch (...) {  // the system does not say; callers then use the local offset
  }
  return {};
}

}  // namespace

std::string system_zone() {
  // Looked up once per value of TZ: finding the system's zone reads the file system every time.
  static std::mutex mutex;
  static std::optional<std::optional<std::string>> seen_tz;  // the TZ the kept answer is for
  static std::string kept;
  const char* tz = std::getenv("TZ");
  const std::optional<std::string> now = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
  std::lock_guard lock(mutex);
  if (!seen_tz || *seen_tz != now) {
    kept = look_up_system_zone(tz);
    seen_tz = now;
  }
  return kept;
}

WallTime wall_time(std::chrono::system_clock::time_point instant, std::string_view zone) {
  const auto seconds = date::floor<std::chrono::seconds>(instant);
  if (const date::time_zone* tz = known_zone(zone)) {
    try {
      const auto info = tz->get_info(seconds);
      return {std::chrono::local_seconds{tz->to_local(seconds).time_since_epoch()}, info.abbrev};
    } catch (...) {  // the database could not answer for this instant; use the local offset below
    }
  }
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm local{};
  long offset = 0;
  if (localtime_r(&t, &local) != nullptr) offset = local.tm_gmtoff;
  const char sign = offset < 0 ? '-' : '+';
  const long magnitude = offset < 0 ? -offset : offset;
  return {std::chrono::local_seconds{seconds.time_since_epoch() + std::chrono::seconds(offset)},
          fmt::format("UTC{}{:02}:{:02}", sign, magnitude / 3600, (magnitude % 3600) / 60)};
}

}  // namespace quorvia::local_time
