/*
 * Runs the HTTP client against peers that play scripted answers and record what reached them, so a
 * test can check both the result handed back and the traffic behind it. Most tests follow one
 * path: build a request, queue an answer on the peer, block on the send, then compare the outcome
 * with the peer's counters. An answer must be queued before the request it is meant for, and the
 * counters run on for the life of a peer, so later steps in a test wait for running totals. Stalls
 * are scripted far longer than the assertions allow, which makes a limit that fails to fire show
 * up as a failed test.
 */
#include "backend/net/http.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "tests/peers/flood_peer.hpp"
#include "tests/peers/http_peer.hpp"

namespace quorvia {
namespace {

using namespace std::chrono_literals;
using testing::HttpPeer;
using testing::PeerAnswer;
using testing::PeerChunk;
using Clock = std::chrono::steady_clock;

// Turns a failed creation into an exception, which gtest reports as a failure of the running test,
// so callers can use the returned client without checking it.
std::shared_ptr<http::Client> make_client() {
  auto client = http::Client::create();
  if (!client) throw std::runtime_error(client.error().message);
  return *client;
}

// Blocks the test's thread until the exchange has ended. That is why handlers passed in a request
// may capture the caller's locals by reference.
http::Result send(const std::shared_ptr<http::Client>& client, http::Request request) {
  return runtime::block_on(client->send(std::move(request)));
}

// Carries the result out of a spawned task through a promise, so a test can still read it after
// aborting that task. The client is taken by value and so lives in the coroutine's frame; the
// promise is a bare pointer and must outlive the coroutine.
asio::awaitable<void> send_into(std::shared_ptr<http::Client> client, http::Request request,
                                std::promise<http::Result>* out) {
  out->set_value(co_await client->send(std::move(request)));
}

http::Request get(std::string url) {
  http::Request r;
  r.url = std::move(url);
  return r;
}

TEST(HttpClient, SendsRequestsAsWrittenAndReadsTheAnswer) {
  HttpPeer peer;
  peer.set_default({.status = 201, .headers = {{"X-Answer", "yes"}}, .body = "done"});
  auto client = make_client();

  http::Request with_headers = get(peer.url() + "/items?x=1&y=%20");
  with_headers.headers.add("X-Trace", "abc");
  with_headers.headers.add("X-Empty", "");
  http::Request raw;
  raw.method = "POST";
  raw.url = peer.url() + "/raw";
  // The length is spelled out because the text starts with a NUL: built from the bare literal, the
  // string would end there and be empty. The count is 2 control bytes, 6 for " bytes" and 2 for
  // the line end, 10 in all.
  raw.body = std::string("\0\x01 bytes\r\n", 10);
  http::Request remove;
  remove.method = "DELETE";
  remove.url = peer.url() + "/items/7";

  // Pairs a request with what the peer must have seen. An empty content_type is an expectation
  // too: the header must be absent.
  struct Case {
    std::string name;
    http::Request request;
    std::string method, target, body;
    std::optional<std::string> content_type;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // The first case looks up "x-trace" though "X-Trace" was sent, so the lookup must ignore case.
  // It also expects X-Empty to arrive with an empty value, which differs from not arriving.
  std::vector<Case> cases;
  cases.push_back(
      {"get", with_headers, "GET", "/items?x=1&y=%20", "", std::nullopt, {{"x-trace", "abc"}, {"X-Empty", ""}}});
  // The keys must stay in the order given, b before a, and é must travel as plain UTF-8 rather
  // than as an escape.
  cases.push_back({"json",
                   http::json_request("POST", peer.url() + "/j", Json{{"b", 1}, {"a", "é"}, {"n", nullptr}}),
                   "POST",
                   "/j",
                   R"({"b":1,"a":"é","n":null})",
                   "application/json",
                   {}});
  // In the token a blank becomes "+", while "&", "=" and "/" become %26, %3D and %2F, so they
  // can't be taken for separators. The é is escaped byte by byte as %C3%A9.
  cases.push_back(
      {"form",
       http::form_request("PUT", peer.url() + "/f", {{"grant_type", "refresh_token"}, {"token", "a b&c=d/é"}}),
       "PUT",
       "/f",
       "grant_type=refresh_token&token=a+b%26c%3Dd%2F%C3%A9",
       "application/x-www-form-urlencoded",
       {}});
  // A raw body gets no content type of its own, and no Expect header holds it back.
  cases.push_back({"raw", raw, "POST", "/raw", std::string("\0\x01 bytes\r\n", 10), std::nullopt, {}});
  cases.push_back({"delete", remove, "DELETE", "/items/7", "", std::nullopt, {}});

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    auto answer = send(client, c.request);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 201);
    EXPECT_EQ(answer->headers.get("x-answer"), "yes");
    EXPECT_EQ(answer->body, "done");

    // Sends run one after another, so the request of case i is entry i at the peer. An extra
    // request, such as a silent retry, would shift the entries that follow.
    const auto seen = peer.requests().at(i);
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, c.target);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.headers.get("Content-Type"), c.content_type);
    EXPECT_FALSE(seen.headers.contains("Expect"));
    for (const auto& [name, value] : c.headers) EXPECT_EQ(seen.headers.get(name), value) << name;
  }
}

