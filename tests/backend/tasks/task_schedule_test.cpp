/*
 * Checks the schedule code: reading and normalising a trigger, finding its next run, and turning
 * times to and from text. Local times are resolved in a named zone and compared in UTC, with much
 * of the attention on clock changes, skipped dates and the end of the representable range. `utc`
 * and `wall` build the inputs, and `shown` turns an optional instant into text, so a missing
 * result compares as "none". One case checks a whole year of results against lines produced by a
 * Python script, so python3 must be available to run it.
 */
#include "backend/tasks/task_schedule.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "backend/common/json.hpp"
#include "tests/support/build_tree.hpp"

namespace quorvia::task_schedule {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::string_view kBerlin = "Europe/Berlin";
constexpr std::string_view kNewYork = "America/New_York";

// "YYYY-MM-DDTHH:MM:SS" in UTC, plus `nanos`.
Instant utc(const char* text, std::int64_t nanos = 0) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // All six numbers must be read; a shorter text in a case fails here instead of passing as
  // midnight.
  EXPECT_EQ(std::sscanf(text, "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s), 6) << text;
  const std::chrono::sys_days day{std::chrono::year{y} / mo / d};
  return Instant{day} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{nanos};
}

// A wall-clock reading without a zone, so it may name a time that occurs twice or not at all once
// a zone is applied.
LocalTime wall(int y, unsigned mo, unsigned d, int h, int mi) {
  return LocalTime{std::chrono::local_days{std::chrono::year{y} / mo / d}} + hours{h} + minutes{mi};
}

std::string shown(const std::optional<Instant>& instant) { return instant ? iso(*instant) : "none"; }

TEST(TaskSchedule, ValidateNormalisesOrRefuses) {
  struct Case {
    const char* trigger;
    const char* want;  // the normalised trigger's text, or the refusal sentence
  };
  // A missing, empty or non-text type counts as manual, while an unknown word is refused. Fields
  // that the kind of schedule doesn't use are dropped. In the weekly case 9, "x", 2.0 and null
  // fall out, and the rest is sorted without duplicates to [1,3,7].
  const Case kCases[] = {
      {"null", R"({"type":"manual"})"},
      {"{}", R"({"type":"manual"})"},
      {R"({"type":""})", R"({"type":"manual"})"},
      {R"({"type":7,"at":"2031-01-01"})", R"({"type":"manual"})"},
      {R"({"type":"manual","at":"2031-01-01T00:00:00Z","every":5})", R"({"type":"manual"})"},
      {R"("manual")", "The schedule could not be read."},
      {"[]", "The schedule could not be read."},
      {R"({"type":"yearly"})", "Unknown kind of schedule 'yearly'."},
      {R"({"type":"Once","at":"2031-01-01"})", "Unknown kind of schedule 'Once'."},
      // once: any accepted form, always stored in UTC (local forms in Berlin, UTC+1 in January)
      {R"({"type":"once","at":"2030-01-02T03:04:05Z"})", R"({"type":"once","at":"2030-01-02T03:04:05+00:00"})"},
      // the page's form: UTC with milliseconds and "Z"; "" when no valid time was entered
      {R"({"type":"once","at":"2030-01-02T03:04:00.000Z"})", R"({"type":"once","at":"2030-01-02T03:04:00+00:00"})"},
      {R"({"type":"once","at":"2030-01-02T03:04:05.678Z"})",
       R"({"type":"once","at":"2030-01-02T03:04:05.678000+00:00"})"},
      {R"({"type":"once","at":""})", "The timer's date and time could not be read."},
      {R"({"at":"2030-01-02T10:04:05+07:00","type":"once"})", R"({"type":"once","at":"2030-01-02T03:04:05+00:00"})"},
      {R"({"type":"once","at":"2030-01-02 03:04"})", R"({"type":"once","at":"2030-01-02T02:04:00+00:00"})"},
      {R"({"type":"once","at":"2030-01-02"})", R"({"type":"once","at":"2030-01-01T23:00:00+00:00"})"},
      {R"({"type":"once"})", "Choose a date and time for the timer."},
      {R"({"type":"once","at":1893456000})", "Choose a date and time for the timer."},
      {R"({"type":"once","at":"next Tuesday"})", "The timer's date and time could not be read."},
      {R"({"type":"once","at":"9999-12-31T00:00:00Z"})", "The timer's date and time could not be read."},
      {R"({"type":"once","at":"2029-06-01T00:00:00Z"})", "The timer's time has already passed. Choose a later one."},
      {R"({"type":"once","at":"2030-01-01T00:00:00Z"})", "The timer's time has already passed. Choose a later one."},
      {R"({"type":"once","at":"2030-01-01T00:00:01Z"})", R"({"type":"once","at":"2030-01-01T00:00:01+00:00"})"},
      // intervals
      {R"({"type":"recurring","repeat":"minutes","every":5,"time":"09:00"})",
       R"({"type":"recurring","repeat":"minutes","every":5})"},
      {R"({"type":"recurring","repeat":"minutes","every":" 1440 "})",
       R"({"type":"recurring","repeat":"minutes","every":1440})"},
      {R"({"type":"recurring","repeat":"minutes","every":"1440"})",
       R"({"type":"recurring","repeat":"minutes","every":1440})"},
      {R"({"type":"recurring","repeat":"minutes","every":4})", "Repeat every 5 to 1440 minutes."},
      {R"({"type":"recurring","repeat":"minutes","every":1441})", "Repeat every 5 to 1440 minutes."},
      {R"({"type":"recurring","repeat":"minutes","every":5.0})", "Repeat every 5 to 1440 minutes."},
      {R"({"type":"recurring","repeat":"minutes","every":"30 minutes"})", "Repeat every 5 to 1440 minutes."},
      {R"({"type":"recurring","repeat":"minutes"})", "Repeat every 5 to 1440 minutes."},
      {R"({"type":"recurring","repeat":"hours","every":0})", "Repeat every 1 to 168 hours."},
      {R"({"type":"recurring","repeat":"hours","every":169})", "Repeat every 1 to 168 hours."},
      {R"({"type":"recurring","repeat":"hours","every":168})", R"({"type":"recurring","repeat":"hours","every":168})"},
      {R"({"type":"recurring","repeat":"hours","every":18446744073709551615})", "Repeat every 1 to 168 hours."},
      {R"({"type":"recurring"})", "Choose how often the task repeats."},
      {R"({"type":"recurring","repeat":"Daily","time":"09:00"})", "Choose how often the task repeats."},
      {R"({"type":"recurring","repeat":["daily"],"time":"09:00"})", "Choose how often the task repeats."},
      // times of day
      {R"({"type":"recurring","repeat":"daily","time":"07:30","days":[1]})",
       R"({"type":"recurring","repeat":"daily","time":"07:30"})"},
      {R"({"type":"recurring","repeat":"daily","time":"00:00"})",
       R"({"type":"recurring","repeat":"daily","time":"00:00"})"},
      {R"({"type":"recurring","repeat":"daily","time":"23:59"})",
       R"({"type":"recurring","repeat":"daily","time":"23:59"})"},
      {R"({"type":"recurring","repeat":"daily","time":"7:30"})", "Choose a time of day, as HH:MM."},
      {R"({"type":"recurring","repeat":"daily","time":" 07:30"})", "Choose a time of day, as HH:MM."},
      {R"({"type":"recurring","repeat":"daily","time":"24:00"})", "Choose a time of day, as HH:MM."},
      {R"({"type":"recurring","repeat":"daily","time":"12:60"})", "Choose a time of day, as HH:MM."},
      {R"({"type":"recurring","repeat":"daily","time":"12-30"})", "Choose a time of day, as HH:MM."},
      {R"({"type":"recurring","repeat":"weekly","time":930,"days":[1]})", "Choose a time of day, as HH:MM."},
      {R"({"type":"recurring","repeat":"daily"})", "Choose a time of day, as HH:MM."},
      // weekly day sets
      {R"({"type":"recurring","repeat":"weekly","time":"09:00","days":[7,"1",1,9,"x",3,2.0,null]})",
       R"({"type":"recurring","repeat":"weekly","time":"09:00","days":[1,3,7]})"},
      {R"({"type":"recurring","repeat":"weekly","time":"09:00","days":[0,8]})", "Choose at least one day of the week."},
      {R"({"type":"recurring","repeat":"weekly","time":"09:00","days":"1"})", "Choose at least one day of the week."},
      {R"({"type":"recurring","repeat":"weekly","time":"09:00"})", "Choose at least one day of the week."},
  };
  // This is the boundary for the timer cases: a time equal to it has already passed, and one
  // second later is accepted.
  const Instant now = utc("2030-01-01T00:00:00");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.trigger);
    const auto got = validate(Json::parse(c.trigger), now, kBerlin);
    EXPECT_EQ(got ? got->dump() : got.error(), c.want);
  }
}

