#pragma once
// This computer's time zone, and instants as the wall clock of a named zone shows them, read from the
// system's time zone database. Any thread may call these.
#include <chrono>
#include <string>
#include <string_view>

namespace quorvia::local_time {

// The system's IANA time-zone name: $TZ when it names one, else what /etc/localtime or /etc/timezone
// say; empty when the system cannot tell. Looked up once per process and again when $TZ changes.
[[nodiscard]] std::string system_zone();

// An instant as a clock on the wall shows it.
struct WallTime {
  std::chrono::local_seconds time;
  std::string zone;  // the zone's abbreviation ("CET", "-03"), or "UTC+hh:mm" for the system's local offset
};

// `instant`, to the second, in the zone named `zone` (an IANA name). When no zone is given or the time
// zone database does not know it, the system's local offset is used.
[[nodiscard]] WallTime wall_time(std::chrono::system_clock::time_point instant, std::string_view zone);

}  // namespace quorvia::local_time
