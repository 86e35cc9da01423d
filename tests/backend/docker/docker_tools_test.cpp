/*
 * Drives the Docker tools against a fake engine: each end-to-end test queues HTTP answers by
 * method and path, calls a tool by name with JSON arguments and settings, then checks the text
 * returned. Many of them also read back the requests the engine recorded, so the exact targets,
 * bodies and order of calls are pinned as well as the wording. Requests are looked up by index,
 * which makes their number and order within a test matter. The remaining tests skip the engine and
 * check the catalog, the settings check, the pull stream reader and the small conversion helpers
 * directly.
 */
#include "backend/docker/docker_tools.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"
#include "tests/peers/fake_engine.hpp"

namespace quorvia::docker_tools {
namespace {

using testing::EngineAnswer;
using testing::FakeEngine;

// The result is dereferenced unchecked, so the text passed in must be valid JSON.
Json parse(std::string_view text) { return *json::parse(text); }

// Holds one fake engine and one client pointed at it. The order of the members matters: docker's
// initializer reads fake.host(), so fake has to be constructed first, and it is also destroyed
// last.
struct Fixture {
  FakeEngine fake;
  // The limits only end a hang: large answers take seconds under the sanitizers on a busy machine.
  Docker docker{docker::Engine{.docker_host = fake.host(),
                               .home = "/nonexistent",
                               .timeout = std::chrono::seconds(60),
                               .pull_timeout = std::chrono::seconds(60)}};
  // Runs the asynchronous tool call to its end on the calling thread. The default config turns
  // both settings on, so only tests about permissions need to pass their own.
  tools::ToolOutput call(std::string name, std::string_view args,
                         std::string_view config = R"({"docker_access":true,"docker_changes":true})") {
    return runtime::block_on(docker_tools::call(docker, parse(config), std::move(name), parse(args)));
  }
};

// Access is the master switch: changes alone offer nothing. Only a real JSON true counts, so null
// and the string "true" behave like off. Access alone offers 9 tools, and changes add the other 8
// for 17.
TEST(DockerCatalog, OfferedToolsFollowTheTwoSettings) {
  struct Case {
    std::string_view config;
    std::size_t count;
  };
  const Case kCases[] = {{"{}", 0},
                         {R"({"docker_access":false,"docker_changes":true})", 0},
                         {R"({"docker_access":null,"docker_changes":null})", 0},
                         {R"({"docker_access":"true"})", 0},
                         {R"({"docker_access":true})", 9},
                         {R"({"docker_access":true,"docker_changes":false})", 9},
                         {R"({"docker_access":true,"docker_changes":true})", 17}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.config);
    const auto offered = tools_for(parse(c.config));
    EXPECT_EQ(offered.size(), c.count);
    // With changes off or absent, no offered tool may be one that is_change names. Index 6 pins
    // the order of the offer too, so inserting a read-only tool before it breaks this line.
    if (c.count == 9) {
      for (const auto* def : offered) EXPECT_FALSE(is_change(def->name)) << def->name;
      EXPECT_EQ(offered[6]->name, "docker_monitor_logs");
    }
  }
  // An ASSERT, because the lines below index entry 11 and must not run on a shorter catalog.
  ASSERT_EQ(catalog().size(), 17u);
  EXPECT_EQ(catalog()[11].name, "docker_run");
  // Compares the dumped text, so the order of the two branches counts: an object with whole-number
  // values, or null for no ports.
  EXPECT_EQ(json::dump(catalog()[11].input_schema["properties"]["ports"]["anyOf"]),
            R"([{"additionalProperties":{"type":"integer"},"type":"object"},{"type":"null"}])");
}

TEST(DockerCatalog, CheckFields) {
  EXPECT_EQ(check_fields(parse(R"({"docker_access":"true"})")), "'docker_access' must be true or false.");
  // Both fields are wrong here, yet just one message comes back, the one for docker_access.
  EXPECT_EQ(check_fields(parse(R"({"docker_access":1,"docker_changes":"x"})")),
            "'docker_access' must be true or false.");
  EXPECT_EQ(check_fields(parse(R"({"docker_access":true,"docker_changes":1})")),
            "'docker_changes' must be true or false.");
  // Null and a missing field are both accepted as unset; only a present value of another type is
  // refused.
  EXPECT_EQ(check_fields(parse(R"({"docker_access":null,"docker_changes":null})")), std::nullopt);
  EXPECT_EQ(check_fields(parse("{}")), std::nullopt);
}

// The cases go through the stages of refusal: unknown tool, no access, changes off, then bad
// argument values. Each message is compared in full, because it tells the model or the person what
// to do next.
TEST(DockerCall, RefusalsComeBeforeAnyRequest) {
  Fixture f;
  struct Case {
    std::string name, args, config, want;
  };
  // Numeric cases sit just outside their range: tail 0 against 1 to 1000, and timeout 301 against
  // 0 to 300. The config of each row grants what the tool needs, unless the missing permission is
  // the point of the row.
  const Case kCases[] = {
      {"docker_nope", "{}", R"({"docker_access":true})", "Unknown tool 'docker_nope'."},
      {"docker_info", "{}", "{}",
       "This agent has no Docker access now. Add the Docker card in Quorvia's settings, on Tools."},
      {"docker_pull", R"({"image":"nginx"})", R"({"docker_access":true,"docker_changes":false})",
       "Changes are off: this agent may only look at Docker. The person can turn on Allow changes on the Docker card "
       "(Quorvia's settings, on Tools)."},
      {"docker_logs", R"({"container":"web","tail":0})", R"({"docker_access":true})",
       "'tail' must be a whole number from 1 to 1000."},
      {"docker_logs", R"({"container":" /a/b"})", R"({"docker_access":true})",
       "'container' must be a container's name or id."},
      {"docker_image_inspect", R"({"image":"../etc"})", R"({"docker_access":true})",
       "'image' must be an image reference, like nginx:1.27."},
      {"docker_stop", R"({"container":"web","timeout":301})", R"({"docker_access":true,"docker_changes":true})",
       "'timeout' must be a whole number from 0 to 300."},
      {"docker_run", R"({"image":"nginx","name":"-x"})", R"({"docker_access":true,"docker_changes":true})",
       "'name' may use letters, digits, '_', '.' and '-', starting with a letter or digit."},
      {"docker_run", R"({"image":"nginx","ports":{"80/sctp":80}})", R"({"docker_access":true,"docker_changes":true})",
       "'ports' must map a container port (\"80\" or \"53/udp\") to a port from 1 to 65535; '80/sctp' does not."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name + " " + c.args);
    const auto out = f.call(c.name, c.args, c.config);
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(out.text, c.want);
  }
  // An argument the schema does not list is the preparation's refusal, even without access.
  const auto out = f.call("docker_info", R"({"x":1})", "{}");
  EXPECT_TRUE(out.is_error);
  EXPECT_NE(out.text.find("x"), std::string::npos);
  EXPECT_EQ(out.text.find("no Docker access"), std::string::npos);
  // The fixture is shared by the whole test, so an empty list here covers every call above, not
  // just the last.
  EXPECT_TRUE(f.fake.requests().empty());
}

// Feeds full engine answers with odd or missing values and expects short summaries in which a
// value that can't be read becomes null or empty instead of failing the call.
TEST(DockerReading, AnswersAreCompactSummaries) {
  Fixture f;
  // The answer has no image count, so the summary shows "images":null and keeps the key.
  f.fake.on("GET", "/info", {.body = R"({"ServerVersion":"27.1.1","OperatingSystem":"Debian","Architecture":"x86_64",
      "Containers":3,"ContainersRunning":1,"ContainersPaused":0,"ContainersStopped":2})"});
  f.fake.on("GET", "/images/json", {.body = R"([
      {"Id":"sha256:0123456789abcdef0123","RepoTags":["nginx:1.27","<none>:<none>"],"Size":187654321,"Created":1700000000},
      {"Id":"sha256:fedcba9876543210","RepoTags":null,"Size":40000,"Created":0}])"});
  f.fake.on("GET", "/containers/json", {.body = R"([
      {"Id":"abcdef0123456789","Names":["/web"],"Image":"nginx","State":"running","Status":"Up 2 hours",
       "Ports":[{"IP":"0.0.0.0","PrivatePort":80,"PublicPort":8080,"Type":"tcp"},{"PrivatePort":443,"Type":"tcp"}],
       "Created":1700000000},
      {"Id":"1","Names":[],"State":"exited","Status":"Exited","Ports":"x","Created":"soon"}])"});
  // Inspect hands the engine's JSON on unsummarized, so the expected text equals this body.
  f.fake.on("GET", "/containers/web/json", {.body = R"({"Id":"abc","Name":"/web"})"});

  struct Case {
    std::string name, args, want;
  };
  const Case kCases[] = {
      {"docker_info", "{}",
       R"({"server_version":"27.1.1","os":"Debian","architecture":"x86_64","containers":3,"running":1,"paused":0,"stopped":2,"images":null})"},
      {"docker_images", "{}",
       R"([{"id":"0123456789ab","tags":["nginx:1.27"],"size_mb":187.7,"created":"2023-11-14T22:13:20+00:00"},{"id":"fedcba987654","tags":[],"size_mb":0.0,"created":"1970-01-01T00:00:00+00:00"}])"},
      {"docker_containers", "{}",
       R"([{"id":"abcdef012345","name":"web","image":"nginx","state":"running","status":"Up 2 hours","ports":"0.0.0.0:8080->80/tcp, 443/tcp","created":"2023-11-14T22:13:20+00:00"},{"id":"1","name":"","image":null,"state":"exited","status":"Exited","ports":"","created":null}])"},
      {"docker_container_inspect", R"({"container":" web "})", R"({"Id":"abc","Name":"/web"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto out = f.call(c.name, c.args);
    EXPECT_FALSE(out.is_error) << out.text;
    EXPECT_EQ(out.text, c.want);
  }
  // Called for its request alone; the target is checked below through requests.back().
  f.call("docker_containers", R"({"all":false})");
  const auto requests = f.fake.requests();
  // Each of the four cases made one request, so index 2 is the container list. Without an "all"
  // argument, stopped containers are included.
  EXPECT_EQ(requests[2].target, "/containers/json?all=1");
  EXPECT_EQ(requests[3].target, "/containers/web/json");
  EXPECT_EQ(requests.back().target, "/containers/json?all=0");
  // No answer was queued for this path, so the fake engine replies with its own error, which the
  // tool passes on behind "Docker: ".
  EXPECT_EQ(f.call("docker_container_inspect", R"({"container":"gone"})").text, "Docker: page not found");
}

// Each docker_logs call makes two requests: an inspect, which gives the full id and the Tty
// setting, then the logs under that id. Hence the logs requests are at the odd indexes 1 and 3.
TEST(DockerReading, LogsUseTheFullIdAndTheFraming) {
  Fixture f;
  const std::string id(64, 'a');
  f.fake.on("GET", "/containers/web/json", {.body = R"({"Id":")" + id + R"(","Config":{"Tty":false}})"});
  // Standard output is split inside a line, with an error line in between. Each stream keeps its
  // own unfinished line, so "tw" waits for "o" and the result is "one", "err", "two" and not
  // "twerr".
  f.fake.on("GET", "/containers/" + id + "/logs",
            {.content_type = "application/vnd.docker.multiplexed-stream",
             .chunks = {testing::log_frame(1, "one\ntw"), testing::log_frame(2, "err\n"), testing::log_frame(1, "o")}});
  // With a terminal the log has no frames and is read as plain text; the carriage return and the
  // last line feed are dropped.
  f.fake.on("GET", "/containers/tty/json", {.body = R"({"Id":"bbb","Config":{"Tty":true}})"});
  f.fake.on("GET", "/containers/bbb/logs", {.content_type = "text/plain", .body = "raw\r\nlines\n"});
  // Has no "Config" at all, which must not fail the call. The empty log then gives a sentence that
  // uses the trimmed name.
  f.fake.on("GET", "/containers/quiet/json", {.body = R"({"Id":"ccc"})"});
  f.fake.on("GET", "/containers/ccc/logs", {.body = ""});

  EXPECT_EQ(f.call("docker_logs", R"({"container":"web"})").text, "one\nerr\ntwo");
  EXPECT_EQ(f.fake.requests()[1].target, "/containers/" + id + "/logs?stdout=1&stderr=1&tail=100&timestamps=0");
  EXPECT_EQ(f.call("docker_logs", R"({"container":"/tty","tail":1000,"timestamps":true})").text, "raw\nlines");
  EXPECT_EQ(f.fake.requests()[3].target, "/containers/bbb/logs?stdout=1&stderr=1&tail=1000&timestamps=1");
  EXPECT_EQ(f.call("docker_logs", R"({"container":" quiet "})").text, "quiet has written no log lines.");
}

// Line `n` of a log whose lines are `width` characters: its number, then dots.
std::string numbered_line(int n, std::size_t width) {
  std::string line = fmt::format("line {:04}", n);
  line.resize(width, '.');
  return line;
}

// A log too large for one result keeps its end and opens with a note counting the lines dropped
// from the front. That count has to be right even when the whole log is larger than the read
// limit.
TEST(DockerReading, LongLogsKeepTheNewestLinesAndCountTheRest) {
  Fixture f;
  f.fake.on("GET", "/containers/web/json", {.body = R"({"Id":"aaa","Config":{"Tty":false}})"});
  // Lines 101-200 of 1 KB: what Docker sends for the newest 100 of 200.
  std::vector<std::string> frames;
  for (int n = 101; n <= 200; ++n) frames.push_back(testing::log_frame(1, numbered_line(n, 1024) + "\n"));
  f.fake.on("GET", "/containers/aaa/logs", {.chunks = frames});
  // 1000 lines of 10 KB, more than Docker's 8 MiB read limit: made as they go out.
  f.fake.on("GET", "/containers/big/json", {.body = R"({"Id":"bbb","Config":{"Tty":true}})"});
  // The source is called until it returns an empty string, which ends the body. The 1000 lines
  // come to 10,241,000 bytes, against a limit of 8,388,608.
  f.fake.on("GET", "/containers/bbb/logs",
            {.source = [n = 0]() mutable { return ++n > 1000 ? std::string() : numbered_line(n, 10 * 1024) + "\n"; }});

  struct Case {
    std::string container;
    int first, last;  // the lines shown
    std::string note;
  };
  // The counts follow from the first line sent: web starts at 101 and shows from 153, leaving out
  // 52; big starts at 1 and shows from 989, leaving out 988.
  const Case kCases[] = {{"web", 153, 200, "…[52 earlier lines left out]"},
                         {"big", 989, 1000, "…[988 earlier lines left out]"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.container);
    const auto out = f.call("docker_logs", R"({"container":")" + c.container + R"(","tail":1000})");
    ASSERT_FALSE(out.is_error) << out.text.substr(0, 200);
    EXPECT_LE(text::char_count(out.text), tools::kResultLimit);
    std::vector<std::string> lines;
    // When no line feed is left, min turns npos into the text's size, so the last line is still
    // taken and at moves past the end. A trailing line feed would add an empty entry and fail the
    // size check below.
    for (std::size_t at = 0; at <= out.text.size();) {
      const auto end = std::min(out.text.find('\n', at), out.text.size());
      lines.push_back(out.text.substr(at, end - at));
      at = end + 1;
    }
    // Shown lines plus the note: for web, 200 - 153 + 2 = 49.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.last - c.first + 2));
    EXPECT_EQ(lines.front(), c.note);
    // Only the start of a line is compared, so the test does not depend on long lines being shown
    // whole.
    EXPECT_TRUE(lines[1].starts_with(fmt::format("line {:04}", c.first))) << lines[1].substr(0, 20);
    EXPECT_TRUE(lines.back().starts_with(fmt::format("line {:04}", c.last))) << lines.back().substr(0, 20);
  }
}

TEST(DockerChanging, RunPostsTheClosedOffBodyThenStarts) {
  Fixture f;
  const std::string id = "0123456789abcdef";
  f.fake.on("POST", "/containers/create",
            {.status = 201, .body = R"({"Id":")" + id + R"(","Warnings":["low memory"]})"});
  f.fake.on("POST", "/containers/" + id + "/start", {.status = 204, .content_type = ""});
  // The command string is split at spaces with the quotes left in the words, giving four words.
  // Port "80" without a protocol becomes "80/tcp", and host ports are sent as strings.
  const auto out = f.call("docker_run", R"({"image":"nginx","name":"web","command":"sh -c 'echo hi'",
      "env":{"A":"1"},"ports":{"80":8080,"53/udp":5353}})");
  EXPECT_FALSE(out.is_error) << out.text;
  EXPECT_EQ(out.text, "Started a new container web (id 0123456789ab) from nginx. Docker warned: low memory");
  const auto requests = f.fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/containers/create?name=web");
  EXPECT_EQ(
      requests[0].body,
      R"({"Image":"nginx","Env":["A=1"],"ExposedPorts":{"80/tcp":{},"53/udp":{}},"HostConfig":{"PortBindings":{"80/tcp":[{"HostIp":"127.0.0.1","HostPort":"8080"}],"53/udp":[{"HostIp":"127.0.0.1","HostPort":"5353"}]}},"Cmd":["sh","-c","'echo","hi'"]})");
  EXPECT_EQ(requests[1].target, "/containers/" + id + "/start");

  // No name: Docker picks one, the answer shows the short id; a failed start leaves the container created.
  f.fake.on("POST", "/containers/" + id + "/start", {.status = 500, .body = R"({"message":"port is taken"})"});
  EXPECT_EQ(f.call("docker_run", R"({"image":"nginx","name":"  "})").text,
            "Created the container 0123456789ab from nginx, but it did not start: Docker: port is taken");
  // A name of spaces counts as no name, so the query is left out entirely. Index 2 is the second
  // create, after the first run's two requests.
  EXPECT_EQ(f.fake.requests()[2].target, "/containers/create");
  // Without a command there is no "Cmd" key, so the image's own command applies.
  EXPECT_EQ(f.fake.requests()[2].body,
            R"({"Image":"nginx","Env":[],"ExposedPorts":{},"HostConfig":{"PortBindings":{}}})");
}

TEST(DockerChanging, PullReadsTheProgressStream) {
  Fixture f;
  // The second status is cut in the middle of its key, so the reader has to join chunks and split
  // at line feeds, not treat each chunk as one message.
  f.fake.on("POST", "/images/create",
            {.chunks = {"{\"status\":\"Pulling from library/nginx\"}\n{\"sta",
                        "tus\":\"Status: Downloaded newer image for nginx:latest\"}\n"}});
  EXPECT_EQ(f.call("docker_pull", R"({"image":"nginx"})").text,
            "Pulled nginx. Status: Downloaded newer image for nginx:latest");
  // An image without a tag is pulled as "latest", since Docker would otherwise fetch every tag.
  EXPECT_EQ(f.fake.requests()[0].target, "/images/create?fromImage=nginx&tag=latest");
  EXPECT_EQ(f.fake.requests()[0].headers.size(), 2u);  // Host and the empty body's length

  // An error on the last line, without a line feed, is still an error.
  f.fake.on("POST", "/images/create", {.chunks = {"{\"status\":\"Pulling\"}\n", "{\"error\":\" manifest unknown \"}"}});
  // The colon after the host belongs to the port and only the one after the last slash starts the
  // tag, giving tag 2. Colon and slashes are percent-encoded in the query.
  const auto out = f.call("docker_pull", R"({"image":"registry:5000/team/app:2"})");
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text, "Docker: manifest unknown");
  EXPECT_EQ(f.fake.requests()[1].target, "/images/create?fromImage=registry%3A5000%2Fteam%2Fapp&tag=2");
}

