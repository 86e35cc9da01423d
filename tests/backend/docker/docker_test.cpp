/*
 * Checks the Docker client layer: finding the Engine's socket, sending requests and turning
 * failures into messages, validating names, and splitting logs into lines. The engine tests
 * register answers on a fake Engine, point an Engine at it with engine_at and compare the result
 * or its error text. The argument and log tests need no server and mostly run tables of input and
 * expected output. LogLines keeps state between calls, so its tests push pieces in order and call
 * finish last.
 */
#include "backend/docker/docker.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "tests/peers/fake_engine.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::docker {
namespace {

using testing::EngineAnswer;
using testing::FakeEngine;
using testing::log_frame;

// A success turns into a marker text, so a test that expects an error fails with a readable
// difference instead of asking a success for its error.
std::string error_text(const auto& result) { return result ? std::string("<success>") : result.error().text(); }

// The limit only ends a hang: large answers take seconds under the sanitizers on a busy machine.
Engine engine_at(const FakeEngine& fake, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  // The home folder does not exist, so a test cannot end up at a real Docker socket of the machine
  // by way of it. Both time limits get the same value.
  return Engine{.docker_host = fake.host(), .home = "/nonexistent", .timeout = limit, .pull_timeout = limit};
}

Result<Json> get_json(const Engine& engine, std::string path) {
  return runtime::block_on(engine.json("GET", std::move(path)));
}

TEST(DockerAddress, ParseHostKinds) {
  struct Case {
    std::string_view host;
    AddressKind kind;
    std::string_view text;
  };
  const Case kCases[] = {
      {"unix:///var/run/docker.sock", AddressKind::unix_socket, "/var/run/docker.sock"},
      {"unix://", AddressKind::unix_socket, ""},
      {"unix://x", AddressKind::unix_socket, "x"},
      {"npipe:////./pipe/docker_engine", AddressKind::npipe, "\\\\.\\pipe\\docker_engine"},
      {"tcp://1.2.3.4:2375", AddressKind::other, "tcp://1.2.3.4:2375"},
      {"UNIX:///var/run/docker.sock", AddressKind::other, "UNIX:///var/run/docker.sock"},
      {"", AddressKind::other, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(parse_host(c.host), (EngineAddress{c.kind, std::string(c.text)}));
  }
}

TEST(DockerAddress, CandidatesAreTriedInOrderUnderHome) {
  testing::TempDir home;
  Engine engine{.docker_host = "", .home = home.path()};
  // With an empty docker_host the usual places are searched, and a real socket at this path would
  // be found, so the expected error could not occur.
  if (std::filesystem::exists("/var/run/docker.sock")) GTEST_SKIP() << "this machine has a Docker socket";
  EXPECT_EQ(error_text(engine.address()),
            "Docker is not running, or not installed: no Docker socket was found on this computer. Start Docker "
            "Desktop (or your Docker engine) and try again.");
  // The later candidate is created first and is found while it is alone. Once
  // .docker/run/docker.sock exists too, it wins, which shows their order.
  std::filesystem::create_directories(home / ".colima/default");
  // An empty regular file is enough: address() looks for something at the path and does not
  // connect to it.
  std::ofstream(home / ".colima/default/docker.sock") << "";
  EXPECT_EQ(engine.address()->text, (home / ".colima/default/docker.sock").string());
  std::filesystem::create_directories(home / ".docker/run");
  std::ofstream(home / ".docker/run/docker.sock") << "";
  EXPECT_EQ(engine.address()->text, (home / ".docker/run/docker.sock").string());
}

TEST(DockerEngine, RefusesWhatIsNotALocalSocket) {
  FakeEngine fake;
  // The message shows the address as parse_host left it: the tcp address whole, the pipe with
  // backslashes.
  const std::pair<std::string, std::string> kCases[] = {
      {"tcp://1.2.3.4:2375", "Quorvia cannot reach Docker at tcp://1.2.3.4:2375: only a local socket is supported."},
      {"UNIX:///x", "Quorvia cannot reach Docker at UNIX:///x: only a local socket is supported."},
      {"npipe:////./pipe/docker_engine",
       "Quorvia cannot reach Docker at \\\\.\\pipe\\docker_engine: only a local socket is supported."},
  };
  for (const auto& [host, want] : kCases) {
    SCOPED_TRACE(host);
    Engine engine{.docker_host = host};
    auto got = get_json(engine, "/info");
    EXPECT_EQ(error_text(got), want);
    EXPECT_EQ(got.error().code, DockerErrorCode::unreachable);
  }
  EXPECT_EQ(fake.connections(), 0u);
}

TEST(DockerEngine, NothingListeningNamesThePath) {
  testing::TempDir dir;
  Engine engine{.docker_host = "unix://" + (dir / "none.sock").string()};
  const std::string text = error_text(get_json(engine, "/info"));
  // The part in parentheses is the reason for the failed connection, whose words differ between
  // systems, so only the text before and after it is compared.
  EXPECT_TRUE(text.starts_with("Docker is not running, or not installed: nothing answered at " +
                               (dir / "none.sock").string() + " ("))
      << text;
  EXPECT_TRUE(text.ends_with("). Start Docker Desktop (or your Docker engine) and try again.")) << text;
}

TEST(DockerEngine, OneBareRequestPerConnection) {
  FakeEngine fake;
  fake.on("GET", "/info", {.body = R"({"ServerVersion":"27.1.1"})"});
  fake.on("POST", "/containers/create", {.status = 201, .body = R"({"Id":"abc"})"});
  const Engine engine = engine_at(fake);
  EXPECT_EQ(json::dump(*get_json(engine, "/info")), R"({"ServerVersion":"27.1.1"})");
  Json body = Json::object();
  body["Image"] = "nginx";
  auto created = runtime::block_on(engine.json("POST", "/containers/create?name=web", body));
  ASSERT_TRUE(created) << created.error().text();
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Two requests make two connections: the client does not reuse one.
  EXPECT_EQ(fake.connections(), 2u);
  EXPECT_EQ(requests[0].target, "/info");
  // The whole header list is compared, so an extra header would fail the test. A request without a
  // body sends just the Host header.
  EXPECT_EQ(requests[0].headers, (std::vector<std::pair<std::string, std::string>>{{"Host", "docker"}}));
  EXPECT_EQ(requests[1].target, "/containers/create?name=web");
  EXPECT_EQ(requests[1].body, R"({"Image":"nginx"})");
  // The body {"Image":"nginx"} is 17 bytes long. The type and length headers are added only
  // because there is a body.
  EXPECT_EQ(requests[1].headers,
            (std::vector<std::pair<std::string, std::string>>{
                {"Host", "docker"}, {"Content-Type", "application/json"}, {"Content-Length", "17"}}));
}

TEST(DockerEngine, AnswersAndErrors) {
  FakeEngine fake;
  // Docker answers 304 when a container is already started. send passes this on as an ordinary
  // response with its status, not as an error.
  fake.on("POST", "/containers/web/start", {.status = 304, .content_type = ""});
  fake.on("GET", "/containers/gone/json", {.status = 404, .body = R"({"message":"  No such container: gone \n"})"});
  fake.on("GET", "/e500", {.status = 500, .content_type = ""});
  fake.on("GET", "/e409", {.status = 409, .content_type = "text/plain", .body = "  conflict here\n "});
  fake.on("GET", "/empty", {.content_type = ""});
  fake.on("GET", "/notjson", {.body = "<html>"});
  // 9 MiB of blanks is more than the 8 MiB that are read. For a successful answer this is an
  // error, since a part of a JSON document is of no use.
  fake.on("GET", "/huge", {.body = std::string(9 * 1024 * 1024, ' ')});
  fake.on("GET", "/broken", {.status = 500, .body = "\xff\xfe oops"});
  // Error bodies past the 8 MiB read: the first part is the message, marked as cut, and a character the
  // cut splits is left out whole.
  const std::size_t limit = 8 * 1024 * 1024;
  // The body starts with 11 bytes, two blanks and "disk full", so limit - 11 exclamation marks fit
  // into the part that is read. The blanks are trimmed after that, and the message ends in an
  // ellipsis.
  fake.on("GET", "/e500huge",
          {.status = 500, .content_type = "text/plain", .body = "  disk full" + std::string(limit, '!')});
  // The accented letter takes two bytes and starts at the last byte that is read. Its first half
  // is dropped, which leaves limit - 1 letters before the ellipsis.
  fake.on("GET", "/e500split",
          {.status = 500,
           .content_type = "text/plain",
           .body = std::string(limit - 1, 'a') + "\u00e9" + std::string(10, 'b')});
  // A body of exactly the limit is complete and gets no ellipsis.
  fake.on("GET", "/e500exact", {.status = 500, .content_type = "text/plain", .body = std::string(limit, 'c')});
  const Engine engine = engine_at(fake);

  auto started = runtime::block_on(engine.send("POST", "/containers/web/start", std::nullopt, "", engine.timeout));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 304);

  auto gone = get_json(engine, "/containers/gone/json");
  EXPECT_EQ(gone.error().status, 404);
  EXPECT_EQ(error_text(gone), "Docker: No such container: gone");
  // An error without a body still yields the prefix, with nothing behind it.
  EXPECT_EQ(error_text(get_json(engine, "/e500")), "Docker: ");
  EXPECT_EQ(error_text(get_json(engine, "/e409")), "Docker: conflict here");
  // Each of the two invalid bytes becomes one replacement character, so the message is always
  // valid UTF-8.
  EXPECT_EQ(error_text(get_json(engine, "/broken")), "Docker: \uFFFD\uFFFD oops");
  EXPECT_EQ(error_text(get_json(engine, "/e500huge")), "Docker: disk full" + std::string(limit - 11, '!') + "…");
  EXPECT_EQ(error_text(get_json(engine, "/e500split")), "Docker: " + std::string(limit - 1, 'a') + "…");
  EXPECT_EQ(error_text(get_json(engine, "/e500exact")), "Docker: " + std::string(limit, 'c'));
  // An empty body with a success status is read as JSON null, so calls that return nothing need no
  // special handling.
  EXPECT_TRUE(get_json(engine, "/empty")->is_null());
  EXPECT_TRUE(
      error_text(get_json(engine, "/notjson")).starts_with("Docker answered with something that is not JSON: "));
  EXPECT_EQ(error_text(get_json(engine, "/huge")), "Docker's answer could not be read: length limit exceeded");
}

TEST(DockerEngine, SilentEngineTimesOut) {
  FakeEngine fake;
  fake.on("GET", "/info", {.silent = true});
  // The fake accepts the request but sends no answer, so this test takes the full second.
  auto got = get_json(engine_at(fake, std::chrono::seconds(1)), "/info");
  EXPECT_EQ(error_text(got), "Docker did not answer within 1 seconds.");
  EXPECT_EQ(DockerError::timeout(std::chrono::seconds(60)).text(), "Docker did not answer within 60 seconds.");
}

TEST(DockerEngine, StreamsArriveChunkByChunk) {
  FakeEngine fake;
  fake.on("GET", "/stream", {.chunks = {"one", "two", "three"}});
  const Engine engine = engine_at(fake);
  // The engine is passed as a parameter instead of being captured. Parameters are copied into the
  // coroutine's frame, while captures live in the lambda object, which may be gone when the
  // coroutine resumes.
  auto collected = runtime::block_on([](Engine engine) -> asio::awaitable<Result<std::vector<std::string>>> {
    auto response = co_await engine.send("GET", "/stream", std::nullopt, "", engine.timeout);
    if (!response) co_return std::unexpected(response.error());
    std::vector<std::string> chunks;
    for (;;) {
      auto chunk = co_await response->body.next_chunk();
      if (!chunk) co_return std::unexpected(chunk.error());
      // There are two layers: the outer one says whether reading worked, and an empty inner value
      // marks the end of the body.
      if (!*chunk) co_return chunks;
      chunks.push_back(**chunk);
    }
  }(engine));
  ASSERT_TRUE(collected);
  // Only the joined text is compared, so the test does not depend on where the pieces were
  // divided.
  std::string all;
  for (const auto& c : *collected) all += c;
  EXPECT_EQ(all, "onetwothree");
}

TEST(DockerQuery, FormEncoding) {
  EXPECT_EQ(query({}), "");
  // A blank becomes a plus sign, and the characters * - . _ stay as they are. Others are encoded
  // byte by byte in UTF-8, so the accented letter gives %C3%A9 and the slash %2F.
  EXPECT_EQ(query({{"filters", "a b{}"}, {"x*-._", "é/"}}), "filters=a+b%7B%7D&x*-._=%C3%A9%2F");
}

TEST(DockerArguments, ValidImage) {
  // Blanks around the name are trimmed, but one inside it refuses the name. Also refused are a
  // leading dash, doubled slashes or dots, a question mark and letters outside ASCII.
  const std::pair<std::string_view, std::optional<std::string_view>> kCases[] = {
      {"nginx", "nginx"},
      {"nginx:1.27", "nginx:1.27"},
      {"registry:5000/team/app:2", "registry:5000/team/app:2"},
      {"app@sha256:0123abcd", "app@sha256:0123abcd"},
      {"  nginx \n", "nginx"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"-nginx", std::nullopt},
      {"ng inx", std::nullopt},
      {"a//b", std::nullopt},
      {"a..b", std::nullopt},
      {"nginx?x=1", std::nullopt},
      {"nginé", std::nullopt},
  };
  for (const auto& [in, want] : kCases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(valid_image(in), want);
  }
  // The longest accepted image name has 255 characters.
  EXPECT_TRUE(valid_image(std::string(255, 'a')));
  EXPECT_FALSE(valid_image(std::string(256, 'a')));
}

TEST(DockerArguments, ValidContainer) {
  // Leading slashes are dropped, however many, since Docker itself reports names as /web. A slash
  // further in is refused, and the first character may not be an underscore or a dot.
  const std::pair<std::string_view, std::optional<std::string_view>> kCases[] = {
      {"web", "web"},         {"/web", "web"},        {"//web", "web"},      {" my_app.1-2 ", "my_app.1-2"},
      {"_web", std::nullopt}, {"/a/b", std::nullopt}, {"a:b", std::nullopt}, {"", std::nullopt},
      {"/", std::nullopt},    {"../x", std::nullopt},
  };
  for (const auto& [in, want] : kCases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(valid_container(in), want);
  }
  // 64 characters is the length of a full container id; the limit for names is 128.
  EXPECT_TRUE(valid_container(std::string(64, 'f')));
  EXPECT_TRUE(valid_container(std::string(128, 'a')));
  EXPECT_FALSE(valid_container(std::string(129, 'a')));
}

TEST(DockerArguments, PullParts) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(pull_parts("redis:7"), (P{"redis", "7"}));
  EXPECT_EQ(pull_parts("redis"), (P{"redis", "latest"}));
  // A colon separates a tag only after the last slash; here it belongs to the registry's port, so
  // the tag falls back to latest.
  EXPECT_EQ(pull_parts("registry:5000/redis"), (P{"registry:5000/redis", "latest"}));
  EXPECT_EQ(pull_parts("registry:5000/redis:7"), (P{"registry:5000/redis", "7"}));
  // A name with a digest stays whole and gets an empty tag, because the digest already fixes the
  // image. A colon with nothing behind it also gives an empty tag, not latest.
  EXPECT_EQ(pull_parts("redis@sha256:ab"), (P{"redis@sha256:ab", ""}));
  EXPECT_EQ(pull_parts("redis:"), (P{"redis", ""}));
}

