/*
 * Checks how the update check reads version numbers, picks a download address and answers its
 * status, against a local HTTP peer that plays the cloud. The first two tests call the pure
 * functions with tables of cases. The others build a Checker, give its peer an answer, ask for the
 * status and then compare the JSON, the requests the peer saw or the events logged. Time for the
 * cache comes from a fake clock that moves only when a test moves it, so ages of hours need no
 * waiting.
 */
#include "backend/core/updates.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/net/http.hpp"
#include "tests/peers/http_peer.hpp"

namespace quorvia {
namespace {

using namespace std::chrono_literals;
using testing::HttpPeer;
using testing::PeerAnswer;
using updates::Updates;
using updates::Version;

// A throw rather than an ASSERT, because ASSERT macros return without a value and this function
// must return one; GoogleTest reports the exception as a failure of the running test.
std::shared_ptr<http::Client> make_client() {
  auto client = http::Client::create();
  if (!client) throw std::runtime_error(client.error().message);
  return *client;
}

// The cloud's metadata document as the service writes it.
PeerAnswer metadata(const Json& version, const Json& osx) {
  // Both values are taken as Json, not as strings, so a case can announce a number as its version
  // or null as its address.
  Json doc = Json::object();
  doc["desktop"] = Json::object();
  doc["desktop"]["version"] = version;
  doc["desktop"]["download_urls"] = Json::object();
  doc["desktop"]["download_urls"]["osx"] = osx;
  doc["desktop"]["download_urls"]["windows"] = "https://dl.example/win.exe";
  return {.headers = {{"Content-Type", "application/json"}}, .body = json::dump(doc)};
}

struct FakeClock {
  std::chrono::steady_clock::time_point at{std::chrono::hours(1000)};
  // The returned function holds a pointer to this clock and reads `at` at each call, so moving
  // `at` later is seen at once. The clock must stay in place for as long as the function is used.
  Updates::Now fn() {
    return [this] { return at; };
  }
};

// Members are built in the order written: `updates` comes last because it takes the clock's
// function and the limit. A test that names only `.limit` therefore still gets an `updates` with
// that limit. Do not copy a Checker: the copy's `updates` would go on reading the first one's
// clock.
struct Checker {
  HttpPeer peer;
  std::shared_ptr<http::Client> client = make_client();
  FakeClock clock;
  // Only ends a hang, unless a test asks for a limit to pass.
  std::chrono::milliseconds limit = 2min;
  Updates updates{clock.fn(), limit};

