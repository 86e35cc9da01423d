/*
 * Tests the link to a paired machine in layers, from its stored row to the registry that holds
 * links by name. The reconnect loop runs a session, takes its end as lost or refused, then asks
 * for a wait that a wake-up may cut short; scripted outcomes test those waits without a network.
 * Session, request and side-panel tests use a real link against an independent host, and registry
 * tests mostly use fakes driven from the test. Tests that send requests first wait for the host to
 * see "configure", because a link refuses requests until it is connected.
 */
#include "backend/browser/probe.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "backend/common/data.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "tests/peers/fake_probe.hpp"
#include "tests/support/db_fixture.hpp"

namespace quorvia::probe {
namespace {

using namespace std::chrono_literals;
using testing::FakeProbe;
using testing::PythonProbe;

constexpr auto kShort = 300ms;  // a time limit the tests inject where the real one is seconds

// `value()` throws when the text does not parse, so a mistyped literal fails the test instead of
// passing as null.
Json parsed(std::string_view text) { return json::parse(text).value(); }

// ---- paired machine rows ----

class MachineRows : public testing::DbFixture {};

TEST_F(MachineRows, SaveUpdatesInPlaceAndReadsBackInByteOrder) {
  Machine alpha{.name = "alpha",
                .host = "127.0.0.1",
                .port = 8766,
                .fingerprint = "f1",
                .credential_id = "c1",
                .description = "first"};
  // The returned count is 1 for a new row and, further down, for an update too, so callers cannot
  // tell the two apart by it.
  ASSERT_EQ(save_machine(*db_, alpha).value(), 1);
  ASSERT_EQ(
      save_machine(*db_, Machine{.name = "Beta", .host = "h", .port = 1, .fingerprint = "f", .credential_id = "c"})
          .value(),
      1);
  // Moves both times into the past. Otherwise a save within the same second could leave UPDATED_AT
  // looking unchanged, and the check on it below would prove nothing.
  exec("UPDATE config_REMOTE_MACHINES SET CREATED_AT = '2020-01-01 00:00:00', UPDATED_AT = '2020-01-01 00:00:00'");
  const auto before = rows("SELECT ID || ' ' || CREATED_AT FROM config_REMOTE_MACHINES WHERE MACHINE_NAME = 'alpha'");

  // Leaves out the description and passes an `updated_at`. The save must clear the first, as the
  // row is written whole, and take no notice of the second, as the time is set by the save.
  Machine changed{.name = "alpha",
                  .host = "[::1]",
                  .port = 9000,
                  .fingerprint = "f2",
                  .credential_id = "c2",
                  .updated_at = "ignored"};
  ASSERT_EQ(save_machine(*db_, changed).value(), 1);
  // The same ID and CREATED_AT show that the row was updated; deleting and inserting it again
  // would have changed them.
  EXPECT_EQ(rows("SELECT ID || ' ' || CREATED_AT FROM config_REMOTE_MACHINES WHERE MACHINE_NAME = 'alpha'"), before);

  const auto all = machines(*db_).value();
  ASSERT_EQ(all.size(), 2u);
  // Byte order puts capitals first: 'B' is 0x42 and 'a' is 0x61, so "Beta" precedes "alpha"
  // although a dictionary would list them the other way round.
  EXPECT_EQ(all[0].name, "Beta");
  EXPECT_EQ(all[1].name, "alpha");
  const Machine& read = all[1];
  EXPECT_EQ(read.host, "[::1]");
  EXPECT_EQ(read.port, 9000);
  EXPECT_EQ(read.fingerprint, "f2");
  EXPECT_EQ(read.credential_id, "c2");
  EXPECT_EQ(read.description, std::nullopt);
  ASSERT_TRUE(read.updated_at.has_value());
  EXPECT_NE(*read.updated_at, "2020-01-01T00:00:00");
  // The stored form has a space between date and time, and the read returns a 'T'. The date takes
  // characters 0 to 9, so the separator is at index 10.
  EXPECT_EQ(read.updated_at->at(10), 'T');

  // Names match by exact case, and a name that is not found is an empty result, not an error.
  EXPECT_EQ(machine(*db_, "Alpha").value(), std::nullopt);
  EXPECT_EQ(machine(*db_, "alpha").value()->port, 9000);
  EXPECT_EQ(delete_machine(*db_, "alpha").value(), 1);
  // Deleting a row that is already gone succeeds with a count of 0.
  EXPECT_EQ(delete_machine(*db_, "alpha").value(), 0);
}

TEST_F(MachineRows, AColumnOfAnotherTypeFailsTheRead) {
  // Puts text where the reader expects a number. The bad row makes the whole list fail instead of
  // being skipped, so a damaged row cannot go unnoticed.
  exec(
      "INSERT INTO config_REMOTE_MACHINES (ID, MACHINE_NAME, HOST, PORT, FINGERPRINT, CREDENTIAL_ID) "
      "VALUES ('1', 'a', 'h', 'not a port', 'f', 'c')");
  EXPECT_FALSE(machines(*db_).has_value());
  EXPECT_FALSE(machine(*db_, "a").has_value());
}

// ---- small rules ----

TEST(ProbeRules, ExtensionVersionLoopbackAndIds) {
  // Text that is not JSON, is not an object or holds a version that is not a string gives an empty
  // string, so the caller has no error to handle.
  EXPECT_EQ(extension_version(R"({"version":"1.2.3"})"), "1.2.3");
  EXPECT_EQ(extension_version(R"({"version":3})"), "");
  EXPECT_EQ(extension_version("not json"), "");
  EXPECT_EQ(extension_version(R"(["version"])"), "");
  // Reads the bundled manifest, so a new version there needs this line changed as well.
  EXPECT_EQ(extension_version(data::get("extension/manifest.json")), "0.1.0");

  // The whole 127.x.x.x range counts, IPv6 works with or without brackets, and the name is
  // compared without regard to case. The answer decides how far the reconnect wait may grow.
  for (std::string_view host : {"127.0.0.1", "127.5.6.7", "[::1]", "::1", "localhost", "LocalHost", "LOCALHOST"}) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(is_loopback(host));
  }
  for (std::string_view host : {"::ffff:127.0.0.1", "10.0.0.1", "0.0.0.0", "localhost.localdomain", "example.com"}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(is_loopback(host));
  }