TEST(DockerChanging, PullSkipsALineTooLongToBeProgress) {
  // After one progress line, a "status" line that runs on for 16 MiB before its line feed: it is dropped as
  // it arrives instead of being held and parsed.
  Fixture f;
  // Call 1 sends a progress line and opens the long one, calls 2 to 17 send 1 MiB of spaces each,
  // call 18 closes the line and call 19 ends the body. The long line is valid JSON, so if it were
  // parsed the answer would end in "held".
  f.fake.on("POST", "/images/create", {.source = [sent = 0]() mutable -> std::string {
              constexpr int kMebibytes = 16;
              ++sent;
              if (sent == 1) return "{\"status\":\"Downloaded\"}\n{\"status\":\"held\"";
              if (sent <= 1 + kMebibytes) return std::string(1 << 20, ' ');
              return sent == 2 + kMebibytes ? "}\n" : "";
            }});
  const auto out = f.call("docker_pull", R"({"image":"nginx"})");
  EXPECT_FALSE(out.is_error) << out.text;
  EXPECT_EQ(out.text, "Pulled nginx. Downloaded");
}

// Pushes 16384 pieces of 64 KiB, 1 GiB in total, into one unfinished line. Taking the maximum
// after every push shows that the buffer stays within kLineKeep throughout, not just at the end.
TEST(PullProgress, AGigabyteWithoutALineFeedIsReadOnceInFixedMemory) {
  PullProgress progress;
  ASSERT_TRUE(progress.push("{\"status\":\"Pulling fs layer\"}\n{\"status\":\"held\""));
  const std::string piece(64 * 1024, ' ');
  std::size_t most = 0;
  for (int i = 0; i < 16 * 1024; ++i) {
    ASSERT_TRUE(progress.push(piece));
    most = std::max(most, progress.held());
  }
  EXPECT_LE(most, PullProgress::kLineKeep);
  // The overlong line ends and is skipped; the lines after it are read again.
  ASSERT_TRUE(progress.push("}\n{\"status\":\"Downloaded\"}\n{\"error\":\" no space left \"}"));
  EXPECT_EQ(progress.last_status(), "Downloaded");
  // The 27 characters are exactly the pending error object, so nothing of the overlong line is
  // left in the buffer.
  EXPECT_EQ(progress.held(), 27u);
  // Finishing parses that held last line, finds the error and reports failure; the error text is
  // trimmed.
  EXPECT_FALSE(progress.finish());
  EXPECT_EQ(progress.error(), "no space left");
}

