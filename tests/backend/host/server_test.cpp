/*
 * Runs the host server in the test process on a free port and drives it over real sockets with a
 * scripted desktop, checking frames, close codes and the state the channel reports. A test builds
 * a Served, starts a desktop in some mode and then reads that desktop's events through next_frame,
 * has_frame and closed. The order of reads matters, because a later next_frame is expected to
 * yield the frame after the one already taken. The last test needs no server and checks
 * answer_text directly.
 */
#include "backend/host/server.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <future>

#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "tests/peers/host_rig.hpp"
#include "tests/peers/script_peer.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::host::server {
namespace {

using namespace std::chrono_literals;
using testing::ScriptPeer;

// The refusal test takes its time bounds from these: 0.28 s lies just under the 300 ms refusal
// delay, and 0.4 s under the 500 ms wait for a proof. Change them together.
constexpr Limits kLimits{.auth_wait = 500ms, .refusal_delay = 300ms};

// A host server in this process with a handler that echoes ("echo") or answers after args["ms"] ("slow"),
// and an independent desktop in Python to talk to it.
struct Served {
  // Members are initialised in the order they are declared, so this must stay above identity,
  // which is made inside it.
  testing::TempDir dir;
  identity::Identity identity = identity::init(dir / "probe", "served", 8766).value();
  // What the channel reported; shared with the sessions, which may outlive this.
  struct Connections {
    std::mutex mutex;
    std::vector<bool> seen;
  };
  std::shared_ptr<Connections> connections = std::make_shared<Connections>();
  // Must come after connections, whose pointer the callback copies. The callback holds that copy
  // and not this, and it takes the same mutex that a test takes to read seen.
  std::shared_ptr<DesktopChannel> channel = DesktopChannel::create([connections = connections](bool connected) {
    std::lock_guard lock(connections->mutex);
    connections->seen.push_back(connected);
  });
  std::uint16_t port = 0;
  runtime::AbortHandle task;

  explicit Served(Limits limits = kLimits) {
    // Port 0 lets the system choose a free port, so it has to be read back before a desktop can be
    // told where to connect.
    auto listener = listen_on(0).value();
    port = port_of(*listener);
    auto handler = std::make_shared<Handler>();
    handler->dispatch = [](std::string op, Json args) -> asio::awaitable<std::expected<Json, std::string>> {
      // Suspends this one request, so a shorter request sent later can finish first. Other ops
      // fall through and are echoed, even ones missing from the ops list below.
      if (op == "slow") co_await runtime::sleep_for(std::chrono::milliseconds(args["ms"].get<int>()));
      co_return Json{{"op", op}, {"args", args}};
    };
    handler->status = [](runtime::Clock::time_point) { return Json{{"type", "status"}, {"uptime", 0}}; };
    auto tls = tls_acceptor(identity).value();
    std::vector<std::string> ops = {"echo", "slow"};
    auto served = serve(listener, tls, identity, handler, channel, std::move(ops), "browser", limits);
    task = runtime::spawn_task("served", std::move(served));
  }
  // The server task runs until it is aborted, so without this it would go on after the test that
  // started it.
  ~Served() { task.abort(); }