TEST(HttpClient, FormEncodingKeepsOrderAndEscapesEverythingElse) {
  struct Case {
    http::FormFields fields;
    std::string want;
  };
  // A repeated key is kept, not merged, and an empty key or value still gets its "=". Only "*",
  // "-", "." and "_" pass unescaped among the punctuation tried; "~" becomes %7E. The euro sign
  // gives three escapes, one for each UTF-8 byte.
  const Case cases[] = {
      {{}, ""},
      {{{"b", "2"}, {"a", "1"}, {"b", "3"}}, "b=2&a=1&b=3"},
      {{{"k", "*-._~!'()"}}, "k=*-._%7E%21%27%28%29"},
      {{{"a b", "x+y z"}}, "a+b=x%2By+z"},
      {{{"e", ""}, {"", "v"}}, "e=&=v"},
      {{{"u", "\xE2\x82\xAC\n"}}, "u=%E2%82%AC%0A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(http::form_encode(c.fields), c.want);
  }
}

TEST(HttpClient, RefusesUnsafeRequestsWithoutSendingAnything) {
  HttpPeer peer;
  auto client = make_client();
  // The defaults form a valid GET apart from the URL, so a case spells out only the part that must
  // be refused. Whatever is overridden, the header value still contains "secret", which gives the
  // message check below something to find.
  struct Case {
    std::string name;
    std::string method = "GET";
    std::string url;
    std::string header_name = "Authorization";
    std::string header_value = "Bearer secret";
  };
  const std::string url = peer.url() + "/x";
  // The NUL case passes a length of 15, 13 for "Bearer secret" plus the NUL and the "x"; without
  // it the string would stop before the NUL and be a valid value.
  const Case cases[] = {
      {.name = "CR LF in value", .url = url, .header_value = "Bearer secret\r\nX-Evil: 1"},
      {.name = "LF in value", .url = url, .header_value = "Bearer secret\nX-Evil: 1"},
      {.name = "CR in value", .url = url, .header_value = "Bearer secret\r"},
      {.name = "NUL in value", .url = url, .header_value = std::string("Bearer secret\0x", 15)},
      {.name = "line break in name", .url = url, .header_name = "X-A\r\nX-B"},
      {.name = "blank in name", .url = url, .header_name = "X A"},
      {.name = "empty name", .url = url, .header_name = ""},
      {.name = "not http", .url = "file:///etc/passwd"},
      {.name = "blank in url", .url = peer.url() + "/a b"},
      {.name = "line break in url", .url = peer.url() + "/a\r\nX-Evil: 1"},
      {.name = "method with blanks", .method = "GET /x HTTP/1.1\r\nX:", .url = url},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request;
    request.method = c.method;
    request.url = c.url;
    request.headers.add(c.header_name, c.header_value);
    auto answer = send(client, request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, http::ErrorKind::refused);
    // Error messages may end up in logs, so a refusal must not quote the header value, even when
    // that value is the reason for it.
    EXPECT_EQ(answer.error().message.find("secret"), std::string::npos) << answer.error().message;
  }
  EXPECT_EQ(peer.request_count(), 0u);
  EXPECT_EQ(peer.closed_by_client(), 0u);  // not even a connection was made
}

TEST(HttpClient, TimeLimitsEndStalledExchanges) {
  HttpPeer peer;
  auto client = make_client();
  struct Case {
    std::string name;
    PeerAnswer answer;
    http::Request request;
    std::string want_streamed;
  };
  http::Request overall = get(peer.url() + "/slow");
  overall.timeout = 200ms;
  http::Request head = get(peer.url() + "/slow");
  head.head_timeout = 200ms;
  // Raised beyond the 2 minutes asserted below, so that the idle limit can't end this exchange in
  // place of the head limit. The idle case raises its head limit for the same reason.
  head.idle_timeout = 5min;
  http::Request idle = get(peer.url() + "/stream");
  idle.head_timeout = 5min;
  idle.idle_timeout = 200ms;
  std::vector<Case> cases;
  // The peer's pauses outlast the test's own waits: only the limit under test ends each exchange.
  cases.push_back({"whole exchange", {.delay = 30min}, overall, ""});
  cases.push_back({"answer head", {.delay = 30min}, head, ""});
  cases.push_back({"stalled stream", {.chunks = {{0ms, "first"}, {30min, "never"}}}, idle, "first"});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.push(c.answer);
    std::string streamed;
    // The handler is installed here and not in the table because it captures this round's string;
    // the loop takes its cases by non-const reference for this.
    c.request.on_chunk = [&streamed](std::uint16_t, std::string_view chunk) {
      streamed += chunk;
      return true;
    };
    const auto start = Clock::now();
    auto answer = send(client, c.request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, http::ErrorKind::timeout) << answer.error().message;
    EXPECT_LT(Clock::now() - start, 2min);
    EXPECT_EQ(streamed, c.want_streamed);
    // Only a failure while reading the body keeps the head that had arrived.
    EXPECT_EQ(answer.error().head.has_value(), !c.want_streamed.empty());
    if (answer.error().head) {
      EXPECT_EQ(answer.error().head->status, 200);
    }
  }
}