  Json status(bool enabled = true) { return runtime::block_on(updates.status(client, peer.url(), enabled)); }
};

TEST(UpdateVersions, ParseVersion) {
  struct Case {
    std::string_view text;
    std::optional<Version> want;
  };
  // Two or three numbers, after white space and one 'v' or 'V' are taken off; a missing third
  // counts as 0. A number past 18446744073709551615 counts as 0 and does not spoil the rest, while
  // one part, four parts or a suffix give no version.
  const Case kCases[] = {
      {"1.0.0", Version{1, 0, 0}},
      {"v2.0", Version{2, 0, 0}},
      {" V10.20.30 \n", Version{10, 20, 30}},
      {"\u00a01.2\u3000", Version{1, 2, 0}},  // Unicode white space around
      {"007.1.02", Version{7, 1, 2}},
      {"99999999999999999999.1.2", Version{0, 1, 2}},  // too large for 64 bits
      {"18446744073709551615.0", Version{18446744073709551615u, 0, 0}},
      {"2.0.0-beta", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1", std::nullopt},
      {"vv1.0", std::nullopt},
      {"v 1.0", std::nullopt},
      {"1.x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(updates::parse_version(c.text), c.want);
  }
  // Parentheses and not braces: the preprocessor would split a braced list at its commas into
  // several macro arguments.
  EXPECT_LT(Version(1, 9, 9), Version(2, 0, 0));
  EXPECT_LT(Version(1, 0, 0), Version(1, 0, 1));
}

TEST(UpdateVersions, DownloadUrl) {
  constexpr std::string_view kBase = "https://cloud.example";
  struct Case {
    std::optional<std::string_view> osx;
    std::string_view want;
  };
  const Case kCases[] = {
      {"https://dl.example/Quorvia.dmg", "https://dl.example/Quorvia.dmg"},
      {"http://dl.example/Quorvia.dmg", kBase},  // plain http elsewhere
      {"https://cloud.example/downloads/q.dmg", "https://cloud.example/downloads/q.dmg"},
      {"https://cloud.example.evil/q.dmg", "https://cloud.example.evil/q.dmg"},  // https is enough
      {"HTTPS://dl.example/q.dmg", kBase},
      {"", kBase},
      {std::nullopt, kBase},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.osx.value_or("(none)"));
    EXPECT_EQ(updates::download_url(kBase, c.osx), c.want);
  }
  // Under the base address, even on plain http (a local cloud); but not a host that merely starts alike.
  EXPECT_EQ(updates::download_url("http://localhost:8000", "http://localhost:8000/d/q.dmg"),
            "http://localhost:8000/d/q.dmg");
  // The port 80001 begins with the characters of 8000, so a bare prefix comparison would accept
  // it; the base is answered instead.
  EXPECT_EQ(updates::download_url("http://localhost:8000", "http://localhost:80001/q.dmg"), "http://localhost:8000");
  EXPECT_EQ(updates::download_url("http://localhost:8000", "http://localhost:8000"), "http://localhost:8000");
}

TEST(UpdateCheck, ComparesTheAnnouncedVersion) {
  struct Case {
    Json version;
    std::string_view latest;
    bool available;
  };
  const Case kCases[] = {
      {"v2.0", "2.0", true},    {"1.0", "1.0", false},   {"1.0.0", "1.0.0", false}, {"0.9.9", "0.9.9", false},
      {"1.0.1", "1.0.1", true}, {" V1.1 ", "1.1", true}, {"2.0.0-beta", "", false}, {5, "", false},
  };
  // Each case has its own Checker, since a cached answer from the case before would be given
  // again.
  for (const auto& c : kCases) {
    SCOPED_TRACE(json::dump(c.version));
    Checker check;
    check.peer.push(metadata(c.version, "https://dl.example/Quorvia.dmg"));
    const Json status = check.status();
    Json want = Json::object();
    want["enabled"] = true;
    want["checked"] = true;
    want["current_version"] = "1.0.0";
    want["latest_version"] = c.latest;
    want["update_available"] = c.available;
    want["url"] = "https://dl.example/Quorvia.dmg";
    // Comparing the dumped text also checks the order of the keys, so `want` is filled in the
    // order the status uses. An unreadable version still counts as checked, with an empty latest
    // version and no update.
    EXPECT_EQ(json::dump(status), json::dump(want));
  }

  Checker check;
  // The announced address is plain http on another host, so the status offers the peer's own base
  // address.
  check.peer.push(metadata("2.0", "http://elsewhere.example/q.dmg"));
  EXPECT_EQ(
      json::dump(check.status()),
      R"({"enabled":true,"checked":true,"current_version":"1.0.0","latest_version":"2.0","update_available":true,)"
      R"("url":")" +
          check.peer.url() + R"("})");
  const auto request = check.peer.requests().at(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/api/v1/metadata");
  EXPECT_EQ(request.headers.get("Accept"), "application/json");
  EXPECT_EQ(request.headers.get("User-Agent"), "Quorvia-Desktop/1.0.0");
}

TEST(UpdateCheck, TurnedOffAsksNothing) {
  Checker check;
  EXPECT_EQ(
      json::dump(check.status(false)),
      R"({"enabled":false,"checked":false,"current_version":"1.0.0","latest_version":"","update_available":false,)"
      R"("url":")" +
          check.peer.url() + R"("})");
  EXPECT_EQ(check.peer.request_count(), 0u);
}