  [[nodiscard]] std::unique_ptr<ScriptPeer> desktop(std::string mode, std::string path = "/ws") const {
    return std::make_unique<ScriptPeer>(
        "fake_desktop.py", std::vector<std::string>{"--port", std::to_string(port),
                                                    // joined: a key may begin with "-"
                                                    "--key=" + identity.key, "--mode", mode, "--path=" + path});
  }
};

// A close also ends the wait and gives nullopt, so a test that expected a frame fails at its
// assertion and does not sit waiting for one that cannot come.
std::optional<Json> next_frame(ScriptPeer& desktop) {
  auto event = desktop.wait_event([](const Json& e) { return e["event"] == "frame" || e["event"] == "closed"; });
  if (!event || (*event)["event"] != "frame") return std::nullopt;
  return event;
}

bool has_frame(const Json& event, std::string_view part) {
  // The event kind is tested first, because the text is there to be read on frames and other
  // events may lack it.
  return event["event"] == "frame" && event["text"].get<std::string>().find(part) != std::string::npos;
}

std::optional<Json> closed(ScriptPeer& desktop) {
  return desktop.wait_event([](const Json& e) { return e["event"] == "closed"; });
}

TEST(ProbeHostSession, HandshakeThenRequestsAnsweredAsTheyFinish) {
  Served served;
  auto desktop = served.desktop("good");
  auto certificate = desktop->wait_event([](const Json& e) { return e["event"] == "certificate"; });
  ASSERT_TRUE(certificate);
  EXPECT_EQ((*certificate)["fingerprint"], served.identity.fingerprint);

  auto hello = next_frame(*desktop);
  ASSERT_TRUE(hello);
  // The nonce cannot be known beforehand, so its shape is matched: 64 lowercase hex digits, which
  // is 32 bytes.
  EXPECT_TRUE(
      RE2::FullMatch((*hello)["text"].get<std::string>(), R"(\{"type":"hello","version":1,"nonce":"[0-9a-f]{64}"\})"));
  auto ready = next_frame(*desktop);
  ASSERT_TRUE(ready);
  // Compared as text, which pins the order of the keys and the spacing as well as the values.
  EXPECT_EQ((*ready)["text"],
            R"({"type":"ready","info":)" + json::dump(machine_info(served.identity, "browser")) + "}");
  utsname system{};
  ASSERT_EQ(::uname(&system), 0);
  const Json info = machine_info(served.identity, "browser");
  EXPECT_EQ(info["name"], "served");
  EXPECT_EQ(info["os"], system.sysname);
  EXPECT_EQ(info["arch"], system.machine);
  EXPECT_EQ(info["probe_version"], "0.1.0");
  auto status = next_frame(*desktop);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["text"], R"({"type":"status","uptime":0})");
  EXPECT_TRUE(served.channel->connected());

  // The handler would have echoed this op, so the error shows that the server itself checks names
  // against the ops it was given.
  desktop->send(Json{{"type", "req"}, {"id", 7}, {"op", "nope"}, {"args", Json::object()}});
  auto unknown = next_frame(*desktop);
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["text"], R"({"type":"res","id":7,"ok":false,"error":"Unknown operation 'nope'."})");
  // Without an id the answer carries null, and null args reach the handler as an empty object.
  desktop->send(Json{{"type", "req"}, {"op", "echo"}, {"args", nullptr}});
  auto echoed = next_frame(*desktop);
  ASSERT_TRUE(echoed);
  EXPECT_EQ((*echoed)["text"], R"({"type":"res","id":null,"ok":true,"result":{"op":"echo","args":{}}})");

  // The 400 ms request goes out before the 50 ms one. Getting "short" back first proves that
  // requests run side by side and are answered as they finish.
  desktop->send(Json{{"type", "req"}, {"id", "long"}, {"op", "slow"}, {"args", {{"ms", 400}}}});
  desktop->send(Json{{"type", "req"}, {"id", "short"}, {"op", "slow"}, {"args", {{"ms", 50}}}});
  auto first = next_frame(*desktop);
  auto second = next_frame(*desktop);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(json::parse((*first)["text"].get<std::string>())->at("id"), "short");
  EXPECT_EQ(json::parse((*second)["text"].get<std::string>())->at("id"), "long");

  desktop->send(Json("{bad"));
  auto end = closed(*desktop);
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["code"], 4400);
}

TEST(ProbeHostSession, RefusedDesktopsGetTheirCloseCodes) {
  struct Case {
    std::string mode;
    int code;
    double at_least;  // seconds after the hello
    double below;
  };
  // Both failed proofs are held back by the refusal delay, text that is not JSON is closed sooner
  // than that, and silence lasts until the wait for a proof runs out. The upper bound of 3 s is
  // slack for a slow machine.
  const Case cases[] = {
      {"wrong-proof", 4401, 0.28, 3},
      {"no-proof", 4401, 0.28, 3},
      {"not-json", 4400, 0, 0.28},
      {"silent", 4400, 0.4, 3},
  };
  Served served;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto desktop = served.desktop(c.mode);
    auto hello = next_frame(*desktop);
    ASSERT_TRUE(hello);
    auto end = closed(*desktop);
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["code"], c.code);
    EXPECT_EQ((*end)["reason"], "");
    // Both times come from the desktop's own events, so the time its process takes to start is not
    // counted.
    const double after = (*end)["at"].get<double>() - (*hello)["at"].get<double>();
    EXPECT_GE(after, c.at_least);
    EXPECT_LT(after, c.below);
  }
  EXPECT_FALSE(served.channel->connected());
}