// The client waits on its sockets with the runtime's event loop: making one and sending through it starts
// no thread.
TEST(HttpClient, RunsOnTheRuntimeWithoutAThreadOfItsOwn) {
  HttpPeer peer;
  const auto threads = [] {
    std::size_t n = 0;
    // On Linux this directory holds one subdirectory for each thread of the process, so counting
    // them counts the live threads.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.is_directory() ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(send(make_client(), get(peer.url() + "/warm")));  // the runtime's threads are up
  const std::size_t before = threads();
  auto client = make_client();
  auto answer = send(client, get(peer.url() + "/x"));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(threads(), before);
}

// Binding to port 0 lets the system choose a free port. The acceptor closes at the end of the
// inner block, so by the time of the send nothing listens on that number and the connection is
// refused.
TEST(HttpClient, ClosedPortIsAConnectFailure) {
  std::uint16_t port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  auto answer = send(make_client(), get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, http::ErrorKind::connect) << answer.error().message;
}

TEST(HttpClient, CancellingASendDropsTheConnectionAndTheClientCarriesOn) {
  HttpPeer peer;
  auto client = make_client();

  // Lost against a time limit.
  peer.push({.delay = 30min});
  const auto start = Clock::now();
  // The time limit here sits outside the client: the send loses the race after 100 ms and is
  // cancelled from without, rather than ending by a limit of its own request.
  auto raced = runtime::block_on(runtime::with_timeout(client->send(get(peer.url() + "/slow")), 100ms));
  EXPECT_FALSE(raced);
  EXPECT_LT(Clock::now() - start, 2min);
  EXPECT_TRUE(peer.wait_for_closed(1, 2min));

  // Aborted with its task.
  peer.push({.delay = 30min});
  std::promise<http::Result> ended;
  auto task = runtime::spawn("http_test_send", [&] { return send_into(client, get(peer.url() + "/slow"), &ended); });
  // The total of 2 includes the request from the first half. Waiting for it makes sure the abort
  // hits a send that is already under way, not a task that has yet to start.
  ASSERT_TRUE(peer.wait_for_requests(2, 2min));
  task.abort();
  auto future = ended.get_future();
  // An aborted send must still return a result to its coroutine, because only then does send_into
  // fulfil the promise. If the abort simply unwound the task, no cancelled result would arrive
  // here.
  ASSERT_EQ(future.wait_for(2min), std::future_status::ready);
  auto aborted = future.get();
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().kind, http::ErrorKind::cancelled);
  EXPECT_TRUE(peer.wait_for_closed(2, 2min));

  // The same client is used again, which shows that two dropped exchanges left it in working
  // order. Nothing is queued now, so the peer gives its default answer.
  auto after = send(client, get(peer.url() + "/again"));
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->status, 200);
}

