/*
 * Drives the host that runs between a browser extension and the desktop app, from both of its
 * ends. Most tests let a scripted extension launch the host as a process and link a desktop to it
 * over a loopback port; requests then travel from desktop to extension, and calls from extension
 * to desktop. The watch tests run the host inside the test process instead, with a queue as its
 * input and a short watch interval, so they can steer what the watcher sees. Both ways wait for an
 * observed message before taking the next step, because the two sides run concurrently and a step
 * taken too soon would race with the host.
 */
#include "backend/host/host.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <cstring>
#include <future>

#include "backend/browser/probe.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/host/install.hpp"
#include "backend/host/presence.hpp"
#include "tests/peers/host_rig.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/waits.hpp"

namespace quorvia::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScriptPeer;
using testing::TempDir;

// The event kind is tested first, since events such as stderr or exit carry other fields.
// Forwarded operations like {"id":"1","op":"browser_tabs","args":{}} have no type; the default ""
// makes them compare unequal instead of throwing.
bool is_message(const Json& event, std::string_view type) {
  return event["event"] == "message" && event["message"].value("type", "") == type;
}

using Rig = testing::HostRig;
using Desktop = testing::LinkedDesktop;
using testing::free_port;
using testing::kLinkConfigured;

// Once the host serves: the link is connected when the host has passed its configure on to the extension.
std::optional<Json> connect(Desktop& desktop, const Rig& rig, ScriptPeer& ext) {
  desktop.connect(rig.identity);
  // An empty result means the settings message did not come in time; callers assert on it, so a
  // failed link shows up here and not in some later request.
  return ext.wait_event([](const Json& e) { return is_message(e, "settings"); });
}

// Gives nullopt when no exit was seen in time. Compared with an expected code that counts as
// unequal, so a host that hangs cannot pass for one that ended with 0.
std::optional<int> exit_code(ScriptPeer& ext) {
  auto exit = ext.wait_event([](const Json& e) { return e["event"] == "exit"; });
  if (!exit) return std::nullopt;
  return (*exit)["code"].get<int>();
}