TEST(ProbeHostSession, OnlyTheWebSocketPathIsUpgraded) {
  Served served;
  for (const std::string path : {"/ws/", "/WS", "/"}) {
    SCOPED_TRACE(path);
    auto desktop = served.desktop("silent", path);
    // Waiting for "failed" too lets a broken connection end the wait and show up as a missing 404.
    auto refused = desktop->wait_event([](const Json& e) { return e["event"] == "refused" || e["event"] == "failed"; });
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["status"], 404) << json::dump(*refused);
  }
  auto with_query = served.desktop("good", "/ws?x=1");
  EXPECT_TRUE(next_frame(*with_query));
}

TEST(ProbeHostSession, ANewerDesktopTakesOver) {
  Served served;
  auto first = served.desktop("good");
  ASSERT_TRUE(first->wait_event([](const Json& e) { return has_frame(e, R"("type":"status")"); }));
  // Starts a call towards the first desktop and leaves it pending. The "call" frame awaited next
  // proves that it is under way before the second desktop connects.
  auto waiting =
      asio::co_spawn(runtime::io(), served.channel->call("list_tasks", Json::object(), 10s), asio::use_future);
  ASSERT_TRUE(first->wait_event([](const Json& e) { return has_frame(e, R"("type":"call")"); }));

  auto second = served.desktop("good");
  auto end = closed(*first);
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["code"], 4409);
  EXPECT_EQ((*end)["reason"], "");
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto failed = waiting.get();
  ASSERT_FALSE(failed);
  // The text tells a replaced connection apart from the call's own 10 s timeout.
  EXPECT_EQ(failed.error(), "The Quorvia connection was replaced.");
  // The old desktop ends after the takeover, and its end must not mark the channel as
  // disconnected.
  first->stop();
  EXPECT_TRUE(served.channel->connected());
  std::lock_guard lock(served.connections->mutex);
  // Two reports of true with no false between them: a takeover is not announced as a loss.
  EXPECT_EQ(served.connections->seen, (std::vector<bool>{true, true}));
}

// A desktop that keeps sending requests and never reads their answers: once what waits for it passes the
// limit, its connection is closed, and the answers never pile up in memory.
TEST(ProbeHostSession, ADesktopThatDoesNotReadIsClosed) {
  Limits limits = kLimits;
  limits.queued_bytes = 1024 * 1024;
  Served served(limits);
  const long before = testing::resident_kib(::getpid());
  ScriptPeer desktop("fake_desktop.py",
                     std::vector<std::string>{"--port", std::to_string(served.port), "--key=" + served.identity.key,
                                              "--mode", "flood", "--count", "400000"});
  ASSERT_TRUE(desktop.wait_event([](const Json& e) { return e["event"] == "flooding"; }));
  auto ended = desktop.wait_event([](const Json& e) { return e["event"] == "flood_ended"; }, 120s);
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["closed"], true) << json::dump(*ended);
  const long after = testing::resident_kib(::getpid());
  if (testing::kResidentSizeTells) {
    // The sizes are in KiB, so growth must stay under 8 MiB, well above the 1 MiB allowed to
    // queue.
    EXPECT_LT(after - before, 8 * 1024) << before << " KiB, then " << after << " KiB";
  }
}

TEST(ProbeHostSession, AnAnswerTooLargeForOneMessageFailsAlone) {
  // The oversized result is replaced by an error under the same id, so the desktop can still match
  // the answer to request 3.
  const auto text = answer_text(Json(3), Json{{"data", std::string(17 * 1024 * 1024, 'x')}});
  EXPECT_EQ(text, R"({"type":"res","id":3,"ok":false,"error":"The answer is too large to send to Quorvia (17 MiB)."})");
  EXPECT_EQ(answer_text(Json("a"), std::unexpected(std::string("no"))),
            R"({"type":"res","id":"a","ok":false,"error":"no"})");
}

}  // namespace
}  // namespace quorvia::host::server