  // A string id comes back bare and other values as their JSON text, so "7" and 7 give the same
  // key. A missing id gives an empty string, which differs from the "null" of an explicit null.
  EXPECT_EQ(id_of(parsed(R"({"id":"12"})")), "12");
  EXPECT_EQ(id_of(parsed(R"({"id":7})")), "7");
  EXPECT_EQ(id_of(parsed(R"({"id":null})")), "null");
  EXPECT_EQ(id_of(parsed(R"({"type":"res"})")), "");
}

// ---- the reconnect loop, with scripted sessions ----

// Aborts a task that borrows its owner and waits until it has ended.
void stop(const runtime::AbortHandle& task) {
  task.abort();
  runtime::block_on(task.ended());
}

// Runs a link's loop over scripted outcomes; every wait it asks for is recorded, with whether a wake-up
// (asked for by `on_wait`) ended it within `kShort`.
class ScriptedLoop {
 public:
  // The port, fingerprint and key are arbitrary since no connection is made; only the host
  // matters, because the length of the waits depends on it.
  ScriptedLoop(std::string host, std::vector<Ended> outcomes)
      : link_(Link::with_timeouts("m", std::move(host), 1, "f", "k", Configure{}, 1s, 1s)),
        outcomes_(std::move(outcomes)) {}
  // The task works through a raw pointer to this object, so it must have ended before the members
  // are destroyed.
  ~ScriptedLoop() { stop(task_); }

  // Returns once each outcome has led to one recorded wait, or reports a failure after 10 s.
  void run(std::function<void(Link&)> on_wait = {}) {
    auto self = this;
    task_ = runtime::spawn("scripted_loop", [self, on_wait]() -> asio::awaitable<void> {
      Link::Attempts attempts{
          .session = [self]() -> asio::awaitable<Ended> {
            std::size_t n = 0;
            {
              // Held only while the counter is read and raised; the block closes before the
              // `co_await`, so the mutex is not kept locked across a suspension.
              std::lock_guard lock(self->mutex_);
              n = self->sessions_++;
            }
            // After the last outcome the session sleeps instead of ending. That keeps the index in
            // range and stops the loop from asking for further waits; the abort in the destructor
            // ends the sleep.
            if (n >= self->outcomes_.size()) co_await runtime::sleep_for(1h);
            co_return self->outcomes_[n];
          },
          .wait = [self, on_wait](runtime::Clock::duration limit) -> asio::awaitable<bool> {
            // Read before `on_wait` runs, so the record shows the state the loop was in when it
            // asked to wait.
            const std::string state = self->link_->state();
            if (on_wait) on_wait(*self->link_);
            // Without `on_wait` the answer is an immediate false, so a requested 60 s costs no
            // time. With it, the wake-up is asked for before the pause begins, so the link has to
            // remember it for `pause` to return true.
            const bool woken = on_wait ? co_await self->link_->pause(kShort) : false;
            std::lock_guard lock(self->mutex_);
            self->waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
            self->states_.push_back(state);
            self->woken_.push_back(woken);
            self->changed_.notify_all();
            co_return woken;
          },
      };
      co_await self->link_->run(std::move(attempts));
    });
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, 10s, [&] { return waits_.size() == outcomes_.size(); }));
  }

  // The three lists grow together under the lock, so index i is the same wait in each. Tests read
  // them without the lock after `run`, which works because the loop is then parked in its extra
  // session.
  std::vector<std::chrono::milliseconds> waits_;
  std::vector<std::string> states_;
  std::vector<bool> woken_;

 private:
  std::shared_ptr<Link> link_;
  std::vector<Ended> outcomes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t sessions_ = 0;
  runtime::AbortHandle task_;
};