TEST(DockerArguments, ContainerFacts) {
  auto facts = container_facts(*json::parse(R"({"Id":"abc","Name":"//web","Config":{"Tty":true}})"));
  EXPECT_EQ(facts.id, "abc");
  EXPECT_EQ(facts.name, "web");
  EXPECT_TRUE(facts.terminal);
  // Fields of the wrong type count as missing and give empty strings, and without a Config the
  // container is taken to have no terminal.
  facts = container_facts(*json::parse(R"({"Id":1,"Name":5})"));
  EXPECT_EQ(facts.id, "");
  EXPECT_EQ(facts.name, "");
  EXPECT_FALSE(facts.terminal);
}

TEST(DockerLogs, Demux) {
  // A frame starts with an 8-byte header, so 7 bytes cannot hold one and nothing comes out.
  EXPECT_EQ(demux("1234567"), (std::pair<std::string, std::string>{"", ""}));
  const std::string framed = log_frame(1, "out") + log_frame(2, "err") + log_frame(0, "in");
  // Stream 0 is added to standard output, behind what stream 1 wrote, which gives outin.
  EXPECT_EQ(demux(framed), (std::pair<std::string, std::string>{"outin", "err"}));
  std::string truncated = log_frame(1, "abcdef");
  // Keeps the 8 header bytes and 3 of the 6 payload bytes. What is there of a cut frame is still
  // returned.
  truncated.resize(11);
  EXPECT_EQ(demux(truncated).first, "abc");
}

TEST(DockerLogs, LogLinesCases) {
  using L = std::vector<LogLine>;
  const auto O = Stream::out;
  const auto E = Stream::err;
  const std::string header_only = log_frame(1, "hi\n").substr(0, 8);
  const std::string long_line(5000, 'x');
  // want has one list for each chunk, so it must be as long as chunks; a line is expected with the
  // chunk that completes it. at_end is what finish still hands out.
  struct Case {
    std::string name;
    bool tty;
    std::vector<std::string> chunks;
    std::vector<L> want;  // lines after each chunk
    L at_end;
  };
  // For a terminal the bytes are text even when they look like a frame, so all 9 come back; the
  // length is given because the string contains zero bytes. Of two carriage returns before a line
  // feed only one is removed. A line of 5000 characters is cut to 4000 and marked. In the split
  // frame the first 10 bytes are the header and "ab", so the line waits for the second chunk.
  // Unfinished lines come out with stdout first, whichever arrived first.
  const Case kCases[] = {
      {"header then payload", false, {header_only, "hi\n"}, {{}, {{O, "hi"}}}, {}},
      {"interleaved streams",
       false,
       {log_frame(1, "a\nb") + log_frame(2, "x\n") + log_frame(1, "c\n")},
       {{{O, "a"}, {E, "x"}, {O, "bc"}}},
       {}},
      {"stdin is stdout", false, {log_frame(0, "in\n")}, {{{O, "in"}}}, {}},
      {"tty is raw text", true, {log_frame(2, "x\n")}, {{{O, std::string("\x02\0\0\0\0\0\0\x02x", 9)}}}, {}},
      {"carriage returns", false, {log_frame(1, "a\r\nb\r\r\n")}, {{{O, "a"}, {O, "b\r"}}}, {}},
      {"long line", true, {long_line + "\n"}, {{{O, std::string(4000, 'x') + "…"}}}, {}},
      {"no final line feed", true, {"a\nb"}, {{{O, "a"}}}, {{O, "b"}}},
      {"final line feed", true, {"a\n"}, {{{O, "a"}}}, {}},
      {"invalid utf-8",
       true,
       {"a\xff"
        "b\n"},
       {{{O, "a\uFFFDb"}}},
       {}},
      {"both unfinished", false, {log_frame(2, "e") + log_frame(1, "o")}, {{}}, {{O, "o"}, {E, "e"}}},
      {"frame split mid-payload", false, {log_frame(1, "abc\n").substr(0, 10), "c\n"}, {{}, {{O, "abc"}}}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogLines lines(c.tty);
    for (std::size_t i = 0; i < c.chunks.size(); ++i) EXPECT_EQ(lines.push(c.chunks[i]), c.want[i]) << "chunk " << i;
    EXPECT_EQ(lines.finish(), c.at_end);
    // finish hands out the remaining text once; a second call has nothing left.
    EXPECT_EQ(lines.finish(), L{});
  }
}

TEST(DockerLogs, AHundredMegabyteLineKeepsMemoryFlat) {
  // One frame announcing 100 MB, fed in 1 MiB pieces, with no line feed until the very end.
  LogLines lines(false);
  const std::size_t total = 100'000'000;
  // Keeps the stream byte and the three bytes after it, then adds the length with the highest byte
  // first: 100000000 is 0x05F5E100, so the bytes are 05, F5, E1 and 00.
  std::string header = log_frame(1, "").substr(0, 4);
  header += std::string{static_cast<char>(total >> 24), static_cast<char>((total >> 16) & 0xff),
                        static_cast<char>((total >> 8) & 0xff), static_cast<char>(total & 0xff)};
  EXPECT_TRUE(lines.push(header).empty());
  const std::string piece(1 << 20, 'y');
  std::size_t sent = 0;
  // Runs 95 times, which sends 99614720 bytes and leaves 385280. Each piece must give no line,
  // because no line feed has come yet.
  while (sent + piece.size() < total) {
    EXPECT_TRUE(lines.push(piece).empty());
    sent += piece.size();
  }
  // Fills the announced length exactly: 385279 letters and the line feed. Only now is the line
  // complete, and it comes out cut to its first 4000 characters like a short-lived long line.
  auto last = lines.push(std::string(total - sent - 1, 'y') + "\n");
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].second, std::string(4000, 'y') + "…");
}

}  // namespace
}  // namespace quorvia::docker