TEST(UpdateCheck, FailuresAnswerUncheckedAndAreNotCached) {
  struct Case {
    std::string_view name;
    PeerAnswer answer;
    std::string_view log;  // the event logged, if any
    std::chrono::milliseconds limit = 2min;
  };
  const Case kCases[] = {
      {"not found", {.status = 404}, "update_check_refused"},
      {"server error", {.status = 500, .body = R"({"desktop":{"version":"2.0"}})"}, "update_check_refused"},
      {"not json", {.body = "<html>"}, ""},
      {"desktop not an object", {.body = R"({"desktop":"2.0"})"}, ""},
      {"no desktop", {.body = R"({"version":"2.0"})"}, ""},
      {"connection dropped", {.drop = true}, "update_check_unreachable"},
      // The answer would come long after the limit; the next ask must still fit in it.
      {"too slow", {.body = R"({"desktop":{}})", .delay = 10min}, "update_check_unreachable", 3s},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Checker check{.limit = c.limit};
    log::Capture logs;
    check.peer.push(c.answer);
    // The peer answers in the order pushed: the failure first, then this good document for the
    // second ask.
    check.peer.push(metadata("2.0", nullptr));
    const Json failed = check.status();
    EXPECT_EQ(failed["enabled"], true);
    EXPECT_EQ(failed["checked"], false);
    EXPECT_EQ(failed["latest_version"], "");
    EXPECT_EQ(failed["url"], check.peer.url());
    if (!c.log.empty()) {
      // ASSERT, so that the lines below, which index the first event, are not reached when there
      // is none.
      ASSERT_EQ(logs.named(c.log).size(), 1u);
      EXPECT_EQ(logs.named(c.log)[0].level, log::Level::info);
    }
    if (c.log == "update_check_refused") {
      EXPECT_EQ(logs.named(c.log)[0].field("status"), std::to_string(c.answer.status));
    }
    if (c.log == "update_check_unreachable") {
      EXPECT_FALSE(logs.named(c.log)[0].field("error").empty());
    }

    const Json next = check.status();  // asks again, and this time succeeds
    EXPECT_EQ(next["checked"], true);
    EXPECT_EQ(next["latest_version"], "2.0");
    EXPECT_EQ(next["url"], check.peer.url());  // no osx address: the base
    EXPECT_EQ(check.peer.request_count(), 2u);
  }
}

TEST(UpdateCheck, ReusesAnAnswerForSixHours) {
  Checker check;
  // A handler and not pushed answers, because this test lets the same question reach the peer
  // three times.
  check.peer.on("/api/v1/metadata",
                [](const testing::PeerRequest&) { return metadata("1.2", "https://dl.example/q"); });
  EXPECT_EQ(check.status()["latest_version"], "1.2");
  EXPECT_EQ(check.peer.request_count(), 1u);

  // One second short of six hours, so the answer is still used and the count stays at 1. The next
  // step makes its age exactly six hours, which already counts as too old.
  check.clock.at += 6h - 1s;
  EXPECT_EQ(check.status()["checked"], true);
  EXPECT_EQ(check.status(false)["checked"], false);  // off: the cache is kept
  EXPECT_EQ(check.status()["latest_version"], "1.2");
  EXPECT_EQ(check.peer.request_count(), 1u);

  check.clock.at += 1s;  // six hours old: asked again
  EXPECT_EQ(check.status()["update_available"], true);
  EXPECT_EQ(check.peer.request_count(), 2u);
  // The second answer is cached in its turn, its age counted from the moved clock.
  EXPECT_EQ(check.status()["checked"], true);
  EXPECT_EQ(check.peer.request_count(), 2u);

  check.updates.forget();
  EXPECT_EQ(check.status()["checked"], true);
  EXPECT_EQ(check.peer.request_count(), 3u);
}

}  // namespace
}  // namespace quorvia