TEST(ProbeHostRoad, OperationsReachTheExtensionAndTheHostAnswersItsOwn) {
  Rig rig;
  // The scripted reply to browser_click has ok false and no error text, so the wording checked
  // further down, "The browser refused.", is filled in on the way to the desktop.
  auto ext = rig.extension(Json{{"browser_click", {{"reply", {{"ok", false}}}}}});
  ASSERT_TRUE(ext->wait_event([](const Json& e) { return is_message(e, "desktop"); }));
  Desktop desktop;
  auto settings = connect(desktop, rig, *ext);
  ASSERT_TRUE(settings);
  // Comparing dumped text checks the order of the keys as well as their values.
  EXPECT_EQ(json::dump((*settings)["message"]),
            R"({"type":"settings","language":"","theme":"","extension_version":"9.9.9"})");

  auto tabs = desktop.request("browser_tabs", Json::object());
  ASSERT_TRUE(tabs) << tabs.error().message;
  EXPECT_EQ(json::dump(*tabs), R"({"op":"browser_tabs","args":{}})");
  // Picked out by its op field, which the desktop and settings messages before it lack. The id "1"
  // is seen on the extension's side only; the answer checked above holds just op and args.
  auto forwarded =
      ext->wait_event([](const Json& e) { return e["event"] == "message" && e["message"].contains("op"); });
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(json::dump((*forwarded)["message"]), R"({"id":"1","op":"browser_tabs","args":{}})");

  auto refused = desktop.request("browser_click", Json{{"selector", "#go"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The browser refused.");

  auto ping = desktop.request("ping", Json::object());
  ASSERT_TRUE(ping);
  // An operation answered by the extension's script came back as an echo with op and args. The
  // bare {} shows that ping was not answered that way.
  EXPECT_EQ(*ping, Json::object());

  // Too large for the extension: fails alone, and the road stays open.
  auto huge = desktop.request("browser_type", Json{{"text", std::string(2 * 1024 * 1024, 'x')}});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "Message to Chrome exceeds 1 MiB.");
  EXPECT_TRUE(desktop.request("browser_reload", Json::object()));

  auto stop = desktop.request("shutdown", Json::object());
  ASSERT_TRUE(stop);
  // Taken after the answer arrived and before the wait for the exit, so the difference covers only
  // how long the host stays up once it has replied. Read before the request, it would count the
  // request's own time too, and a host that quit at once might pass.
  const auto answered = runtime::Clock::now();
  EXPECT_EQ(exit_code(*ext), 0);
  EXPECT_GE(runtime::Clock::now() - answered, 250ms);
}

TEST(ProbeHostRoad, SidePanelCallsReachTheDesktopAndComeBack) {
  Rig rig;
  auto ext = rig.extension();
  ASSERT_TRUE(ext->wait_event([](const Json& e) { return is_message(e, "desktop"); }));

  // No desktop yet.
  ext->send(Json{{"send", {{"type", "call"}, {"id", 12}, {"op", "list_tasks"}, {"args", Json::object()}}}});
  auto lonely = ext->wait_event([](const Json& e) { return e["event"] == "call_result"; });
  ASSERT_TRUE(lonely);
  // The id was sent as the number 12 and comes back as the string "12".
  EXPECT_EQ(
      json::dump((*lonely)["message"]),
      R"({"type":"call_result","id":"12","ok":false,"error":"Quorvia is not connected to this browser. Open the Quorvia app."})");

  Desktop desktop;
  // Held by shared pointers because a promise cannot be copied and a pending chat_turn may still
  // use them when the test body ends. A promise can be set only once, so this handler allows a
  // single chat_turn; a second would throw at set_value.
  auto turn_started = std::make_shared<std::promise<void>>();
  auto turn_dropped = std::make_shared<std::promise<void>>();
  desktop.probes.configure.handler->install(
      [turn_started, turn_dropped](std::string, std::string op,
                                   Json args) -> asio::awaitable<std::expected<Json, std::string>> {
        if (op == "get_conversation") co_return Json{{"text", std::string(400000, 'a')}};
        if (op == "chat_turn") {
          // The destructor runs when the coroutine is unwound or its frame destroyed. With an
          // hour's sleep ahead and a wait of 10 s in the test, only a cancelled call can set this
          // promise in time.
          struct Dropped {
            std::shared_ptr<std::promise<void>> promise;
            ~Dropped() { promise->set_value(); }
          } dropped{turn_dropped};
          // Signalled once the guard exists, so a cancel sent after this point finds it in place.
          turn_started->set_value();
          co_await runtime::sleep_for(1h);
        }
        co_return Json{{"op", op}, {"args", args}};
      });
  ASSERT_TRUE(connect(desktop, rig, *ext));

  auto call = [&](std::string id, std::string op) {
    ext->send(Json{{"send", {{"type", "call"}, {"id", id}, {"op", op}, {"args", {{"k", 1}}}}}});
  };
  auto result_of = [&](std::string id) {
    return ext->wait_event([id](const Json& e) { return e["event"] == "call_result" && e["message"]["id"] == id; });
  };

  call("c1", "list_tasks");
  auto listed = result_of("c1");
  ASSERT_TRUE(listed);
  EXPECT_EQ(json::dump((*listed)["message"]),
            R"({"type":"call_result","id":"c1","ok":true,"result":{"op":"list_tasks","args":{"k":1}}})");

  call("c2", "get_conversation");
  auto long_one = result_of("c2");
  ASSERT_TRUE(long_one);
  // At 400,000 bytes the text is below 1 MiB and still travels in 3 chunks. The event carries the
  // joined message, so the text can be compared whole, while the loop below checks the size of
  // each chunk by itself.
  EXPECT_EQ((*long_one)["chunks"], 3);
  EXPECT_EQ((*long_one)["message"]["result"]["text"], std::string(400000, 'a'));
  for (const auto& e : ext->seen()) {
    if (is_message(e, "call_chunk")) {
      EXPECT_LE(json::dump(e["message"]).size(), 1024u * 1024u);
    }
  }

  call("c3", "chat_turn");
  ASSERT_EQ(turn_started->get_future().wait_for(10s), std::future_status::ready);
  ext->send(Json{{"send", {{"type", "cancel_call"}, {"id", "c3"}}}});
  ASSERT_EQ(turn_dropped->get_future().wait_for(10s), std::future_status::ready);
  // A later call serves as a marker. Looking for an answer to c3 right after the cancel would
  // prove little, as an unwanted one could still be on its way; once c4 has been answered, it has
  // had time to show up.
  call("c4", "list_topics");
  ASSERT_TRUE(result_of("c4"));
  for (const auto& e : ext->seen()) EXPECT_FALSE(e["event"] == "call_result" && e["message"]["id"] == "c3");
}

// Each way the host can refuse or end at start, through the browser's own launch.
TEST(ProbeHostStart, RefusalsAndEarlyExits) {
  // `arrange` gets a fresh rig before the host is launched, so it decides what the host finds at
  // start. `messages` is the complete list in order, while an empty `stderr_text` means that
  // stderr is not compared.
  struct Case {
    std::string name;
    std::function<void(Rig&)> arrange;
    std::string interpreter_name;  // the browser process that starts the host, when not python3
    std::vector<std::string> messages;
    std::string stderr_text;
    int code;
  };
  // Both live outside the table because the port must stay taken while the host runs, after
  // `arrange` has returned. The acceptor depends on the context, so `io` is declared first and
  // destroyed last.
  std::optional<asio::io_context> io;
  std::optional<asio::ip::tcp::acceptor> taken;
  const std::vector<Case> cases = {
      {"not installed",
       [](Rig& r) { fs::remove(r.identity.dir / "probe.json"); },
       "",
       {R"({"type":"host_error","error":"Not installed. Set it up in Quorvia: Settings → Connections → Browsers on this computer."})"},
       "Not installed. Set it up in Quorvia: Settings → Connections → Browsers on this computer.\n",
       1},
      {"removed",
       [](Rig& r) { ASSERT_TRUE(presence::mark_removed(r.identity.dir)); },
       "",
       {R"({"type":"desktop","connected":false})", R"({"type":"host_exit","reason":"removed"})"},
       "",
       0},
      {"desktop gone",
       [](Rig& r) { fs::remove(r.probe_home / "desktop.pid"); },
       "",
       {R"({"type":"desktop","connected":false})", R"({"type":"host_exit","reason":"desktop_closed"})"},
       "",
       0},
      {"port taken",
       [&](Rig& r) {
         io.emplace();
         // Listens on the very port this rig's identity names and never accepts. The expected
         // messages show that connected:false is sent before the failed listen, so that message
         // alone does not prove the host is listening.
         taken.emplace(*io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), r.identity.port));
       },
       "",
       {R"({"type":"desktop","connected":false})",
        R"({"type":"host_error","error":"The probe could not listen on its port."})"},
       "",
       1},
      {"started by brave",
       [](Rig&) {},
       "brave",
       {R"({"type":"host_error","error":"This Quorvia connection belongs to Google Chrome, but Brave started it. Quorvia works with Google Chrome and Microsoft Edge only."})"},
       "This Quorvia connection belongs to Google Chrome, but Brave started it. Quorvia works with Google Chrome and "
       "Microsoft Edge only.\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.arrange(rig);
    fs::path interpreter = "/usr/bin/python3";
    if (!c.interpreter_name.empty()) {
      // The host judges the browser by the name of the process that started it. A link called
      // brave that leads to python3 runs the same extension script under a name the host refuses.
      interpreter = rig.dir / c.interpreter_name;
      fs::create_symlink("/usr/bin/python3", interpreter);
    }
    auto ext = rig.extension(Json::object(), interpreter);
    // The exit is awaited before stop() collects the events, so the lists below describe a host
    // that has already finished.
    EXPECT_EQ(exit_code(*ext), c.code);
    std::vector<std::string> messages;
    std::string err;
    for (const auto& e : ext->stop()) {
      if (e["event"] == "message") messages.push_back(json::dump(e["message"]));
      if (e["event"] == "stderr") err += e["line"].get<std::string>() + "\n";
    }
    EXPECT_EQ(messages, c.messages);
    if (!c.stderr_text.empty()) {
      EXPECT_EQ(err, c.stderr_text);
    }
    // The acceptor goes before the context it was built on. For the cases that took no port both
    // calls do nothing.
    taken.reset();
    io.reset();
  }
}

// The desktop ends its link over a message larger than 16 MiB: such a call fails alone, and the link stays.
TEST(ProbeHostRoad, ACallTooLargeForTheDesktopFailsAlone) {
  Rig rig;
  auto ext = rig.extension();
  ASSERT_TRUE(ext->wait_event([](const Json& e) { return is_message(e, "desktop"); }));
  Desktop desktop;
  desktop.probes.configure.handler->install(
      [](std::string, std::string op, Json) -> asio::awaitable<std::expected<Json, std::string>> {
        co_return Json{{"op", op}};
      });
  ASSERT_TRUE(connect(desktop, rig, *ext));

  auto result_of = [&](std::string id) {
    return ext->wait_event([id](const Json& e) { return e["event"] == "call_result" && e["message"]["id"] == id; });
  };
  // 17 MiB is 17,825,792 bytes: over the desktop's 16 MiB, yet under the 64 MiB the host accepts
  // from the browser. The call is therefore read in full and refused only on its way to the
  // desktop.
  ext->send(Json{{"send",
                  {{"type", "call"},
                   {"id", "big"},
                   {"op", "save_conversation"},
                   {"args", {{"text", std::string(17 * 1024 * 1024, 'x')}}}}}});
  auto big = result_of("big");
  ASSERT_TRUE(big);
  EXPECT_EQ(
      json::dump((*big)["message"]),
      R"({"type":"call_result","id":"big","ok":false,"error":"The call is too large to send to Quorvia (17 MiB)."})");

  ext->send(Json{{"send", {{"type", "call"}, {"id", "small"}, {"op", "list_tasks"}, {"args", Json::object()}}}});
  auto small = result_of("small");
  ASSERT_TRUE(small);
  EXPECT_EQ((*small)["message"]["ok"], true);
  EXPECT_TRUE(desktop.request("ping", Json::object()));
  // A link that dropped and came back could still answer the ping above, so the connected:false
  // messages are counted as well; a drop would make it two.
  int detached = 0;
  for (const auto& e : ext->seen()) detached += is_message(e, "desktop") && e["message"]["connected"] == false;
  EXPECT_EQ(detached, 1);  // only the one at start
}

// A browser that stops reading the host's output while calls keep coming: what waits for it stays bounded,
// desktop operations fail at once, and the host still ends promptly when the input closes.
TEST(ProbeHostRoad, ABrowserThatStopsReadingCostsBoundedMemory) {
  Rig rig;
  auto ext = rig.extension();
  auto started = ext->wait_event([](const Json& e) { return e["event"] == "started"; });
  ASSERT_TRUE(started);
  const pid_t host_pid = (*started)["pid"].get<pid_t>();
  ASSERT_TRUE(ext->wait_event([](const Json& e) { return is_message(e, "desktop"); }));

  // `count` is changed by the handler while the test waits on it, so both go through `notes`. The
  // shared pointer keeps it alive for handlers that finish after the test.
  struct Answered {
    testing::Notes notes;
    int count = 0;
  };
  auto answered = std::make_shared<Answered>();
  Desktop desktop;
  desktop.probes.configure.handler->install(
      [answered](std::string, std::string, Json) -> asio::awaitable<std::expected<Json, std::string>> {
        // Counted before the answer is returned, so the count shows that the call arrived, not
        // that its answer reached the host. The ping in each round covers that remaining step.
        answered->notes.note([&] { ++answered->count; });
        co_return Json{{"text", std::string(512 * 1024, 'a')}};
      });
  ASSERT_TRUE(connect(desktop, rig, *ext));
  // Has to follow connect, which needs the extension to read the settings message. From here on
  // the host is judged by its stderr, its memory and what the desktop sees.
  ext->send(Json{{"stop_reading", true}});

  // The calls go ten at a time: the host waits 30 s for each answer and sends the browser a short failure
  // past that, so that a whole flood at once on a busy machine would not fill what the host keeps. Each
  // round's answers reach the host before the desktop's ping does, on the same link. The extension takes
  // its next command once it told of the last.
  const Json call = {{"type", "call"}, {"id", "c"}, {"op", "get_conversation"}, {"args", Json::object()}};
  int total = 0;
  auto flood = [&](int count) {
    // Works in rounds of ten, so `count` should be a multiple of ten: 15 would send 20 calls.
    // `total` runs on across floods, as `answered->count` does: 100 after the first, then 250
    // after the second.
    for (; count > 0; count -= 10) {
      ext->send(Json{{"flood", call}, {"count", 10}});
      total += 10;
      if (!ext->wait_event([](const Json& e) { return e["event"] == "flooded"; }) ||
          !answered->notes.wait_until([&] { return answered->count >= total; }, 60s) ||
          !desktop.request("ping", Json::object(), 60s)) {
        return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(flood(100));  // 50 MiB of answers, more than the host keeps for the extension
  // An answer that reached the host may still be on its way to the queue; the host says when the queue is full,
  // and from then on it refuses until the browser reads again.
  auto refusing = [](const Json& e) {
    return e["event"] == "stderr" && e["line"].get<std::string>().find("extension_not_reading") != std::string::npos;
  };
  // The line may have come during the flood already, so the events seen so far are searched before
  // waiting for a new one.
  ASSERT_TRUE(std::ranges::any_of(ext->seen(), refusing) || ext->wait_event(refusing));
  const long filled = testing::resident_kib(host_pid);
  // Another 150 answers of 512 KiB make 75 MiB. A host that kept them would grow by about that
  // much, far beyond the 8 MiB allowed below; the first reading is taken with the queue already
  // full, so filling it does not count as growth.
  ASSERT_TRUE(flood(150));
  const long after = testing::resident_kib(host_pid);
  ASSERT_GT(filled, 0);
  if (testing::kResidentSizeTells) {
    EXPECT_LT(after - filled, 8 * 1024) << filled << " KiB, then " << after << " KiB";
  }

  auto tabs = desktop.request("browser_tabs", Json::object(), 60s);  // refused at once; the limit only ends a hang
  ASSERT_FALSE(tabs);
  EXPECT_EQ(tabs.error().message, "The browser is not reading Quorvia's messages.");

  // A host that waited for its unread output would never end: the exit's wait only ends a hang.
  ext->send(Json{{"close_input", true}});
  EXPECT_EQ(exit_code(*ext), 0);
}

// The 4-byte length in this machine's order, then `body`, as hex for fake_ext.py.
std::string native_hex(std::uint32_t length, std::string_view body) {
  // The length is given apart from the body so that the two can disagree. On a little-endian
  // machine (2, "[]") gives 020000005b5d, while (9, "{}") announces seven bytes that never come.
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &length, sizeof length);
  bytes += body;
  std::string hex;
  // As unsigned char a byte is a value from 0 to 255, which fits in two digits.
  for (const unsigned char c : bytes) hex += fmt::format("{:02x}", c);
  return hex;
}

TEST(ProbeHostStart, InputThatIsNotANativeMessageEndsTheHostWithItsReason) {
  struct Case {
    std::string name;
    std::string hex;
    bool then_close;
    std::string reason;
  };
  // Only the message cut short needs its input closed: until then the host could still be waiting
  // for the other seven bytes. The oversized one sends no body at all, so its length alone,
  // 67,108,864 + 1, must be enough to refuse it.
  const Case cases[] = {
      {"not JSON", native_hex(5, "nope!"), false, "Message is not valid JSON."},
      {"not an object", native_hex(2, "[]"), false, "Message must be a JSON object."},
      {"too large", native_hex(64 * 1024 * 1024 + 1, ""), false, "Message of 67108865 bytes is too large."},
      {"cut short", native_hex(9, "{}"), true, "Truncated message body."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto ext = rig.extension();
    ASSERT_TRUE(ext->wait_event([](const Json& e) { return is_message(e, "desktop"); }));
    ext->send(Json{{"send_hex", c.hex}});
    if (c.then_close) ext->send(Json{{"close_input", true}});
    EXPECT_EQ(exit_code(*ext), 1);
    std::string err;
    for (const auto& e : ext->stop()) {
      if (e["event"] == "stderr") err += e["line"].get<std::string>() + "\n";
    }
    // Searched for as a part of the text, since stderr may hold other lines too.
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
  }
}

TEST(ProbeHostStart, EndOfInputStopsTheHostQuietly) {
  Rig rig;
  auto ext = rig.extension();
  ASSERT_TRUE(ext->wait_event([](const Json& e) { return is_message(e, "desktop"); }));
  ext->send(Json{{"close_input", true}});
  EXPECT_EQ(exit_code(*ext), 0);
  std::vector<std::string> messages;
  for (const auto& e : ext->stop()) {
    if (e["event"] == "message") messages.push_back(json::dump(e["message"]));
  }
  // Closed input ends the host without a host_exit message, unlike a desktop that is gone or a
  // connection that was removed.
  EXPECT_EQ(messages, std::vector<std::string>{R"({"type":"desktop","connected":false})"});
}

TEST(ProbeHostArgs, BrowserComesFromTheFirstSupportedName) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // An unsupported value is passed over and the search goes on: with x and then edge the result is
  // edge. Names match by exact case, and a flag with nothing after it, or no supported name at
  // all, falls back to chrome.
  const Case cases[] = {
      {{"q", "--browser-probe-host"}, "chrome"},
      {{"q", "--browser-probe-host", "--browser", "edge"}, "edge"},
      {{"q", "--browser", "brave"}, "chrome"},
      {{"q", "--browser", "Edge"}, "chrome"},
      {{"q", "--browser"}, "chrome"},
      {{"q", "--browser", "x", "--browser", "edge"}, "edge"},
      {{"q", "--browser", "--browser", "chromium"}, "chrome"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::dump(Json(c.args)));
    EXPECT_EQ(browser_arg(c.args), c.want);
  }
}

TEST(ProbeHostDecide, AForeignLauncherIsNamedTwice) {
  TempDir dir;
  // The folder holds no identity yet, and still the answer is about the launcher and not about a
  // missing installation, so the launcher is checked first. The "sh" in front of msedge does not
  // hide the browser.
  auto decision = decide("chrome", dir.path(), {"sh", "msedge"});
  ASSERT_TRUE(std::holds_alternative<HostError>(decision));
  EXPECT_EQ(std::get<HostError>(decision).text,
            "This Quorvia connection belongs to Google Chrome, but Microsoft Edge started it. Set up Microsoft Edge "
            "in Quorvia: Settings → Connections → Browsers on this computer.");
  // Edge's identity lives in its own folder under the probe home.
  auto edge = identity::init(dir / "edge", "e", free_port()).value();
  // Announces this test process as the desktop, since it is certain to be running while decide
  // looks.
  ASSERT_TRUE(presence::announce(dir.path(), static_cast<std::uint32_t>(::getpid())));
  auto served = decide("edge", dir.path(), {"sh", "msedge"});
  ASSERT_TRUE(std::holds_alternative<identity::Identity>(served));
  EXPECT_EQ(std::get<identity::Identity>(served), edge);
}

// ---- the exit watcher, in process with a short watch ----

struct InProcessHost {
  // What the host sent; shared with its tasks, which may outlive this.
  struct Sent {
    testing::Notes notes;
    std::vector<std::string> texts;  // guarded by `notes`
  };

  // `input` and `sent` have their initializers, so they exist before this body starts the host.
  // The send function holds its own reference to `sent` and reports every message as delivered.
  explicit InProcessHost(identity::Identity identity, StopReason stop, server::Limits limits = {}) {
    auto send = [sent = sent](Json message) {
      sent->notes.note([&] { sent->texts.push_back(json::dump(message)); });
      return true;
    };
    ended = asio::co_spawn(runtime::io(), run_host(std::move(identity), send, input, std::move(stop), 50ms, limits),
                           asio::use_future);
  }
  ~InProcessHost() {
    // Closing the input is what asks the host to end; the wait is bounded so that a stuck host
    // cannot hang the tests. A future whose result was already taken is no longer valid and must
    // not be waited on, hence the check.
    input->close();
    if (ended.valid()) (void)ended.wait_for(5s);
  }
  // Searches everything sent since the start, so a text that was sent earlier matches at once. To
  // see a second occurrence of the same message, a test would have to count.
  bool wait_sent(std::string_view text) {
    return sent->notes.wait_until([&] { return std::ranges::find(sent->texts, text) != sent->texts.end(); }, 10s);
  }
  std::shared_ptr<runtime::Queue<Json>> input = std::make_shared<runtime::Queue<Json>>();
  std::shared_ptr<Sent> sent = std::make_shared<Sent>();
  std::future<int> ended;
};

TEST(ProbeHostWatch, DesktopClosedWaitsForTheAttachedDesktopAndRemovedDoesNot) {
  TempDir dir;
  auto identity = identity::init(dir / "probe", "watch", free_port()).value();
  // `reason` is the mutex and `current` the value it guards. Both are shared because the host's
  // task calls the stop function on its own schedule and may hold it longer than this test runs.
  auto reason = std::make_shared<std::mutex>();
  auto current = std::make_shared<std::optional<std::string>>();
  auto set = [reason, current](std::optional<std::string> r) {
    std::lock_guard lock(*reason);
    *current = std::move(r);
  };
  InProcessHost host(identity, [reason, current] {
    std::lock_guard lock(*reason);
    return *current;
  });
  ASSERT_TRUE(host.wait_sent(R"({"type":"desktop","connected":false})"));
  {
    // The end of this block destroys the desktop and with it the link. That detachment is what the
    // host waits for once desktop_closed is set, so the exit message is expected only after the
    // block.
    Desktop desktop;
    desktop.connect(identity);
    ASSERT_TRUE(host.wait_sent(kLinkConfigured));
    set("desktop_closed");
    // Several watches pass while the desktop stays attached; a request still gets its answer.
    EXPECT_TRUE(desktop.request("ping", Json::object()));
    EXPECT_EQ(host.ended.wait_for(300ms), std::future_status::timeout);
  }
  EXPECT_TRUE(host.wait_sent(R"({"type":"host_exit","reason":"desktop_closed"})"));
  ASSERT_EQ(host.ended.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(host.ended.get(), 0);

  InProcessHost again(identity, [reason, current] {
    std::lock_guard lock(*reason);
    return *current;
  });
  set(std::nullopt);
  Desktop desktop;
  desktop.connect(identity);
  ASSERT_TRUE(again.wait_sent(R"({"type":"desktop","connected":true})"));
  set("removed");
  // Here the desktop is still attached, and the host must leave all the same.
  EXPECT_TRUE(again.wait_sent(R"({"type":"host_exit","reason":"removed"})"));
  ASSERT_EQ(again.ended.wait_for(5s), std::future_status::ready);
}

TEST(ProbeHostWatch, TheDesktopProcessEndingStopsTheHost) {
  TempDir dir;
  auto identity = identity::init(dir.path(), "pid", free_port()).value();
  // The child exists only to own a process id that can be announced as the desktop's. It leaves by
  // _exit so that it never runs the parent's exit handlers. After the kill it must be reaped,
  // because an unreaped child keeps its process id and could still look alive.
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_TRUE(presence::announce(dir.path(), static_cast<std::uint32_t>(child)));
  InProcessHost host(identity, [home = dir.path(), folder = identity.dir]() -> std::optional<std::string> {
    if (auto r = presence::stop_reason(home, folder)) return std::string(*r);
    return std::nullopt;
  });
  ASSERT_TRUE(host.wait_sent(R"({"type":"desktop","connected":false})"));
  // Covers about four watches of 50 ms in which the child is alive and the host has to stay.
  EXPECT_EQ(host.ended.wait_for(200ms), std::future_status::timeout);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(host.wait_sent(R"({"type":"host_exit","reason":"desktop_closed"})"));
}

// A local process holding more idle connections than the host has descriptors: the host neither runs out
// nor takes that for the desktop's end, and a desktop still gets in.
TEST(ProbeHostWatch, ACrowdOfIdleConnectionsNeitherStopsTheHostNorKeepsTheDesktopOut) {
  TempDir dir;
  auto identity = identity::init(dir.path(), "crowd", free_port()).value();
  ASSERT_TRUE(presence::announce(dir.path(), static_cast<std::uint32_t>(::getpid())));
  struct Checks {
    testing::Notes notes;
    int count = 0;  // guarded by `notes`
  };
  auto checks = std::make_shared<Checks>();
  // Idle connections are not timed out meanwhile: only the host's own choice lets the desktop in.
  InProcessHost host(
      identity,
      [checks, home = dir.path(), folder = identity.dir]() -> std::optional<std::string> {
        // The presence check comes before the count, so `count` tells of checks that are complete.
        auto reason = presence::stop_reason(home, folder);
        checks->notes.note([&] { ++checks->count; });
        if (reason) return std::string(*reason);
        return std::nullopt;
      },
      server::Limits{.auth_wait = 60s, .handshake = 60s});
  ASSERT_TRUE(host.wait_sent(R"({"type":"desktop","connected":false})"));

  // This process, the host's, gets 1,024 descriptors; the crowd is a child with room for its own.
  struct Lowered {
    // Only the soft limit is changed, which a process may raise again up to its hard limit. The
    // limit holds for the whole process, so the destructor puts it back even when an assertion
    // ends the test early.
    rlimit saved{};
    Lowered() {
      (void)::getrlimit(RLIMIT_NOFILE, &saved);
      rlimit lowered = saved;
      lowered.rlim_cur = 1024;
      (void)::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~Lowered() { (void)::setrlimit(RLIMIT_NOFILE, &saved); }
  } lowered;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t crowd = ::fork();
  if (crowd == 0) {
    ::close(ready[0]);
    // The child inherits the lowered limit of 1,024 and would run out before its 1,100th socket.
    // If it may not have 4,096, it exits, which the parent notices at the pipe.
    rlimit room{4096, 4096};
    if (::setrlimit(RLIMIT_NOFILE, &room) != 0) ::_exit(1);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(identity.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The sockets are left open on purpose and last until the child is killed. They are 76 more
    // than the host's process may have descriptors in total.
    for (int i = 0; i < 1100; ++i) {
      const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
      if (socket < 0) ::_exit(1);
      (void)::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);  // refused once the host ended
    }
    (void)::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  // Ends the child on every way out of the test. Being declared after the host and the lowered
  // limit, it is destroyed before them, so the crowd is gone by the time the host is shut down and
  // the limit restored.
  struct Reaped {
    pid_t pid;
    ~Reaped() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaped{crowd};
  char byte = 0;
  // Blocks until the crowd is complete. If the child exits early, its end of the pipe closes and
  // the read returns 0; that works only because the parent has closed its own writing end first.
  const auto got = ::read(ready[0], &byte, 1);
  ::close(ready[0]);
  ASSERT_EQ(got, 1) << "the crowd could not make its sockets";

  int before = 0;
  // Read through `notes`, as the host's task keeps counting. At 50 ms a watch, the 40 further
  // checks awaited below make up the two seconds.
  checks->notes.note([&] { before = checks->count; });
  // Two seconds of watching: the host has long taken every connection of the crowd by then.
  ASSERT_TRUE(checks->notes.wait_until([&] { return checks->count >= before + 40; }));
  EXPECT_EQ(host.ended.wait_for(0s), std::future_status::timeout);

  Desktop desktop;
  desktop.connect(identity);
  ASSERT_TRUE(host.wait_sent(kLinkConfigured));
  EXPECT_TRUE(desktop.request("ping", Json::object()));
  // A wait of zero only polls: timeout means that the host is still running after it let the
  // desktop in.
  EXPECT_EQ(host.ended.wait_for(0s), std::future_status::timeout);
}

}  // namespace
}  // namespace quorvia::host