TEST(HttpClient, StreamsTheBodyPieceByPieceInOrder) {
  HttpPeer peer;
  auto client = make_client();
  peer.push({.headers = {{"Content-Type", "text/event-stream"}},
             .chunks = {{0ms, "event: hello\n"}, {20ms, "data: {}\n"}, {20ms, "\n"}, {20ms, "event: changes\n"}}});
  std::string streamed;
  std::vector<std::uint16_t> statuses;
  http::Request request = get(peer.url() + "/events");
  // Records the status passed with each piece. The test compares the joined text and not the
  // number of calls, since the network may split or merge what the peer wrote.
  request.on_chunk = [&](std::uint16_t status, std::string_view chunk) {
    statuses.push_back(status);
    streamed += chunk;
    return true;
  };
  auto answer = send(client, request);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->headers.get("content-type"), "text/event-stream");
  // Once a handler takes the pieces, the body of the result stays empty; the data is not kept a
  // second time.
  EXPECT_EQ(answer->body, "");
  EXPECT_EQ(streamed, "event: hello\ndata: {}\n\nevent: changes\n");
  EXPECT_FALSE(statuses.empty());
  for (auto s : statuses) EXPECT_EQ(s, 200);

  // A handler that has seen enough ends the exchange at once.
  peer.push({.chunks = {{0ms, "first"}, {30min, "never"}}});
  int calls = 0;
  // Returning false is a normal end and not an error: the send still succeeds with the status, the
  // handler isn't called again, and the connection is closed instead of waiting 30 minutes for the
  // rest.
  request.on_chunk = [&calls](std::uint16_t, std::string_view) {
    ++calls;
    return false;
  };
  const auto start = Clock::now();
  auto stopped = send(client, request);
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(stopped->status, 200);
  EXPECT_EQ(calls, 1);
  EXPECT_LT(Clock::now() - start, 2min);
  EXPECT_TRUE(peer.wait_for_closed(1, 2min));
}