TEST(ReconnectLoop, BacksOffByHostAndWaitsAMinuteAfterARefusal) {
  using ms = std::chrono::milliseconds;
  struct Case {
    std::string host;
    std::vector<Ended> outcomes;
    std::vector<ms> waits;
  };
  const Lost lost{"refused"};
  // Each loss doubles the wait from 1 s. Loopback stops at 2 s, other hosts at 30 s, so the sixth
  // wait is 30 and not 32. A refusal waits 60 s and leaves the doubling where it was: in the last
  // row the next loss waits 2 s, neither back at 1 nor on to 4.
  const std::vector<Case> cases = {
      {"127.0.0.1", {lost, lost, lost, lost}, {1s, 2s, 2s, 2s}},
      {"[::1]", {lost, lost, lost}, {1s, 2s, 2s}},
      {"LocalHost", {lost, lost, lost}, {1s, 2s, 2s}},
      {"10.1.2.3", {lost, lost, lost, lost, lost, lost, lost}, {1s, 2s, 4s, 8s, 16s, 30s, 30s}},
      {"10.1.2.3", {lost, Refused{"no", "auth_failed"}, lost}, {1s, 60s, 2s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    ScriptedLoop loop(c.host, c.outcomes);
    loop.run();
    EXPECT_EQ(loop.waits_, c.waits);
  }
}

TEST(ReconnectLoop, AWakeEndsOnlyAnUnreachableWait) {
  // A loss is shown as "unreachable", while a refusal's kind becomes the state itself. The second
  // outcome is therefore a refusal that a wake-up can still end, unlike the three after it.
  ScriptedLoop loop("10.1.2.3",
                    {Lost{"down"}, Refused{"other version", "unreachable"}, Refused{"pin", "fingerprint_mismatch"},
                     Refused{"key", "auth_failed"}, Refused{"taken", "replaced"}});
  loop.run([](Link& link) { link.wake_if_unreachable(); });
  EXPECT_EQ(loop.states_, (std::vector<std::string>{"unreachable", "unreachable", "fingerprint_mismatch", "auth_failed",
                                                    "replaced"}));
  // The three waits that ignore the wake-up each run the full 300 ms, so this test takes about a
  // second.
  EXPECT_EQ(loop.woken_, (std::vector<bool>{true, true, false, false, false}));
}

// ---- one link against the independent probe host ----

Machine machine_of(const PythonProbe& host, std::string name = "box", std::string address = "127.0.0.1") {
  return Machine{.name = std::move(name),
                 .host = std::move(address),
                 .port = host.port(),
                 .fingerprint = host.fingerprint(),
                 .credential_id = "c"};
}

// An empty fingerprint means the host's own, so a link is set up to match unless a test passes
// another. Both limits are 3 s, ten times `kShort`.
std::shared_ptr<Link> link_to(const PythonProbe& host, std::string address = "127.0.0.1",
                              std::string fingerprint = {}) {
  return Link::with_timeouts("box", std::move(address), host.port(),
                             fingerprint.empty() ? host.fingerprint() : std::move(fingerprint), host.pairing_key(),
                             Configure{}, kShort * 10, kShort * 10);
}

// Makes a single attempt without the loop around it, so the way it ended can be examined and
// nothing reconnects.
Ended one_session(const std::shared_ptr<Link>& link) { return runtime::block_on(link->session()); }

void expect_refused(const Ended& ended, std::string_view kind, std::string_view message) {
  const auto* refused = std::get_if<Refused>(&ended);
  // The streamed part is evaluated only when the check fails, and the outcome is then a `Lost`, so
  // the pointer is valid. A failed ASSERT leaves just this helper; the calling test goes on.
  ASSERT_NE(refused, nullptr) << "lost: " << std::get_if<Lost>(&ended)->message;
  EXPECT_EQ(refused->kind, kind);
  EXPECT_EQ(refused->message, message);
}

TEST(LinkSession, ARegisteredLinkConnectsAndShowsTheHostsInfoAndStatus) {
  PythonProbe host;
  Configure configure{.extension_version = "0.1.0"};
  // Set before connecting, so the very first "configure" carries it. The theme is left alone and
  // goes out as an empty string.
  configure.language->replace("fr");
  Probes probes(configure);
  probes.connect(machine_of(host), host.pairing_key());
  const auto configured = host.wait_request("configure");
  ASSERT_TRUE(configured);
  EXPECT_EQ(json::dump((*configured)["frame"]["args"]), R"({"language":"fr","theme":"","extension_version":"0.1.0"})");
  // The answer comes after the first status on the wire, so that status has been read.
  auto echoed = runtime::block_on(probes.request("box", "echo", Json{{"a", 1}}, 5s));
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_EQ(json::dump(*echoed), R"({"a":1})");

  const Json status = probes.status_of("box");
  EXPECT_EQ(status["state"], "connected");
  EXPECT_TRUE(status["error"].is_null());
  EXPECT_EQ(status["info"]["kind"], "browser");
  EXPECT_EQ(status["info"]["probe_version"], "0.1.0");
  EXPECT_EQ(json::dump(status["health"]),
            R"({"uptime":3,"extension":{"version":"0.1.0","paused":false,"pending_approvals":0}})");
  EXPECT_TRUE(status["connected_at"].is_number());
  EXPECT_EQ(probes.first_browser(), "box");
}

TEST(LinkSession, ConnectsToTheIpv6LoopbackAndToLocalhostByName) {
  struct Case {
    bool ipv6;
    std::string address;
  };
  // The bare and the bracketed IPv6 form must both work as a stored address. The host listens on
  // the address family that each case needs.
  for (const Case& c : {Case{true, "[::1]"}, Case{true, "::1"}, Case{false, "localhost"}}) {
    SCOPED_TRACE(c.address);
    PythonProbe host({.ipv6 = c.ipv6});
    Probes probes(Configure{});
    probes.connect(machine_of(host, "box", c.address), host.pairing_key());
    ASSERT_TRUE(host.wait_request("configure"));
    // Checked as soon as the host has "configure", so the link must already count as connected
    // when it sends that frame.
    EXPECT_EQ(probes.status_of("box")["state"], "connected");
  }
}

TEST(LinkSession, AnotherCertificateEndsTheAttemptBeforeTheUpgrade) {
  PythonProbe host;
  auto link = link_to(host, "127.0.0.1", PythonProbe::other_fingerprint());
  expect_refused(one_session(link), "fingerprint_mismatch",
                 "This machine's certificate is not the one that was paired. Re-pair it if the probe was reinstalled.");
  // Stopping the host returns the events it saw. None may be an upgrade: the certificate is
  // compared before any WebSocket handshake begins.
  for (Json event : host.stop()) EXPECT_NE(event["event"], "upgrade") << json::dump(event);
}

TEST(LinkSession, RefusesAHelloOfAnotherVersion) {
  struct Case {
    std::string mode, spoken;
  };
  // Only the integer 1 is accepted; a string "1", a float 1.0 and a missing value are refused like
  // a 2. The refusal's kind is "unreachable", so a wake-up can cut the following wait short.
  for (const Case& c : {Case{"version-2", "2"}, Case{"version-string", "\"1\""}, Case{"version-float", "1.0"},
                        Case{"version-none", "None"}}) {
    SCOPED_TRACE(c.mode);
    PythonProbe host({.mode = c.mode});
    expect_refused(one_session(link_to(host)), "unreachable",
                   "The probe speaks protocol " + c.spoken + "; this app speaks 1. Update the older one.");
  }
}

TEST(LinkSession, AWrongKeyIsAuthFailed) {
  // In either host mode, a key that differs from the host's must end as the same refusal with the
  // same sentence.
  for (std::string mode : {"close-4401", "good"}) {
    SCOPED_TRACE(mode);
    PythonProbe host({.mode = mode, .pairing_key = "the-host-holds-another-key"});
    auto link = Link::with_timeouts("box", "127.0.0.1", host.port(), host.fingerprint(), "the-desktops-key",
                                    Configure{}, 3s, 3s);
    expect_refused(one_session(link), "auth_failed", "The probe rejected the key. Re-pair it if the key was rotated.");
  }
}

TEST(LinkSession, ASilentListenerTimesOut) {
  PythonProbe host({.mode = "silent"});
  // The fingerprint and key can be anything, as a silent listener gives the link nothing to check
  // them against.
  auto link = Link::with_timeouts("box", "127.0.0.1", host.port(), "f", "k", Configure{}, kShort, kShort);
  const auto started = std::chrono::steady_clock::now();
  const Ended ended = one_session(link);
  ASSERT_TRUE(std::holds_alternative<Lost>(ended));
  EXPECT_EQ(std::get<Lost>(ended).message, "TimeoutError");
  // The lower bound shows that the limit really ran out and the attempt did not fail at once for
  // another reason.
  EXPECT_GE(std::chrono::steady_clock::now() - started, kShort);
}

TEST(LinkSession, NothingListeningIsLostWithTheSystemsSentence) {
  PythonProbe host;
  // Starting a host and stopping it yields a port that was just in use and now has no listener.
  const std::uint16_t port = host.port();
  (void)host.stop();
  auto link = Link::with_timeouts("box", "127.0.0.1", port, "f", "k", Configure{}, kShort, kShort);
  const Ended ended = one_session(link);
  ASSERT_TRUE(std::holds_alternative<Lost>(ended));
  // Only checked for being present, because the wording comes from the operating system.
  EXPECT_FALSE(std::get<Lost>(ended).message.empty());
  // A host name that cannot be valid also ends as an ordinary loss, so the loop needs no separate
  // path for it.
  EXPECT_TRUE(std::holds_alternative<Lost>(
      one_session(Link::with_timeouts("b", "bad host!", 1, "f", "k", Configure{}, kShort, kShort))));
}

// ---- a link under its loop, against the independent host ----

// A link's real loop whose waits are recorded with the status at that moment and last until `resume`.
class WatchedLink {
 public:
  explicit WatchedLink(std::shared_ptr<Link> link) : link_(std::move(link)) {
    auto self = this;
    task_ = runtime::spawn("watched_link", [self]() -> asio::awaitable<void> {
      // The coroutine's own reference keeps the link alive for as long as the loop is using it.
      auto link = self->link_;
      Link::Attempts attempts{
          .session = [link]() { return link->session(); },
          .wait = [self, link](runtime::Clock::duration limit) -> asio::awaitable<bool> {
            {
              std::lock_guard lock(self->mutex_);
              // The snapshot is taken after the session has ended and before the pause, so a test
              // sees exactly the status left behind by the ended connection.
              self->waits_.emplace_back(std::chrono::duration_cast<std::chrono::milliseconds>(limit), link->snapshot());
              self->changed_.notify_all();
            }
            // The limit is recorded but not obeyed. An hour is longer than any test, so the loop
            // stays put until `resume`, and tests can check the disconnected state without racing
            // a reconnect.
            co_return co_await link->pause(1h);
          },
      };
      co_await link->run(std::move(attempts));
    });
  }
  ~WatchedLink() { stop(task_); }

  // The n-th recorded wait (from 0): the wait asked for, and the status then.
  std::pair<std::chrono::milliseconds, Json> wait(std::size_t n) {
    std::unique_lock lock(mutex_);
    // On a timeout the caller gets 0 ms and a null status, which fail its checks instead of
    // hanging the run. The result is a copy, as the list may still grow.
    if (!changed_.wait_for(lock, 10s, [&] { return waits_.size() > n; })) return {0ms, Json()};
    return waits_[n];
  }
  // Works only while the state is "unreachable"; a replaced or rejected link stays in its pause.
  void resume() { link_->wake_if_unreachable(); }
  Link& link() { return *link_; }

 private:
  std::shared_ptr<Link> link_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::chrono::milliseconds, Json>> waits_;
  runtime::AbortHandle task_;
};

TEST(LinkLoop, AReplacedLinkWaitsAMinuteAndKeepsItsLastConnection) {
  PythonProbe host({.mode = "close-4409"});
  WatchedLink watched(link_to(host));
  const auto [wait, status] = watched.wait(0);
  EXPECT_EQ(wait, 60s);
  EXPECT_EQ(status["state"], "replaced");
  EXPECT_EQ(status["error"], "Another desktop took over this machine.");
  // Info and health remain from the connection that was lost, while `connected_at` is cleared, so
  // a status can describe the machine without claiming it is connected.
  EXPECT_EQ(status["info"]["kind"], "browser");
  EXPECT_EQ(status["health"]["uptime"], 3);
  EXPECT_TRUE(status["connected_at"].is_null());
}

TEST(LinkLoop, RequestsAreNumberedAcrossReconnectsAndMatchedOutOfOrder) {
  PythonProbe host;
  WatchedLink watched(link_to(host));
  ASSERT_TRUE(host.wait_request("configure"));
  Link& link = watched.link();

  // "hold" is answered only after "flush", and after flush's own answer.
  auto held = std::async(std::launch::async, [&] { return runtime::block_on(link.request("hold", Json(1), 10s)); });
  // Makes sure "hold" has reached the host first. This fixes its id at 2, after "configure", and
  // puts "flush" behind it at 3.
  ASSERT_TRUE(host.wait_request("hold"));
  auto flushed = runtime::block_on(link.request("flush", Json::object(), 10s));
  ASSERT_TRUE(flushed) << flushed.error().message;
  EXPECT_EQ(json::dump(*flushed), R"({"flushed":1})");
  auto held_answer = held.get();
  ASSERT_TRUE(held_answer) << held_answer.error().message;
  EXPECT_EQ(json::dump(*held_answer), R"({"held":"2"})");

  // A request waiting when the connection drops fails as lost; the loop then waits 1 s (loopback, first loss).
  auto dropped = runtime::block_on(link.request("drop", Json::object(), 10s));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind, CallErrorKind::Unavailable);
  EXPECT_EQ(dropped.error().message, "The connection to the remote machine was lost.");
  const auto [wait, status] = watched.wait(0);
  EXPECT_EQ(wait, 1s);
  EXPECT_EQ(status["state"], "unreachable");
  EXPECT_EQ(status["error"], "The probe closed the connection.");
  EXPECT_TRUE(status["connected_at"].is_null());
  EXPECT_EQ(status["info"]["kind"], "browser");
  // Refused at once, since the loop is paused and there is no connection. The sentence adds the
  // reason for the last loss after the state.
  auto refused = runtime::block_on(link.request("echo", Json::object(), 10s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CallErrorKind::Unavailable);
  EXPECT_EQ(refused.error().message,
            "The remote machine 'box' is not connected (unreachable): The probe closed the connection.");

  watched.resume();
  ASSERT_TRUE(host.wait_request("configure"));
  ASSERT_TRUE(runtime::block_on(link.request("echo", Json::object(), 10s)));
  std::vector<std::string> ids;
  for (Json event : host.stop()) {
    // The host's log holds other events and frame types too; only requests carry the link's
    // numbering.
    if (event["event"] == "frame" && event["frame"]["type"] == "req") ids.push_back(event["frame"]["id"]);
  }
  // "configure", "hold", "flush" and "drop" took 1 to 4, and the second "configure" and the last
  // "echo" took 5 and 6. The counter does not restart with a new connection, and the "echo"
  // refused in between used no number.
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
}

TEST(LinkLoop, RequestFailuresCarryTheirSentenceAndKind) {
  PythonProbe host;
  WatchedLink watched(link_to(host));
  ASSERT_TRUE(host.wait_request("configure"));
  Link& link = watched.link();
  struct Case {
    std::string op;
    Json args;
    runtime::Clock::duration timeout;
    std::optional<CallErrorKind> kind;  // none: succeeds
    std::string text;                   // the error, or the result's JSON
  };
  // The cases share one link and run in order, so each also shows that the one before left it
  // usable. An answer without a result reads as an empty object, and an oversized request is
  // turned down with its size in the message.
  const std::vector<Case> cases = {
      {"fail", Json::object(), 5s, CallErrorKind::Failed, "it broke"},
      {"bare-ok", Json::object(), 5s, std::nullopt, "{}"},
      {"never", Json::object(), kShort, CallErrorKind::Failed, "The remote machine 'box' did not answer in time."},
      {"echo", Json(std::string(17 * 1024 * 1024, 'x')), 5s, CallErrorKind::Failed,
       "The request is too large to send (17 MiB)."},
      // A late answer (to the "hold" that timed out) is dropped, and this one still gets its own.
      {"hold", Json::object(), kShort, CallErrorKind::Failed, "The remote machine 'box' did not answer in time."},
      {"flush", Json::object(), 5s, std::nullopt, R"({"flushed":1})"},
      {"echo", Json{{"still", "up"}}, 5s, std::nullopt, R"({"still":"up"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    auto answer = runtime::block_on(link.request(c.op, c.args, c.timeout));
    if (c.kind) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind, *c.kind);
      EXPECT_EQ(answer.error().message, c.text);
    } else {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(json::dump(*answer), c.text);
    }
  }
  // None of the four failures above may cost the connection.
  EXPECT_EQ(link.state(), "connected");
}

TEST(LinkLoop, ANewLinkIsNotConnectedAndSendsNothing) {
  // No loop is started, so the link stays in its first state. There has been no error yet, which
  // is why the sentence ends after "(connecting)" with no reason.
  auto link = Link::with_timeouts("box", "127.0.0.1", 1, "f", "k", Configure{}, kShort, kShort);
  auto answer = runtime::block_on(link->request("echo", Json::object(), 1s));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, CallErrorKind::Unavailable);
  EXPECT_EQ(answer.error().message, "The remote machine 'box' is not connected (connecting)");
  EXPECT_FALSE(link->send(Json::object()));
}