TEST(TaskSchedule, NextRunOfEachShape) {
  struct Case {
    const char* label;
    const char* trigger;
    const char* now;  // UTC
    // Added to `now`, to show which schedules keep the fraction of a second and which don't.
    std::int64_t now_nanos;
    std::string_view zone;
    const char* want;
  };
  // Intervals count from `now`, so 10:00:13.5 plus 30 minutes is 10:30:13.5, while times of day
  // fall on whole seconds. In the spring gap 02:30 in Berlin is read with the offset from before
  // the change, 01:30 UTC, which clocks show as 03:30. In the repeated autumn hour the first 02:30
  // counts, at UTC+2, so 00:30 UTC. On the 25-hour Sunday the case starts at 00:30 local time,
  // past 00:10, so the run waits for the following Sunday.
  const Case kCases[] = {
      {"manual", R"({"type":"manual","at":"2031-01-01T00:00:00+00:00"})", "2030-01-01T00:00:00", 0, kBerlin, "none"},
      {"no type", R"({"repeat":"daily","time":"09:00"})", "2030-01-01T00:00:00", 0, kBerlin, "none"},
      {"not an object", R"("daily")", "2030-01-01T00:00:00", 0, kBerlin, "none"},
      {"once ahead", R"({"type":"once","at":"2030-01-01T00:00:01+00:00"})", "2030-01-01T00:00:00", 0, kBerlin,
       "2030-01-01T00:00:01+00:00"},
      {"once now", R"({"type":"once","at":"2030-01-01T00:00:00+00:00"})", "2030-01-01T00:00:00", 0, kBerlin, "none"},
      {"once past", R"({"type":"once","at":"2029-01-01T00:00:00+00:00"})", "2030-01-01T00:00:00", 0, kBerlin, "none"},
      {"once unreadable", R"({"type":"once","at":"soon"})", "2030-01-01T00:00:00", 0, kBerlin, "none"},
      {"every 30 minutes keeps the fraction", R"({"type":"recurring","repeat":"minutes","every":30})",
       "2030-01-01T10:00:13", 500'000'000, kBerlin, "2030-01-01T10:30:13.500000+00:00"},
      {"every 2 hours", R"({"type":"recurring","repeat":"hours","every":2})", "2030-01-01T23:00:00", 0, kBerlin,
       "2030-01-02T01:00:00+00:00"},
      {"every as text is not read", R"({"type":"recurring","repeat":"minutes","every":"30"})", "2030-01-01T10:00:00", 0,
       kBerlin, "none"},
      {"every zero", R"({"type":"recurring","repeat":"minutes","every":0})", "2030-01-01T10:00:00", 0, kBerlin, "none"},
      {"every negative", R"({"type":"recurring","repeat":"hours","every":-3})", "2030-01-01T10:00:00", 0, kBerlin,
       "none"},
      {"every past the end of time", R"({"type":"recurring","repeat":"hours","every":9223372036854775807})",
       "2030-01-01T10:00:00", 0, kBerlin, "none"},
      {"repeat not a text", R"({"type":"recurring","repeat":1,"every":5})", "2030-01-01T10:00:00", 0, kBerlin, "none"},
      {"daily bad time", R"({"type":"recurring","repeat":"daily","time":"9:00"})", "2030-01-01T10:00:00", 0, kBerlin,
       "none"},
      // Berlin is UTC+1 in winter, UTC+2 in summer.
      {"daily before its time", R"({"type":"recurring","repeat":"daily","time":"09:00"})", "2025-01-15T07:59:00", 0,
       kBerlin, "2025-01-15T08:00:00+00:00"},
      {"daily at its time", R"({"type":"recurring","repeat":"daily","time":"09:00"})", "2025-01-15T08:00:00", 0,
       kBerlin, "2025-01-16T08:00:00+00:00"},
      {"daily whole seconds", R"({"type":"recurring","repeat":"daily","time":"09:00"})", "2025-01-15T07:59:59",
       999'999'999, kBerlin, "2025-01-15T08:00:00+00:00"},
      {"weekly Monday asked on a Monday after its time",
       R"({"type":"recurring","repeat":"weekly","time":"09:00","days":[1]})", "2025-01-13T09:00:00", 0, kBerlin,
       "2025-01-20T08:00:00+00:00"},
      {"weekly set picks the next day", R"({"type":"recurring","repeat":"weekly","time":"09:00","days":[2,5]})",
       "2025-01-15T09:00:00", 0, kBerlin, "2025-01-17T08:00:00+00:00"},
      {"weekly stored days that are not integers mean every day",
       R"({"type":"recurring","repeat":"weekly","time":"09:00","days":["1"]})", "2025-01-15T09:00:00", 0, kBerlin,
       "2025-01-16T08:00:00+00:00"},
      {"weekly days out of range never match", R"({"type":"recurring","repeat":"weekly","time":"09:00","days":[9]})",
       "2025-01-15T09:00:00", 0, kBerlin, "none"},
      // month and year ends
      {"into 29 February", R"({"type":"recurring","repeat":"daily","time":"09:00"})", "2024-02-28T09:00:00", 0, kBerlin,
       "2024-02-29T08:00:00+00:00"},
      {"30 April to 1 May", R"({"type":"recurring","repeat":"daily","time":"09:00"})", "2025-04-30T09:00:00", 0,
       kBerlin, "2025-05-01T07:00:00+00:00"},
      {"new year", R"({"type":"recurring","repeat":"weekly","time":"09:00","days":[4]})", "2025-12-31T09:00:00", 0,
       kBerlin, "2026-01-01T08:00:00+00:00"},
      // daylight saving: Berlin 2025-03-30 02:00 -> 03:00, 2025-10-26 03:00 -> 02:00
      {"time in the spring gap runs an hour later", R"({"type":"recurring","repeat":"daily","time":"02:30"})",
       "2025-03-29T23:00:00", 0, kBerlin, "2025-03-30T01:30:00+00:00"},
      {"time in the repeated autumn hour runs at the first", R"({"type":"recurring","repeat":"daily","time":"02:30"})",
       "2025-10-25T22:00:00", 0, kBerlin, "2025-10-26T00:30:00+00:00"},
      {"Sunday after the last hour of Saturday before spring",
       R"({"type":"recurring","repeat":"weekly","time":"10:00","days":[7]})", "2025-03-29T22:30:00", 0, kBerlin,
       "2025-03-30T08:00:00+00:00"},
      {"Sunday-only trigger early on the 25-hour Sunday",
       R"({"type":"recurring","repeat":"weekly","time":"00:10","days":[7]})", "2025-10-25T22:30:00", 0, kBerlin,
       "2025-11-01T23:10:00+00:00"},
      // New York 2025-03-09 02:00 -> 03:00, 2025-11-02 02:00 -> 01:00
      {"New York spring gap", R"({"type":"recurring","repeat":"daily","time":"02:30"})", "2025-03-09T05:00:00", 0,
       kNewYork, "2025-03-09T07:30:00+00:00"},
      {"New York repeated hour", R"({"type":"recurring","repeat":"daily","time":"01:30"})", "2025-11-02T04:00:00", 0,
       kNewYork, "2025-11-02T05:30:00+00:00"},
      {"New York after the first 01:30 waits a day", R"({"type":"recurring","repeat":"daily","time":"01:30"})",
       "2025-11-02T05:30:00", 0, kNewYork, "2025-11-03T06:30:00+00:00"},
      {"once outside the representable years", R"({"type":"once","at":"9999-12-31T00:00:00Z"})", "2030-01-01T00:00:00",
       0, kBerlin, "none"},
      {"daily near the end of the representable years", R"({"type":"recurring","repeat":"daily","time":"09:00"})",
       "2262-04-11T23:00:00", 0, kBerlin, "none"},
      // Apia skipped the whole of 2011-12-30: that day has no run, the next day has.
      {"a date that does not exist locally", R"({"type":"recurring","repeat":"daily","time":"12:00"})",
       "2011-12-29T23:00:00", 0, "Pacific/Apia", "2011-12-30T22:00:00+00:00"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // Triggers go in as stored, without `validate`. That is why "every":"30" gives no run here,
    // though `validate` would turn such text into a number.
    EXPECT_EQ(shown(next_run(Json::parse(c.trigger), utc(c.now, c.now_nanos), c.zone)), c.want);
  }
}

// Every quarter hour of 2025 in two zones, against an independent reckoning in Python's zoneinfo
// (tests/backend/tasks/next_run_reference.py), which steps through the local calendar dates.
TEST(TaskSchedule, NextRunMatchesZoneinfoAllYear) {
  struct Spec {
    std::string_view zone;
    const char* time;
    std::vector<int> days;  // empty: daily
  };
  // The times fall in or beside the hours that clock changes skip or repeat, and just after
  // midnight, where a step of 24 hours can land on the wrong date.
  const Spec kSpecs[] = {
      {kBerlin, "02:30", {}},  {kBerlin, "00:10", {1, 7}},  {kBerlin, "01:30", {1, 7}},
      {kNewYork, "02:30", {}}, {kNewYork, "00:10", {1, 7}}, {kNewYork, "01:30", {1, 7}},
  };
  // Each spec becomes one argument, "zone,time,days", with daily written as all seven digits:
  // "Europe/Berlin,02:30,1234567".
  std::string command = "python3 " + (testing::source_dir() / "tests/backend/tasks/next_run_reference.py").string();
  for (const auto& spec : kSpecs) {
    command += fmt::format(" {},{},", spec.zone, spec.time);
    if (spec.days.empty()) command += "1234567";
    for (const int day : spec.days) command += std::to_string(day);
  }
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  // The output is read to its end before pclose, so the script can't be cut off while still
  // writing and its exit status can be relied on below.
  std::string expected;
  std::array<char, 1 << 16> buffer{};
  while (const auto n = std::fread(buffer.data(), 1, buffer.size(), pipe)) expected.append(buffer.data(), n);
  ASSERT_EQ(::pclose(pipe), 0) << command;
  std::istringstream lines(expected);

  int compared = 0, mismatches = 0;
  // The lines carry no label, so the specs and the quarter hours must be walked in the same order
  // as the script prints them. One line is used per comparison, and a line too few ends the test.
  for (const auto& spec : kSpecs) {
    Json trigger = Json::object();
    trigger["type"] = "recurring";
    trigger["repeat"] = spec.days.empty() ? "daily" : "weekly";
    trigger["time"] = spec.time;
    if (!spec.days.empty()) trigger["days"] = spec.days;
    // The steps are taken in UTC, so a day has 96 of them even when the local clock changes.
    for (Instant now = utc("2025-01-01T00:00:00"); now < utc("2026-01-01T00:00:00"); now += minutes{15}) {
      std::string want;
      ASSERT_TRUE(std::getline(lines, want)) << "the reference ended early";
      const std::string got = shown(next_run(trigger, now, spec.zone));
      ++compared;
      // Each mismatch is counted, but just the first five are printed, since one wrong rule could
      // fail thousands of times.
      if (got != want && ++mismatches <= 5) {
        ADD_FAILURE() << spec.zone << " " << trigger.dump() << " at " << iso(now) << ": " << got << ", want " << want;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  // Six specs, 365 days and 96 quarter hours make 210,240 comparisons, which shows that no loop
  // ended early.
  EXPECT_EQ(compared, 6 * 365 * 96);
}

TEST(TaskSchedule, ParseInstantReadsEveryForm) {
  struct Case {
    // Held as JSON because null and a plain number must be refused with a different sentence from
    // unreadable text.
    Json value;
    std::string_view zone;
    const char* want;  // the instant string, or the refusal sentence
  };
  const char* kUnreadable = "The timer's date and time could not be read.";
  // A time without an offset is taken in the given zone, or in UTC if the zone is unknown. Digits
  // beyond microseconds are cut off. With a space in place of the T, an offset needs seconds:
  // "03:04:05+01:00" is read and "03:04+01:00" is not. Lower-case t and z are taken just in the
  // full form with T, seconds and offset. Noon on 2011-12-30 in Apia is unreadable because that
  // date was skipped there.
  const Case kCases[] = {
      {"2030-01-02T03:04:05.123456789+02:00", kBerlin, "2030-01-02T01:04:05.123456+00:00"},
      {"2030-01-02t03:04:05z", kBerlin, "2030-01-02T03:04:05+00:00"},
      {"2030-01-02T03:04:05-05:30", kBerlin, "2030-01-02T08:34:05+00:00"},
      {"2030-01-02T03:04+01:00", kBerlin, "2030-01-02T02:04:00+00:00"},
      {"2030-01-02T03:04Z", kBerlin, "2030-01-02T03:04:00+00:00"},
      {"2030-01-02 03:04:05+01:00", kBerlin, "2030-01-02T02:04:05+00:00"},
      {"2030-01-02 03:04:05.25Z", kBerlin, "2030-01-02T03:04:05.250000+00:00"},
      {"2030-07-02T03:04:05.5", kBerlin, "2030-07-02T01:04:05.500000+00:00"},
      {"2030-01-02T03:04", kBerlin, "2030-01-02T02:04:00+00:00"},
      {"2030-01-02 03:04:05", kBerlin, "2030-01-02T02:04:05+00:00"},
      {"2030-01-02 03:04", kNewYork, "2030-01-02T08:04:00+00:00"},
      {"2030-01-02", kBerlin, "2030-01-01T23:00:00+00:00"},
      {"2024-02-29", kBerlin, "2024-02-28T23:00:00+00:00"},
      {"2025-03-30 02:30", kBerlin, "2025-03-30T01:30:00+00:00"},
      {"2025-10-26 02:30", kBerlin, "2025-10-26T00:30:00+00:00"},
      {"2030-01-02 03:04", "No/Such_Zone", "2030-01-02T03:04:00+00:00"},
      {"2030-01-02 03:04+01:00", kBerlin, kUnreadable},
      {"2030-01-02t03:04", kBerlin, kUnreadable},
      {"2030-01-02 03:04:05z", kBerlin, kUnreadable},
      {"2030-01-02Z", kBerlin, kUnreadable},
      {"2025-04-31", kBerlin, kUnreadable},
      {"2025-02-29", kBerlin, kUnreadable},
      {"2030-1-2", kBerlin, kUnreadable},
      {" 2030-01-02", kBerlin, kUnreadable},
      {"2030-01-02T24:00", kBerlin, kUnreadable},
      {"2030-01-02T03:04:05.", kBerlin, kUnreadable},
      {"2030-01-02T03:04:05+0100", kBerlin, kUnreadable},
      {"2011-12-30 12:00", "Pacific/Apia", kUnreadable},
      {"9999-12-31", kBerlin, kUnreadable},
      {"", kBerlin, kUnreadable},
      {nullptr, kBerlin, "Choose a date and time for the timer."},
      {1893456000, kBerlin, "Choose a date and time for the timer."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value.dump());
    const auto got = parse_instant(c.value, c.zone);
    EXPECT_EQ(got ? iso(*got) : got.error(), c.want);
  }
}

TEST(TaskSchedule, StoredInstantsAreReadOnlyInTheirOwnForm) {
  struct Case {
    const char* text;
    const char* want;  // the instant string, or "none"
  };
  // Here the T, the seconds and an offset are each required, so several forms that `parse_instant`
  // takes give none. No zone is passed in, so a local time would have nothing to be resolved
  // against.
  const Case kCases[] = {
      {"2030-01-02T03:04:05+00:00", "2030-01-02T03:04:05+00:00"},
      {"2030-01-02T03:04:05.123456789+02:00", "2030-01-02T01:04:05.123456+00:00"},
      {"2030-01-02T03:04:05Z", "2030-01-02T03:04:05+00:00"},
      {"2030-01-02t03:04:05z", "2030-01-02T03:04:05+00:00"},
      {"2030-01-02T03:04:05-05:30", "2030-01-02T08:34:05+00:00"},
      {"2030-01-02", "none"},
      {"2030-01-02T03:04", "none"},
      {"2030-01-02T03:04:05", "none"},
      {"2030-01-02T03:04+01:00", "none"},
      {"2030-01-02 03:04:05+01:00", "none"},
      {"2030-01-02 03:04", "none"},
      {"9999-12-31T23:59:59Z", "none"},
      {"tomorrow", "none"},
      {"", "none"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shown(parse_rfc3339(c.text)), c.want);
  }
}

TEST(TaskSchedule, IsoWritesMicrosecondsOnlyWhenPresent) {
  EXPECT_EQ(iso(utc("2025-03-01T08:00:00")), "2025-03-01T08:00:00+00:00");
  // 999 nanoseconds is less than one microsecond, so no fraction is written.
  EXPECT_EQ(iso(utc("2025-03-01T08:00:00", 999)), "2025-03-01T08:00:00+00:00");
  EXPECT_EQ(iso(utc("2025-03-01T08:00:00", 1000)), "2025-03-01T08:00:00.000001+00:00");
  // Cut off, not rounded: rounding would give .251000.
  EXPECT_EQ(iso(utc("2025-03-01T08:00:00", 250'999'999)), "2025-03-01T08:00:00.250999+00:00");
  // One microsecond before 1970 must count back from the next second; a plain division towards
  // zero would get the second and the fraction wrong.
  EXPECT_EQ(iso(Instant{} - nanoseconds{1000}), "1969-12-31T23:59:59.999999+00:00");
}

TEST(TaskSchedule, LocalResolvesGapsAndFolds) {
  EXPECT_EQ(shown(local(wall(2025, 1, 15, 9, 0), kBerlin)), "2025-01-15T08:00:00+00:00");
  // 02:00 is the first minute of the gap. Read at UTC+1 it is 01:00 UTC, the very moment the
  // clocks jump to 03:00.
  EXPECT_EQ(shown(local(wall(2025, 3, 30, 2, 0), kBerlin)), "2025-03-30T01:00:00+00:00");
  // 02:59 occurs twice and the first is taken, at UTC+2. 03:00 occurs once, at UTC+1, so the
  // results of this line and the next are 61 minutes apart, not one.
  EXPECT_EQ(shown(local(wall(2025, 10, 26, 2, 59), kBerlin)), "2025-10-26T00:59:00+00:00");
  EXPECT_EQ(shown(local(wall(2025, 10, 26, 3, 0), kBerlin)), "2025-10-26T02:00:00+00:00");
  // The whole day is missing in this zone, so there is no instant, unlike a gap of an hour.
  EXPECT_EQ(shown(local(wall(2011, 12, 30, 12, 0), "Pacific/Apia")), "none");
}

TEST(TaskSchedule, EmptyZoneIsTheComputersZone) {
  const char* before = std::getenv("TZ");
  // Copied at once, because setenv may invalidate the pointer that getenv returned.
  const std::string saved = before == nullptr ? "" : before;
  ::setenv("TZ", "America/New_York", 1);
  const auto got = local(wall(2030, 1, 2, 3, 4), {});
  // A variable that was not set is removed again, since an empty TZ does not mean the same as
  // none. This happens before the check, so a failure can't leave the changed zone to later tests.
  if (before == nullptr) {
    ::unsetenv("TZ");
  } else {
    ::setenv("TZ", saved.c_str(), 1);
  }
  // 03:04 in New York in January is UTC-5, so 08:04 UTC.
  EXPECT_EQ(shown(got), "2030-01-02T08:04:00+00:00");
}

TEST(TaskSchedule, ReadIntIsLenientOnlyAboutBlanks) {
  struct Case {
    Json value;
    std::optional<std::int64_t> want;
  };
  // A JSON number must be an integer that fits 64 signed bits: one above the maximum gives
  // nothing, as do 5.0 and 1e2. Text may have blanks around it, a no-break space included, but
  // must otherwise be digits, so "-5" is refused although the number -5 is read. true is not taken
  // as 1.
  const Case kCases[] = {
      {5, 5},
      {-5, -5},
      {Json::parse("9223372036854775807"), std::numeric_limits<std::int64_t>::max()},
      {Json::parse("9223372036854775808"), std::nullopt},
      {Json::parse("5.0"), std::nullopt},
      {Json::parse("1e2"), std::nullopt},
      {"30", 30},
      {" 30\u00a0\n", 30},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"5.0", std::nullopt},
      {"3 0", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {nullptr, std::nullopt},
      {true, std::nullopt},
      {Json::array({5}), std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(read_int(c.value), c.want);
  }
}

}  // namespace
}  // namespace quorvia::task_schedule