// Status 304 is a success that changed nothing and gets its own "already" wording. The targets
// also pin the defaults: a stop timeout of 10 seconds and no forced removal.
TEST(DockerChanging, LifecycleRequestsAndTheirTexts) {
  Fixture f;
  f.fake.on("POST", "/containers/web/stop", {.status = 304, .content_type = ""});
  f.fake.on("POST", "/containers/web/start", {.status = 304, .content_type = ""});
  f.fake.on("POST", "/containers/web/restart", {.status = 204, .content_type = ""});
  f.fake.on("DELETE", "/containers/web", {.status = 204, .content_type = ""});
  f.fake.on("DELETE", "/images/nginx:1.27", {.body = R"([{"Untagged":"nginx:1.27"}])"});
  struct Case {
    std::string name, args, want, target;
  };
  const Case kCases[] = {
      {"docker_stop", R"({"container":"web"})", "web was already stopped.", "/containers/web/stop?t=10"},
      {"docker_start", R"({"container":"web"})", "web was already running.", "/containers/web/start"},
      {"docker_restart", R"({"container":"web","timeout":300})", "Restarted web.", "/containers/web/restart?t=300"},
      {"docker_container_remove", R"({"container":"web"})", "Removed web.", "/containers/web?force=0"},
      {"docker_image_remove", R"({"image":"nginx:1.27","force":true})",
       R"({"removed":"nginx:1.27","changes":[{"Untagged":"nginx:1.27"}]})", "/images/nginx:1.27?force=1"},
  };
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.call(c.name, c.args).text, c.want);
    // Each call sends a single request, so request i belongs to case i; at() throws if one was
    // never sent.
    EXPECT_EQ(f.fake.requests().at(i).target, c.target);
  }
  EXPECT_EQ(f.call("docker_start", R"({"container":"gone"})").text, "Docker: page not found");
}