// ---- side-panel calls from the host ----

Json call_frame(std::string id, std::string op, Json args) {
  Json frame = Json::object();
  frame["type"] = "call";
  frame["id"] = std::move(id);
  frame["op"] = std::move(op);
  // A discarded value leaves `args` out of the frame entirely, which is a different input from
  // null or an empty object.
  if (!args.is_discarded()) frame["args"] = std::move(args);
  return frame;
}

// Asks the host to send `frames` and answers the first `replies` replies that came back.
Json replies_to(Link& link, std::vector<Json> frames, int replies) {
  Json args = Json::object();
  args["frames"] = std::move(frames);
  args["replies"] = replies;
  auto answer = runtime::block_on(link.request("call", std::move(args), 10s));
  // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. On
  // failure the empty array lets the caller's own checks fail in turn.
  EXPECT_TRUE(answer) << answer.error().message;
  return answer ? (*answer)["replies"] : Json::array();
}

TEST(SidePanelCalls, PresetRefusalsAndAMissingHandler) {
  {
    PythonProbe host({.kind = "terminal"});
    WatchedLink watched(link_to(host));
    ASSERT_TRUE(host.wait_request("configure"));
    // The call itself is valid, so the refusal comes only from the kind of machine.
    const Json replies = replies_to(watched.link(), {call_frame("1", "list_topics", Json::object())}, 1);
    EXPECT_EQ(json::dump(replies),
              R"([{"type":"reply","id":"1","ok":false,"error":"Only a browser can chat with Quorvia."}])");
  }
  PythonProbe host;
  WatchedLink watched(link_to(host));
  ASSERT_TRUE(host.wait_request("configure"));
  Json numeric = call_frame("", "list_topics", Json::object());
  // The reply must return the id as the number 7, not as the string "7", or the host could not
  // match it.
  numeric["id"] = 7;
  const Json replies =
      replies_to(watched.link(),
                 {call_frame("1", "fly", Json::object()), call_frame("2", "list_topics", Json::array()),
                  call_frame("3", "list_topics", Json(Json::value_t::discarded)), numeric},
                 4);
  // Read in order, the answers show the checks: the call's name, then its arguments, then the
  // handler. Only the last frame passes the first two and finds that no handler is installed.
  // Missing arguments are refused just like an array.
  EXPECT_EQ(json::dump(replies), R"([{"type":"reply","id":"1","ok":false,"error":"Unknown call 'fly'."},)"
                                 R"({"type":"reply","id":"2","ok":false,"error":"Arguments must be an object."},)"
                                 R"({"type":"reply","id":"3","ok":false,"error":"Arguments must be an object."},)"
                                 R"({"type":"reply","id":7,"ok":false,"error":"Quorvia is not ready to chat yet."}])");
}

