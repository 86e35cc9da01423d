#pragma once
// A task's trigger: checking and normalising the trigger the page or the assistant sends, reading and
// writing instant strings, turning local wall-clock times into instants, and the next run after a moment.
//
// Pure functions: the caller passes "now", and every function that needs local time takes the name of a
// zone of the system's time-zone database ("Europe/Berlin"). An empty name means the computer's current
// zone ($TZ when it names a zone, else the system's setting), looked up afresh on every call; a zone the
// database does not know is read as UTC. Nothing is cached, so any thread may call at any time.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend/common/json_fwd.hpp"

namespace quorvia::task_schedule {

// A UTC moment with nanosecond resolution (years 1678 to 2261). Callers take now from the system clock.
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;
// A wall-clock date and time without a zone.
using LocalTime = std::chrono::local_seconds;

// A failure of `validate` or `parse_instant`: one of the fixed sentences the page shows.
using Message = std::string;

// The failure result carrying a copy of `text`.
[[nodiscard]] inline std::unexpected<Message> err(std::string_view text) { return std::unexpected(Message(text)); }

// The normalised trigger (one of the six shapes, keys in their fixed order) or the sentence saying what
// is wrong with it. null, an object without "type" or with an empty one mean "manual"; a "once" time must
// be strictly later than `now`.
[[nodiscard]] std::expected<Json, Message> validate(const Json& trigger, Instant now, std::string_view zone = {});

// A new or changed trigger as stored (`validate`) and its first next run (an instant string, or null when
// it has none), judged against `now`.
[[nodiscard]] std::expected<std::pair<Json, Json>, Message> scheduled(const Json& trigger, Instant now,
                                                                      std::string_view zone = {});

// The first run strictly after `now`, or nothing (manual, a past or unreadable once, anything unreadable).
// Reads a stored trigger without validating it and never fails. Interval counts of zero or less, and
// intervals that leave the representable range, give nothing. Daily and weekly runs step through the
// local calendar dates from today to a week ahead, so a daylight-saving change never skips or repeats one.
[[nodiscard]] std::optional<Instant> next_run(const Json& trigger, Instant now, std::string_view zone = {});

// Reads a date-time a person or the assistant wrote: RFC 3339 or "YYYY-MM-DD[(T| )HH:MM[:SS[.fff]]][±HH:MM]"
// ("Z" stands for +00:00; a blank before the time needs seconds when an offset follows). Without an
// offset the text is local wall-clock time; a date alone is local midnight. Fails with "Choose a date
// and time for the timer." for a non-text and "The timer's date and time could not be read." otherwise,
// also for moments outside the years an Instant holds.
[[nodiscard]] std::expected<Instant, Message> parse_instant(const Json& value, std::string_view zone = {});

// Reads an instant the system stored: an RFC 3339 date-time ("T" or "t", seconds with an optional
// fraction, and "Z", "z" or ±HH:MM), the form `iso` writes. Nothing for any other text (a date alone, a
// time without seconds or without an offset) and for moments outside the years an Instant holds.
[[nodiscard]] std::optional<Instant> parse_rfc3339(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS+00:00", with six fraction digits (microseconds, truncated) before the offset when
// the instant has any.
[[nodiscard]] std::string iso(Instant instant);

// The instant that the wall-clock time names in the zone. A time that occurs twice (clocks going back)
// gives the earlier instant; a time in a gap (clocks going forward) is moved one hour later first, so
// 02:30 in a gap from 02:00 to 03:00 is 03:30. Nothing when even that does not exist.
[[nodiscard]] std::optional<Instant> local(LocalTime time, std::string_view zone = {});

// The lenient integer: a JSON integer within the signed 64-bit range, or a text of ASCII digits only
// (Unicode white space around it allowed) that fits it. Fractions and exponents (even 5.0), signs and
// every other value give nothing.
[[nodiscard]] std::optional<std::int64_t> read_int(const Json& value);

// (hour, minute) of an exact "HH:MM" on the 24-hour clock; nothing is trimmed.
[[nodiscard]] std::optional<std::pair<int, int>> valid_time(std::string_view text);

}  // namespace quorvia::task_schedule