TEST(DockerHelpers, AnswerHelpers) {
  // A repeated "sha256:" prefix is stripped each time before the cut to 12 characters.
  EXPECT_EQ(short_id("sha256:sha256:" + std::string(64, 'e')), std::string(12, 'e'));
  EXPECT_EQ(short_id("abc"), "abc");
  // Times are whole seconds since 1970 and may be negative. A fraction, a string or a number too
  // large for a date gives null.
  EXPECT_EQ(when(parse("0")), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(when(parse("-1")), "1969-12-31T23:59:59+00:00");
  EXPECT_TRUE(when(parse("1.5")).is_null());
  EXPECT_TRUE(when(parse("\"x\"")).is_null());
  EXPECT_TRUE(when(parse("99999999999999")).is_null());
  // A port without a type is taken as tcp, and anything but a list gives empty text.
  EXPECT_EQ(ports_text(parse(R"([{"PrivatePort":80}])")), "80/tcp");
  EXPECT_EQ(ports_text(parse(R"({})")), "");
  // The string "true" is not a JSON true, so the query value is "0".
  EXPECT_EQ(flag(parse(R"({"f":"true"})"), "f"), "0");
  EXPECT_EQ(checked_path("  /etc/hosts "), "/etc/hosts");
  // Refused in turn: a relative path, an empty one, and one of 4097 characters.
  for (const std::string& bad_path : {std::string("etc/hosts"), std::string(), "/" + std::string(4096, 'a')}) {
    EXPECT_FALSE(checked_path(bad_path)) << bad_path.size();
  }
  EXPECT_FALSE(int_in(parse(R"({"tail":10.5})"), "tail", 1, 1000));
  EXPECT_EQ(int_in(parse(R"({"tail":1000})"), "tail", 1, 1000), 1000);
  // An empty list is a command with no words, while a blank string means no command was given. The
  // two stay apart as an empty vector and nullopt.
  EXPECT_EQ(command_words(parse("[]"))->value(), std::vector<std::string>{});
  EXPECT_EQ(command_words(parse("\"  \"")).value(), std::nullopt);
  EXPECT_EQ(command_words(parse("[1]")).error().text(), "'command' must be a list of words or a string.");
  // Variables are sent as "A=1", so a '=' inside the name would move the split between name and
  // value.
  EXPECT_EQ(env_list(parse(R"({"A=B":"1"})")).error().text(), "'env' must map names (no '=') to text; 'A=B' does not.");
  EXPECT_EQ(env_list(parse(R"({"N":1})")).error().text(), "'env' must map names (no '=') to text; 'N' does not.");
  // Port 0 is refused on either side, as are 70000, which is above 65535, and a host port given as
  // text.
  for (const std::string_view ports : {R"({"0":80})", R"({"80":0})", R"({"80":70000})", R"({"80":"8080"})"}) {
    EXPECT_FALSE(port_bindings(parse(ports))) << ports;
  }
  // "+080" gains "/tcp" and so meets the third key, whose port 3 replaces 1. The digits are kept
  // as written, so "+080/tcp" and "80/tcp" stay separate entries.
  const auto merged = port_bindings(parse(R"({"+080":1,"80/tcp":2,"+080/tcp":3})"));
  ASSERT_TRUE(merged);
  EXPECT_EQ(json::dump(merged->second),
            R"({"+080/tcp":[{"HostIp":"127.0.0.1","HostPort":"3"}],"80/tcp":[{"HostIp":"127.0.0.1","HostPort":"2"}]})");
}

}  // namespace
}  // namespace quorvia::docker_tools