TEST(SidePanelCalls, TheHandlerAnswersACancelStopsACallAndAnOversizedAnswerFailsAlone) {
  PythonProbe host;
  Configure configure;
  // Declared before `watched`, so it is destroyed after it: the handler's guard may still set it
  // while the link is being stopped.
  std::promise<void> cancelled;
  configure.handler->install([&cancelled](std::string machine, std::string op,
                                          Json args) -> asio::awaitable<std::expected<Json, std::string>> {
    if (op == "chat_turn") {
      // Runs until cancelled; the guard tells the test when its frame is torn down.
      struct Guard {
        std::promise<void>& done;
        ~Guard() { done.set_value(); }
      } guard{cancelled};
      co_await runtime::sleep_for(1h);
    }
    // Too large to pass on. The link has to replace this answer with an error reply and carry on
    // with the other calls.
    if (op == "get_person") co_return Json(std::string(20 * 1024 * 1024, 'x'));
    // The text of the unexpected value becomes the reply's `error` as it stands.
    if (op == "delete_topic") co_return std::unexpected(std::string("There is no such topic."));
    co_return Json{{"machine", machine}, {"op", op}, {"args", args}};
  });
  WatchedLink watched(
      Link::with_timeouts("box", "127.0.0.1", host.port(), host.fingerprint(), host.pairing_key(), configure, 3s, 3s));
  ASSERT_TRUE(host.wait_request("configure"));

  Json cancel = Json::object();
  cancel["type"] = "cancel";
  cancel["id"] = "1";
  // Four calls but three replies: the cancelled one gets none, and waiting for a fourth would run
  // into the time limit.
  const Json replies =
      replies_to(watched.link(),
                 {call_frame("1", "chat_turn", Json::object()), cancel, call_frame("2", "get_person", Json::object()),
                  call_frame("3", "delete_topic", Json{{"id", "t"}}), call_frame("4", "list_topics", Json{{"a", 1}})},
                 3);
  ASSERT_EQ(replies.size(), 3u);
  // Each reply comes when its call ends; the order between them is free.
  std::map<std::string, std::string> by_id;
  for (const Json& reply : replies) by_id[id_of(reply)] = json::dump(reply);
  EXPECT_EQ(
      by_id["2"],
      R"({"type":"reply","id":"2","ok":false,"error":"The answer is too large to pass to the browser (20 MiB)."})");
  EXPECT_EQ(by_id["3"], R"({"type":"reply","id":"3","ok":false,"error":"There is no such topic."})");
  EXPECT_EQ(by_id["4"],
            R"({"type":"reply","id":"4","ok":true,"result":{"machine":"box","op":"list_topics","args":{"a":1}}})");
  // Without the cancel the handler would sleep for an hour, so being torn down within 10 s shows
  // that the cancel reached it.
  EXPECT_EQ(cancelled.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(by_id.count("1"), 0u);
  EXPECT_EQ(watched.link().state(), "connected");
  // The replies collected above stop at the third, so a late one for "1" would not be among them;
  // the host's log is searched for it as well.
  for (Json event : host.stop()) {
    if (event["event"] == "frame" && event["frame"]["type"] == "reply") {
      EXPECT_NE(event["frame"]["id"], "1") << json::dump(event);
    }
  }
}

// ---- the registry ----

TEST(Registry, UnknownNamesAnswerStoppedOrNothing) {
  Probes probes(Configure{});
  EXPECT_EQ(json::dump(probes.status_of("x")),
            R"({"state":"stopped","error":null,"info":{},"health":{},"connected_at":null})");
  // Disconnecting or waking an unknown name does nothing, so callers need not look it up first.
  probes.disconnect("x");
  probes.wake("x");
  EXPECT_EQ(probes.get("x"), nullptr);
  EXPECT_EQ(probes.first_browser(), std::nullopt);
  auto answer = runtime::block_on(probes.request("x", "browser_tabs", Json::object(), 1s));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, CallErrorKind::Unavailable);
  EXPECT_EQ(answer.error().message,
            "The remote machine 'x' no longer exists. Set the browser up again under Settings → Connections.");
  const auto started = std::chrono::steady_clock::now();
  runtime::block_on(probes.shutdown_browsers(120s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);  // with nobody to ask, no limit is waited out
}

TEST(Registry, FirstBrowserIsTheSmallestConnectedBrowser) {
  Probes probes(Configure{});
  // "Aardvark" sorts before both others but gets stuck while connecting, so it would be the answer
  // if the state were not considered.
  FakeProbe beta("beta"), alpha("alpha"), stalled("Aardvark");
  beta.pair(probes);
  stalled.pair_stalled(probes);
  EXPECT_EQ(probes.first_browser(), "beta");
  alpha.pair(probes);
  // "alpha" takes over although it was paired later: the choice goes by name, not by order of
  // arrival.
  EXPECT_EQ(probes.first_browser(), "alpha");
  probes.disconnect("alpha");
  EXPECT_EQ(probes.first_browser(), "beta");
  EXPECT_EQ(probes.status_of("Aardvark")["state"], "connecting");
  probes.stop_all();
  EXPECT_EQ(probes.first_browser(), std::nullopt);
  // After `stop_all` a known name answers just like one that was never registered.
  EXPECT_EQ(probes.status_of("beta")["state"], "stopped");
}

TEST(Registry, EveryLinkServesOnTheRuntimesHomeContext) {
  // The side-panel call runs where its link read the frame, so its context is the link's.
  Configure configure;
  configure.handler->install([](std::string, std::string, Json) -> asio::awaitable<std::expected<Json, std::string>> {
    auto executor = co_await asio::this_coro::executor;
    // Compares addresses, because the question is whether it is the very same context and not an
    // equal one.
    co_return Json(&runtime::io_for(executor) == &runtime::home_io());
  });
  Probes probes(configure);
  FakeProbe a("a"), b("b");
  // From outside the runtime, work started one after another spreads over its io threads; links do not.
  a.pair(probes);
  b.pair(probes);
  for (FakeProbe* host : {&a, &b}) {
    SCOPED_TRACE(host->machine());
    const auto reply = host->call("1", "list_topics", Json::object());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(json::dump(*reply), R"({"type":"reply","id":"1","ok":true,"result":true})");
  }
}

TEST(Registry, ConnectReplacesTheLinkOfTheSameName) {
  Probes probes(Configure{});
  FakeProbe first("box"), second("box");
  // Only the second host is given an answer, as it is the only one that should be asked to shut
  // down.
  second.answer_ok(Json::object());
  first.pair(probes);
  const auto old = probes.get("box");
  second.pair(probes);
  EXPECT_NE(probes.get("box"), old);
  EXPECT_EQ(probes.get("box")->state(), "connected");
  runtime::block_on(probes.shutdown_browsers(5s));
  EXPECT_TRUE(first.requests().empty());  // the replaced link's host is never sent "shutdown"
  ASSERT_EQ(second.requests().size(), 1u);
  // The id is 2 again: numbering belongs to the link, and the new link spent 1 on its own
  // "configure". A link that merely reconnects keeps counting.
  EXPECT_EQ(json::dump(second.requests()[0]), R"({"type":"req","id":"2","op":"shutdown","args":{}})");
}

TEST(Registry, ShutdownBrowsersWaitsNoLongerThanItsLimit) {
  Probes probes(Configure{});
  FakeProbe a("a"), b("b");
  a.never_answer();
  b.never_answer();
  a.pair(probes);
  b.pair(probes);
  const auto started = std::chrono::steady_clock::now();
  runtime::block_on(probes.shutdown_browsers(1500ms));
  const auto took = std::chrono::steady_clock::now() - started;
  // Since no answer comes, returning any earlier would mean that the hosts were not waited for.
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 60s);  // only ends a hang: neither host ever answers
  // One request per host: an unanswered "shutdown" is not repeated within the limit.
  EXPECT_EQ(a.requests().size(), 1u);
  EXPECT_EQ(b.requests().size(), 1u);
}

