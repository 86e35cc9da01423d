/*
 * Turns a loosely written trigger into one stored form and works out when its task is due next.
 * `scheduled` chains the two steps: `validate` normalises the trigger, then `next_run` computes on
 * the result. Written times go through `read_written`, which splits the text without applying a
 * zone; they become an Instant either by subtracting the written offset or through `resolve`,
 * which asks the zone database. Interval repeats are arithmetic on `now`, while daily and weekly
 * ones walk local dates. Range checks come before the arithmetic that could overflow a nanosecond
 * count.
 */
#include "backend/tasks/task_schedule.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include "backend/common/json.hpp"
#include "backend/common/local_time.hpp"
#include "backend/common/text.hpp"

namespace quorvia::task_schedule {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// Whole seconds that an Instant holds on both sides, one short of its ends so the nanosecond part fits.
constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1;
// Integer division truncates toward zero, so the two bounds are -9223372035 and 9223372035
// seconds; a fraction of up to 999999999 ns can be added at either end.
constexpr std::int64_t kMinSeconds = std::numeric_limits<std::int64_t>::min() / kNanosPerSecond + 1;

// The shared static null lets callers bind the answer to a reference whether or not the key
// exists. A reference to a found member lives only as long as `object`.
const Json& member(const Json& object, const char* key) {
  static const Json kNull;
  const auto found = object.find(key);
  return found == object.end() ? kNull : *found;
}

// The range is tested in whole seconds, before the multiplication that could overflow. `nanos`
// counts forward from `moment`, from 0 to 999999999, also for moments before 1970.
std::optional<Instant> instant_at(date::sys_seconds moment, std::int64_t nanos = 0) {
  const std::int64_t s = moment.time_since_epoch().count();
  if (s < kMinSeconds || s > kMaxSeconds) return std::nullopt;
  return Instant{nanoseconds{s * kNanosPerSecond + nanos}};
}

// Floor rather than truncation: half a second before 1970 gives second -1, not 0, so the remaining
// fraction is never negative.
date::sys_seconds seconds_of(Instant instant) { return date::floor<seconds>(instant); }

// The zone named, or the computer's; nullptr stands for UTC (an unknown name, or no zone database).
const date::time_zone* zone_of(std::string_view name) {
  try {
    if (!name.empty()) return date::locate_zone(name);
    const std::string system = local_time::system_zone();
    if (!system.empty()) return date::locate_zone(system);
  } catch (...) {  // not in the database: read as UTC below
  }
  return nullptr;
}

date::local_seconds local_of(Instant instant, const date::time_zone* tz) {
  const date::sys_seconds s = seconds_of(instant);
  if (tz == nullptr) return date::local_seconds{s.time_since_epoch()};
  return tz->to_local(s);
}

// In Berlin, 02:30 on the spring date fails at step 0; step 1 tries 03:30, whose offset of +2
// hours gives 01:30 UTC. The zone lookup can throw, so callers need a catch around this.
std::optional<Instant> resolve(date::local_seconds wall, const date::time_zone* tz) {
  if (tz == nullptr) return instant_at(date::sys_seconds{wall.time_since_epoch()});
  // A gap is stepped over by one hour once; a longer gap has no answer.
  for (int step = 0; step < 2; ++step) {
    const date::local_seconds t = wall + hours{step};
    const date::local_info info = tz->get_info(t);
    // For a repeated time `first` is the offset in force before clocks went back: the earlier instant.
    if (info.result == date::local_info::unique || info.result == date::local_info::ambiguous) {
      return instant_at(date::sys_seconds{t.time_since_epoch() - info.first.offset});
    }
  }
  return std::nullopt;
}

// The parts of a written date-time, before any zone is applied.
struct Written {
  date::year_month_day date;
  seconds time_of_day{0};
  std::int64_t nanos = 0;
  std::optional<seconds> offset;
  bool rfc3339 = false;  // "T" (or "t"), seconds and an offset: the form stored instants take
};

// A forward-only reader over text it does not own. The single-character and fixed-width reads move
// on only when they succeed, so a failed `take` can be followed by a try for another character.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool take(char c) {
    if (!at(c)) return false;
    ++i_;
    return true;
  }
  // Exactly `n` ASCII digits.
  bool digits(int n, int& out) {
    // `i_` never passes the end, so this unsigned subtraction cannot wrap, and the loop below
    // stays inside the text.
    if (s_.size() - i_ < static_cast<std::size_t>(n)) return false;
    int value = 0;
    for (int k = 0; k < n; ++k) {
      const char c = s_[i_ + k];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    out = value;
    i_ += n;
    return true;
  }
  // One or more ASCII digits read as a fraction of a second, in nanoseconds (digits past the ninth cut).
  bool fraction(std::int64_t& nanos) {
    std::int64_t value = 0;
    int count = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      // Digits past the ninth are consumed but not added, which keeps the value below one second.
      // Shorter fractions are padded afterwards: ".5" becomes 500000000, ".1234567891" becomes
      // 123456789.
      if (count < 9) value = value * 10 + (s_[i_] - '0');
      ++count;
      ++i_;
    }
    if (count == 0) return false;
    for (int k = count; k < 9; ++k) value *= 10;
    nanos = value;
    return true;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// Reads the whole text as one of the accepted forms: a date alone; a date, "T" or a blank, and HH:MM with
// optional seconds and fraction; then an optional offset ±HH:MM (after a blank only with seconds). The
// RFC 3339 spellings "t" and lower-case "z" are read where that form allows them (seconds, an offset).
std::optional<Written> read_written(std::string_view s) {
  Cursor c{s};
  int y = 0, mo = 0, d = 0;
  if (!c.digits(4, y) || !c.take('-') || !c.digits(2, mo) || !c.take('-') || !c.digits(2, d)) return std::nullopt;
  Written out;
  out.date = date::year{y} / date::month(static_cast<unsigned>(mo)) / date::day(static_cast<unsigned>(d));
  // The digits alone allow month 13 or 30 February; the calendar check refuses both before any
  // arithmetic uses the date.
  if (!out.date.ok()) return std::nullopt;
  if (c.done()) return out;

  // The separator is noted before `take` consumes it, because the rules for "t" and for a blank
  // depend on what follows the time.
  const bool rfc_t = c.at('t');
  const bool blank = c.at(' ');
  if (!c.take('T') && !c.take('t') && !c.take(' ')) return std::nullopt;
  int h = 0, m = 0, sec = 0;
  if (!c.digits(2, h) || !c.take(':') || !c.digits(2, m)) return std::nullopt;
  bool has_seconds = false;
  if (c.take(':')) {
    if (!c.digits(2, sec)) return std::nullopt;
    has_seconds = true;
    if (c.take('.') && !c.fraction(out.nanos)) return std::nullopt;
  }
  // Second 60 is refused too, so a leap second cannot be written.
  if (h > 23 || m > 59 || sec > 59) return std::nullopt;
  out.time_of_day = hours{h} + minutes{m} + seconds{sec};

  if (c.done()) {
    if (rfc_t) return std::nullopt;
    return out;
  }
  if (blank && !has_seconds) return std::nullopt;
  // Both callers have already replaced "Z" by "+00:00", so the lower-case letter is the one zone
  // letter left to read here.
  if (c.take('z')) {
    if (!has_seconds || blank || !c.done()) return std::nullopt;
    out.offset = seconds{0};
    out.rfc3339 = true;
    return out;
  }
  // The sign is remembered before it is consumed and applied to hours and minutes together:
  // "-02:30" is -9000 seconds.
  const bool minus = c.at('-');
  if (!c.take('+') && !c.take('-')) return std::nullopt;
  int oh = 0, om = 0;
  if (!c.digits(2, oh) || !c.take(':') || !c.digits(2, om) || !c.done()) return std::nullopt;
  if (oh > 23 || om > 59) return std::nullopt;
  if (rfc_t && !has_seconds) return std::nullopt;
  const seconds offset = hours{oh} + minutes{om};
  out.offset = minus ? -offset : offset;
  out.rfc3339 = has_seconds && !blank;
  return out;
}

// `count` must be positive and `now` not before 1970. Dividing the remaining room by the step
// tests the limit without computing a product that might overflow. With count 15 and a unit of 60
// the answer is 900 seconds after `now`.
std::optional<Instant> add_checked(Instant now, std::int64_t count, std::int64_t unit_seconds) {
  const std::int64_t step = unit_seconds * kNanosPerSecond;
  const std::int64_t room = std::numeric_limits<std::int64_t>::max() - now.time_since_epoch().count();
  if (count > room / step) return std::nullopt;
  return now + nanoseconds{count * step};
}

// Builds a new object from the members it has checked, so anything else in the trigger is dropped.
// Which members are needed depends on "repeat": "every" for intervals, "time" for daily, "time"
// and "days" for weekly.
std::expected<Json, Message> validate_recurring(const Json& trigger) {
  const Json& repeat_value = member(trigger, "repeat");
  if (!repeat_value.is_string()) return err("Choose how often the task repeats.");
  const std::string& repeat = repeat_value.get_ref<const std::string&>();

  if (repeat == "minutes" || repeat == "hours") {
    const std::int64_t low = repeat == "minutes" ? 5 : 1;
    const std::int64_t high = repeat == "minutes" ? 1440 : 168;
    const auto every = read_int(member(trigger, "every"));
    if (!every || *every < low || *every > high) {
      return err(fmt::format("Repeat every {} to {} {}.", low, high, repeat));
    }
    Json out = Json::object();
    out["type"] = "recurring";
    out["repeat"] = repeat;
    // The integer is stored even when the trigger held the text "15", because `next_run` counts
    // nothing but a JSON integer as an interval.
    out["every"] = *every;
    return out;
  }
  if (repeat != "daily" && repeat != "weekly") return err("Choose how often the task repeats.");

  const Json& time = member(trigger, "time");
  if (!time.is_string() || !valid_time(time.get_ref<const std::string&>())) {
    return err("Choose a time of day, as HH:MM.");
  }
  Json out = Json::object();
  out["type"] = "recurring";
  out["repeat"] = repeat;
  out["time"] = time;
  if (repeat == "daily") return out;

  std::vector<std::int64_t> days;
  if (const Json& given = member(trigger, "days"); given.is_array()) {
    for (const Json& element : given) {
      const auto day = read_int(element);
      // Elements that are not a day from 1 to 7 are skipped rather than refused. After sorting and
      // removing repeats, [5, "1", 5, 9] is stored as [1, 5]; the trigger fails only if no day
      // remains.
      if (day && *day >= 1 && *day <= 7) days.push_back(*day);
    }
  }
  std::ranges::sort(days);
  days.erase(std::unique(days.begin(), days.end()), days.end());
  if (days.empty()) return err("Choose at least one day of the week.");
  out["days"] = days;
  return out;
}

// Serves daily and weekly triggers alike without looking at "repeat": the presence of "days" makes
// the difference. A time that cannot be read gives no run.
std::optional<Instant> next_of_day_time(const Json& trigger, Instant now, std::string_view zone) {
  const Json& time = member(trigger, "time");
  if (!time.is_string()) return std::nullopt;
  const auto hm = valid_time(time.get_ref<const std::string&>());
  if (!hm) return std::nullopt;

  // Indexed by ISO weekday, Monday 1 to Sunday 7; slot 0 stays unused. The range tests below keep
  // stored values from indexing outside it.
  bool wanted[8] = {};
  bool any = false;
  if (const Json& days = member(trigger, "days"); days.is_array()) {
    for (const Json& element : days) {
      if (!element.is_number_integer()) continue;
      // Set for an integer outside 1 to 7 as well, so [9] selects no day, whereas a missing or
      // empty list selects every day.
      any = true;
      if (element.is_number_unsigned()) {
        if (const auto v = element.get<std::uint64_t>(); v >= 1 && v <= 7) wanted[v] = true;
      } else if (const auto v = element.get<std::int64_t>(); v >= 1 && v <= 7) {
        wanted[v] = true;
      }
    }
  }
  if (!any) std::fill(std::begin(wanted), std::end(wanted), true);

  const date::time_zone* tz = zone_of(zone);
  // The local dates themselves are stepped, today and the seven after it: stepping by 24 hours from now
  // would skip or repeat a date across a daylight-saving change.
  const date::local_days today = date::floor<date::days>(local_of(now, tz));
  const seconds at = hours{hm->first} + minutes{hm->second};
  // Eight dates, not seven: on a Monday at 10:00, a trigger for Mondays at 09:00 fails for today
  // and is met by the Monday at offset 7.
  for (int i = 0; i <= 7; ++i) {
    const date::local_days day = today + date::days{i};
    if (!wanted[date::weekday{day}.iso_encoding()]) continue;
    const auto candidate = resolve(day + at, tz);
    // A date on which the time cannot be resolved is passed over and the next wanted date is
    // tried. The strict comparison keeps a run that is due exactly now from being returned again.
    if (candidate && *candidate > now) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::pair<Json, Json>, Message> scheduled(const Json& trigger, Instant now, std::string_view zone) {
  auto normalised = validate(trigger, now, zone);
  if (!normalised) return std::unexpected(std::move(normalised).error());
  // Computed from the normalised trigger, since `next_run` would not accept an interval still
  // written as text. Both steps share one `now`, so a timer that passes validation is still in the
  // future here.
  const auto next = next_run(*normalised, now, zone);
  Json next_run_at = next ? Json(iso(*next)) : Json();
  return std::pair{std::move(*normalised), std::move(next_run_at)};
}

std::optional<std::int64_t> read_int(const Json& value) {
  // Unsigned values come first because the library's `is_number_integer` is true for them too, and
  // reading a larger one as signed would change its value.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_string()) return std::nullopt;
  const std::string_view digits = text::trim(value.get_ref<const std::string&>());
  // The digit test is needed besides `from_chars`, which would accept a leading minus. A text of
  // digits too large for 64 bits passes this test and fails at the conversion.
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return out;
}

std::optional<std::pair<int, int>> valid_time(std::string_view text) {
  const auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  // The length is tested first, so the indexing after it stays in range. "07:45" gives 7 and 45;
  // "7:45" has four characters and gives nothing.
  if (text.size() != 5 || text[2] != ':' || !digit(0) || !digit(1) || !digit(3) || !digit(4)) return std::nullopt;
  const int hour = (text[0] - '0') * 10 + (text[1] - '0');
  const int minute = (text[3] - '0') * 10 + (text[4] - '0');
  if (hour > 23 || minute > 59) return std::nullopt;
  return std::pair{hour, minute};
}

std::optional<Instant> local(LocalTime time, std::string_view zone) {
  try {
    return resolve(date::local_seconds{time.time_since_epoch()}, zone_of(zone));
  } catch (...) {  // the zone database could not answer for this date
    return std::nullopt;
  }
}

std::string iso(Instant instant) {
  const std::int64_t count = instant.time_since_epoch().count();
  // The remainder of a negative count is negative in C++, so it is shifted into 0 to 999999999.
  // One nanosecond before 1970 gives 999999999, which fits the floored second -1 printed with it.
  const std::int64_t nanos = (count % kNanosPerSecond + kNanosPerSecond) % kNanosPerSecond;
  const date::sys_seconds s = seconds_of(instant);
  const date::sys_days day = date::floor<date::days>(s);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss time{s - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                time.hours().count(), time.minutes().count(), time.seconds().count());
  if (nanos >= 1000) out += fmt::format(".{:06}", nanos / 1000);
  out += "+00:00";
  return out;
}

std::expected<Instant, Message> parse_instant(const Json& value, std::string_view zone) {
  if (!value.is_string()) return err("Choose a date and time for the timer.");
  const std::string written = text::replace_all(value.get_ref<const std::string&>(), "Z", "+00:00");
  const auto parts = read_written(written);
  if (!parts) return err("The timer's date and time could not be read.");
  std::optional<Instant> instant;
  if (parts->offset) {
    // A written offset is subtracted to reach UTC: 12:00 with +02:00 is 10:00. The zone argument
    // plays no part on this path.
    instant = instant_at(date::sys_days{parts->date} + parts->time_of_day - *parts->offset, parts->nanos);
  } else {
    const LocalTime wall{(date::local_days{parts->date} + parts->time_of_day).time_since_epoch()};
    const auto whole = local(wall, zone);
    // Zones are resolved in whole seconds, so the fraction is added afterwards, once it is known
    // to fit.
    if (whole && *whole <= Instant::max() - nanoseconds{parts->nanos}) instant = *whole + nanoseconds{parts->nanos};
  }
  if (instant) return *instant;
  return err("The timer's date and time could not be read.");
}

std::optional<Instant> parse_rfc3339(std::string_view text) {
  const std::string written = text::replace_all(text, "Z", "+00:00");
  const auto parts = read_written(written);
  // `read_written` sets this flag only where it has also set an offset, which is why the offset
  // can be used below without another test.
  if (!parts || !parts->rfc3339) return std::nullopt;
  return instant_at(date::sys_days{parts->date} + parts->time_of_day - *parts->offset, parts->nanos);
}

std::expected<Json, Message> validate(const Json& trigger, Instant now, std::string_view zone) {
  if (trigger.is_null()) return Json{{"type", "manual"}};
  if (!trigger.is_object()) return err("The schedule could not be read.");
  const Json& type = member(trigger, "type");
  // A "type" that is not a text counts as manual, like a missing or empty one; an unknown text is
  // refused at the end.
  const std::string kind =
      type.is_string() && !type.get_ref<const std::string&>().empty() ? type.get<std::string>() : "manual";

  if (kind == "manual") return Json{{"type", "manual"}};
  if (kind == "once") {
    auto at = parse_instant(member(trigger, "at"), zone);
    if (!at) return std::unexpected(std::move(at).error());
    if (*at <= now) return err("The timer's time has already passed. Choose a later one.");
    Json out = Json::object();
    out["type"] = "once";
    // Stored in UTC, so a later change of the computer's zone does not move the timer: 09:00 in a
    // Berlin summer is kept as 07:00 with +00:00.
    out["at"] = iso(*at);
    return out;
  }
  if (kind == "recurring") return validate_recurring(trigger);
  return err("Unknown kind of schedule '" + kind + "'.");
}

// Works on stored data, so each member's type is tested again and a mismatch gives no run instead
// of an exception.
std::optional<Instant> next_run(const Json& trigger, Instant now, std::string_view zone) {
  if (!trigger.is_object()) return std::nullopt;
  const Json& type = member(trigger, "type");
  if (!type.is_string()) return std::nullopt;
  try {
    if (type == "once") {
      const auto at = parse_instant(member(trigger, "at"), zone);
      if (at && *at > now) return *at;
      return std::nullopt;
    }
    if (type != "recurring") return std::nullopt;
    const Json& repeat = member(trigger, "repeat");
    if (!repeat.is_string()) return std::nullopt;
    if (repeat == "hours" || repeat == "minutes") {
      // Only a JSON integer counts here. A count of zero or less would make the task due at every look;
      // the scheduler would start it again and again, so such a trigger has no next run.
      const Json& every = member(trigger, "every");
      const auto count = every.is_number_integer() ? read_int(every) : std::nullopt;
      if (!count || *count <= 0) return std::nullopt;
      // Intervals count from `now`, not from the previous due time: 30 minutes asked for at 10:07
      // gives 10:37.
      return add_checked(now, *count, repeat == "hours" ? 3600 : 60);
    }
    return next_of_day_time(trigger, now, zone);
  } catch (...) {  // the zone database could not answer; no next run rather than a failure
    return std::nullopt;
  }
}

}  // namespace quorvia::task_schedule