// The bound holds to the byte, whether the body is collected or streamed and however it is framed.
TEST(HttpClient, AnAnswerMayBringAtMostItsRequestsBound) {
  HttpPeer peer;
  auto client = make_client();
  constexpr std::size_t kBound = 1000;
  const std::string whole(kBound, 'a');
  const std::string over(kBound + 1, 'a');
  struct Case {
    std::string name;
    PeerAnswer answer;
    bool streamed;
    bool fits;
  };
  const PeerAnswer at_length{.body = whole};
  const PeerAnswer past_length{.body = over};
  // Split so that the bound is passed by the sum and not by one chunk: 600 + 400 gives exactly
  // 1000, and 600 + 401 gives 1001, though each piece alone would fit.
  const PeerAnswer at_chunks{.chunks = {{0ms, whole.substr(0, 600)}, {0ms, whole.substr(600)}}};
  const PeerAnswer past_chunks{.chunks = {{0ms, over.substr(0, 600)}, {0ms, over.substr(600)}}};
  const Case cases[] = {
      {"length at the bound", at_length, false, true},       {"length past the bound", past_length, false, false},
      {"chunks at the bound", at_chunks, false, true},       {"chunks past the bound", past_chunks, false, false},
      {"streamed at the bound", at_chunks, true, true},      {"streamed past the bound", past_chunks, true, false},
      {"streamed length past it", past_length, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.push(c.answer);
    http::Request request = get(peer.url() + "/bounded");
    request.max_body = kBound;
    std::string streamed;
    if (c.streamed) {
      request.on_chunk = [&streamed](std::uint16_t, std::string_view chunk) {
        streamed += chunk;
        return true;
      };
    }
    auto answer = send(client, request);
    if (c.fits) {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(c.streamed ? streamed : answer->body, whole);
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, http::ErrorKind::too_large);
    EXPECT_EQ(answer.error().message, "The answer is longer than 1000 bytes; it was dropped.");
    // Unlike a timeout while reading the body, an answer that is too long reports no head, even
    // when part of it had already been streamed.
    EXPECT_FALSE(answer.error().head.has_value());
    EXPECT_LE(streamed.size(), kBound);
  }
  // A HEAD answer states the length of a body it does not bring.
  peer.push({.body = over});
  // The peer's body is 1001 bytes against a bound of 1000, so this would fail if the stated length
  // of a HEAD answer were held against the bound.
  http::Request head = get(peer.url() + "/bounded");
  head.method = "HEAD";
  head.max_body = kBound;
  auto answer = send(client, head);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
}

// A server that states a body of 2 GiB, or sends a chunked one without end: the default bound ends the
// exchange within seconds, the connection goes at once, and the process never holds much more than the
// bound.
TEST(HttpClient, AnEndlessAnswerFailsAtTheDefaultBoundAndDropsItsConnection) {
  auto client = make_client();
  struct Case {
    std::string name;
    testing::Flood flood;
    bool streamed;
  };
  const Case cases[] = {{"declared 2 GiB", testing::Flood::declared, false},
                        {"endless chunks", testing::Flood::chunked, false},
                        {"endless chunks, streamed", testing::Flood::chunked, true},
                        {"declared 2 GiB, streamed", testing::Flood::declared, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FloodPeer peer(c.flood);
    // The peak only grows until it is reset, so without this each round would start from the
    // highest mark of the rounds before it.
    ASSERT_TRUE(testing::reset_peak_memory());
    const std::uint64_t before = testing::peak_memory();  // what the process holds from earlier work
    http::Request request = get(peer.url() + "/flood");
    request.timeout = 120s;  // only ends a hang
    std::uint64_t streamed = 0;
    if (c.streamed) {
      request.on_chunk = [&streamed](std::uint16_t, std::string_view chunk) {
        streamed += chunk.size();
        return true;
      };
    }
    const auto start = Clock::now();
    auto answer = send(client, request);
    // Taken before the wait for the drop, so the recorded time covers the exchange alone.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, http::ErrorKind::too_large) << answer.error().message;
    EXPECT_TRUE(peer.wait_for_drop(30s));
    const std::uint64_t peak = testing::peak_memory();
    // The subtraction is unsigned. Capping the subtrahend at the peak gives 0 when the later
    // reading is the lower one, where a plain difference would wrap to a huge number.
    const std::uint64_t rise = peak - std::min(peak, before);  // what the call itself made the process take
#if !defined(__SANITIZE_ADDRESS__)                             // the address sanitizer keeps freed memory in quarantine
    EXPECT_LT(rise, std::uint64_t{200} << 20);
#endif
    EXPECT_LE(streamed, http::kDefaultMaxBody);
    // Nothing of a body declared too long is read; an endless one is read up to the bound.
    if (c.flood == testing::Flood::declared) {
      // The peer can write some data before it notices the drop, as socket buffers take it in
      // unread; hence a margin of 32 MiB instead of zero.
      EXPECT_LT(peer.bytes_written(), std::uint64_t{32} << 20);
    }
    // Stored in the test report for comparison between runs; the exact figures are not asserted.
    RecordProperty(c.name + " ms", std::to_string(took.count()));
    RecordProperty(c.name + " rise MiB", std::to_string(rise >> 20));
  }
}

TEST(HttpClient, ManyRequestsRunAtOnceAndResumeOnTheirCallersThread) {
  HttpPeer peer;
  peer.set_default({.body = "ok", .delay = 3s});
  auto client = make_client();
  constexpr int kCount = 40;
  struct Outcome {
    http::Result result;
    bool on_strand = false;
    bool same_thread = false;
  };
  std::vector<std::future<Outcome>> pending;
  const auto start = Clock::now();
  for (int i = 0; i < kCount; ++i) {
    // Each sender gets its own strand, so none of them waits for another's strand. A strand orders
    // handlers but doesn't tie them to one thread, which is why the strand and the thread are
    // checked separately after the send.
    auto strand = asio::make_strand(runtime::io());
    pending.push_back(asio::co_spawn(
        strand,
        [client, strand, url = peer.url() + "/n/" + std::to_string(i)]() -> asio::awaitable<Outcome> {
          Outcome out;
          const auto before = std::this_thread::get_id();
          out.result = co_await client->send(get(url));
          out.on_strand = strand.running_in_this_thread();
          // The senders are spread over the io threads; each is answered on its own.
          out.same_thread = std::this_thread::get_id() == before;
          co_return out;
        },
        asio::use_future));
  }
  // All 40 sends are started before the first wait, so they overlap. With a delay of 3 s each they
  // take 120 s in sequence, and the limit of one minute can only be met if many are in flight
  // together.
  for (auto& f : pending) {
    auto outcome = f.get();
    ASSERT_TRUE(outcome.result) << outcome.result.error().message;
    EXPECT_EQ(outcome.result->body, "ok");
    EXPECT_TRUE(outcome.on_strand);
    EXPECT_TRUE(outcome.same_thread);
  }
  // One after another they would take 2 minutes.
  EXPECT_LT(Clock::now() - start, 1min);
  EXPECT_EQ(peer.request_count(), static_cast<std::size_t>(kCount));
}

}  // namespace
}  // namespace quorvia