// Each host answers "shutdown" only once the other has been asked too. Asked one after the other, the
// first would wait out the whole limit for a request that only comes after its own ends.
TEST(Registry, ShutdownBrowsersAsksEveryBrowserAtOnce) {
  Probes probes(Configure{});
  // These three are declared before the fakes, so they outlive them; the script uses them for as
  // long as a fake can run it.
  std::mutex mutex;
  std::condition_variable changed;
  int asked = 0;
  const auto answer_once_both_are_asked = [&](const Json& request) -> std::optional<Json> {
    std::unique_lock lock(mutex);
    ++asked;
    changed.notify_all();
    // The first host blocks here with a count of 1 and is released when the second raises it to 2.
    // Asked in turn, it would give up after 60 s and leave the request unanswered.
    if (!changed.wait_for(lock, 60s, [&] { return asked == 2; })) return std::nullopt;
    // Returns the id of the request, which the link needs to match the answer to its waiting call.
    return Json{{"type", "res"}, {"id", request["id"]}, {"ok", true}, {"result", Json::object()}};
  };
  FakeProbe a("a"), b("b");
  a.set_script(answer_once_both_are_asked);
  b.set_script(answer_once_both_are_asked);
  a.pair(probes);
  b.pair(probes);
  const auto started = std::chrono::steady_clock::now();
  runtime::block_on(probes.shutdown_browsers(120s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);  // far below the limit either host would wait out
  std::lock_guard lock(mutex);
  EXPECT_EQ(asked, 2);
}

TEST(Registry, SyncAllSendsTheCurrentLanguageAndThemeToConnectedLinks) {
  Probes probes(Configure{.extension_version = "0.1.0"});
  FakeProbe box("box"), stalled("stalled");
  box.pair(probes);
  stalled.pair_stalled(probes);
  probes.configure.theme->replace("dark");
  probes.configure.language->replace("ja");
  // The stalled link has no connection to send on and must simply be passed over.
  probes.sync_all();
  ASSERT_TRUE(box.wait_configures(2));
  // Index 0 is the "configure" sent on connecting. Both new values appear together in the second,
  // so replacing a value sends nothing by itself; otherwise this frame would show "dark" with an
  // empty language.
  EXPECT_EQ(json::dump(box.configures()[1]), R"({"language":"ja","theme":"dark","extension_version":"0.1.0"})");
}

}  // namespace
}  // namespace quorvia::probe
