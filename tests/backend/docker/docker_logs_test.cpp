/*
 * Checks the live log windows: a Follow keeps numbered lines and an end state, Follows registers
 * them by id, and the run task moves a container's log into a Follow until the log ends or nobody
 * reads. Fixture joins these to a fake Engine with a scripted log and to a stub that takes the
 * place of the window opener. Tests either run the task to its end with run_to_end or go through
 * start, which looks up the container, opens the window and requests the log.
 */
#include "backend/docker/docker_logs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/docker/docker_tools.hpp"
#include "tests/peers/fake_engine.hpp"

namespace quorvia::docker_logs {
namespace {

using namespace std::chrono_literals;
using testing::EngineAnswer;
using testing::FakeEngine;
using testing::LiveBody;
using testing::log_frame;

// Short enough that a test can wait for a follow to be dropped for lack of readers.
constexpr auto kShortIdle = 60ms;

// The window opener of the shell as a test sees it: records each call and answers as told.
struct StubOpener {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> calls;
  bool answer = true;
  // The returned function refers to this stub, so the stub must be alive whenever a window is
  // opened. Setting answer to false afterwards still takes effect, because it is read at each
  // call.
  Opener opener() {
    return [this](std::string id, std::string title) {
      std::lock_guard lock(mutex);
      calls.emplace_back(std::move(id), std::move(title));
      return answer;
    };
  }
};

// The order of the members matters: engine is built from fake.host(), so fake comes first.
struct Fixture {
  FakeEngine fake;
  // The limit only ends a hang: answers take seconds under the sanitizers on a busy machine.
  docker::Engine engine{.docker_host = fake.host(), .home = "/nonexistent", .timeout = 60s};
  std::shared_ptr<Follows> follows = std::make_shared<Follows>(kShortIdle);
  StubOpener stub;
  std::shared_ptr<LiveBody> log = std::make_shared<LiveBody>();

  // The container is looked up as web, but its log is registered under the Id from that answer, so
  // a start that used the name for the log would find nothing. The doubled braces are fmt's escape
  // for literal ones.
  explicit Fixture(bool tty = false) {
    fake.on("GET", "/containers/web/json",
            {.body = fmt::format(R"({{"Id":"abc123","Name":"/web","Config":{{"Tty":{}}}}})", tty)});
    fake.on("GET", "/containers/abc123/logs",
            EngineAnswer{.content_type = "application/vnd.docker.raw-stream", .live = log});
  }
  // Ends the follows that are still open while the engine and the scripted log exist.
  ~Fixture() { follows->close_all(); }

  docker::Result<std::string> start() { return runtime::block_on(follows->start(engine, "web")); }

  // Runs a follow's task itself on the log as the test scripted it, and returns once the task has ended.
  std::shared_ptr<Follow> run_to_end(bool terminal, const std::string& id = "f1") {
    auto follow = std::make_shared<Follow>("abc123", "web");
    // The task takes its follow out of the registry when it is done, so the follow is registered
    // first, as the tests then check for a count of 0. The returned pointer keeps it readable
    // after that.
    follows->add(id, follow);
    auto response =
        runtime::block_on(engine.send("GET", "/containers/abc123/logs?follow=1", std::nullopt, "", engine.timeout));
    EXPECT_TRUE(response);
    runtime::block_on(run(follows, id, follow, std::move(response->body), kShortIdle, terminal));
    return follow;
  }
};

// Cuts each line down to number, stream and text, so the expected values stay short and other
// fields do not matter.
Json lines_of(const Json& answer) {
  Json out = Json::array();
  for (const auto& line : answer["lines"]) out.push_back(Json::array({line["seq"], line["stream"], line["text"]}));
  return out;
}

TEST(Follow, NumbersLinesAndKeepsTheNewest5000) {
  Follow follow("abc123", "web");
  // Odd numbers go to stdout and even ones to stderr. The text equals the line's number, so a
  // shifted number would show at once.
  for (int i = 1; i <= 5001; ++i) follow.push(i % 2 ? docker::Stream::out : docker::Stream::err, std::to_string(i));
  const Json all = follow.read(0);
  ASSERT_EQ(all["lines"].size(), 5000u);
  EXPECT_EQ(all["lines"][0]["seq"], 2);
  EXPECT_EQ(json::dump(all["lines"][4999]), R"({"seq":5001,"stream":"stdout","text":"5001"})");
  EXPECT_EQ(all["next"], 5001);
  const Json none = follow.read(5001);
  EXPECT_TRUE(none["lines"].empty());
  EXPECT_EQ(none["next"], 5001);
  // read returns the lines numbered above its argument: after 4999 these are 5000 and 5001. A
  // reader passes the last next value and gets nothing twice.
  EXPECT_EQ(follow.read(4999)["lines"].size(), 2u);
  EXPECT_EQ(json::dump(follow.read(5001)).substr(0, 47), R"({"container":"abc123","name":"web","lines":[],")");
}

TEST(Follow, OnlyTheFirstEndCounts) {
  Follow ended("a", "web");
  // A stop that arrives after the log has ended must not change the state. The second follow shows
  // the same for a failure, whose error text is kept as well.
  ended.end(FollowState::ended);
  ended.end(FollowState::stopped);
  EXPECT_EQ(ended.read(0)["state"], "ended");
  Follow failed("a", "web");
  failed.end(FollowState::failed, "Docker's answer broke off: end of stream");
  failed.end(FollowState::stopped);
  EXPECT_EQ(json::dump(failed.read(0)), R"({"container":"a","name":"web","lines":[],"next":0,"state":"failed",)"
                                        R"("error":"Docker's answer broke off: end of stream"})");
}

TEST(FollowTask, SplitsEachOutputIntoItsOwnLines) {
  struct Case {
    bool terminal;
    std::vector<std::string> pieces;
    std::string want;
  };
  // In the first case b waits without a line feed while stderr completes x, so x gets number 2 and
  // the joined bc number 3: lines are numbered as they are completed. In the terminal case there
  // are no frames, the carriage return before a line feed is dropped, and the unfinished three is
  // delivered when the log ends.
  const Case kCases[] = {
      {false,
       {log_frame(1, "a\nb"), log_frame(2, "x\n"), log_frame(1, "c\n")},
       R"([[1,"stdout","a"],[2,"stderr","x"],[3,"stdout","bc"]])"},
      {true, {"one\r\ntw", "o\nthree"}, R"([[1,"stdout","one"],[2,"stdout","two"],[3,"stdout","three"]])"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    Fixture f;
    for (const auto& piece : c.pieces) f.log->push(piece);
    f.log->end();
    auto follow = f.run_to_end(c.terminal);
    const Json answer = follow->read(0);
    EXPECT_EQ(json::dump(lines_of(answer)), c.want);
    EXPECT_EQ(answer["state"], "ended");
    EXPECT_TRUE(follow->read(answer["next"].get<std::uint64_t>())["lines"].empty());
    EXPECT_EQ(f.follows->count(), 0u);  // gone one idle limit after the last read
  }
}

TEST(FollowTask, AnUnreadFollowStopsAndLeavesTheRegistry) {
  Fixture f;
  f.log->push(log_frame(1, "hello\n"));
  auto follow = f.run_to_end(false);  // the log never ends
  // With the log still open, the missing reader is what ends the task, so the state is stopped and
  // not ended. The line that had arrived can still be read through the test's own pointer.
  EXPECT_EQ(follow->state(), FollowState::stopped);
  EXPECT_EQ(f.follows->count(), 0u);
  EXPECT_EQ(follow->read(0)["lines"].size(), 1u);
}

TEST(Follows, StartOpensAWindowTitledWithTheName) {
  Fixture f;
  f.follows->set_opener(f.stub.opener());
  ASSERT_EQ(f.start(), "web");
  ASSERT_EQ(f.stub.calls.size(), 1u);
  // These names refer into stub.calls, so no other window may be opened before their last use: a
  // new call could move the vector's elements.
  const auto& [id, title] = f.stub.calls[0];
  EXPECT_EQ(title, "Logs — web");
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The shell's window label is the prefix followed by the id, and follow_of_window turns it back
  // into the id.
  EXPECT_EQ(follow_of_window(std::string(kWindowPrefix) + id), id);
  const auto read = f.follows->read(id, 0);
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["container"], "abc123");
  const auto requests = f.fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/containers/abc123/logs?follow=1&stdout=1&stderr=1&tail=200");

  // A stop keeps the follow readable; a close removes it.
  EXPECT_TRUE(f.follows->stop(id));
  // Stopping twice still answers true, because the follow is there; after the close below the id
  // is unknown and stop answers false.
  EXPECT_TRUE(f.follows->stop(id));
  EXPECT_EQ((*f.follows->read(id, 0))["state"], "stopped");
  f.follows->close(id);
  EXPECT_FALSE(f.follows->stop(id));
  EXPECT_EQ(f.follows->read(id, 0), std::nullopt);
}

TEST(Follows, StartRefusals) {
  Fixture f;
  auto refused = f.start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "The live log window opens only in the Quorvia Desktop app's own window.");
  // Without an opener there is no place to show the log, so start refuses before it asks Docker
  // anything.
  EXPECT_TRUE(f.fake.requests().empty());

  f.follows->set_opener(f.stub.opener());
  // The window is refused after the follow was prepared, so start has to take it out of the
  // registry again, or it would use up a place.
  f.stub.answer = false;
  refused = f.start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "The log window could not be opened.");
  EXPECT_EQ(f.follows->count(), 0u);

  f.stub.answer = true;
  // Follows whose log has ended still count towards the limit of 10, since their windows may be
  // open. Closing old0 leaves 9 and makes room for one more.
  for (int i = 0; i < 10; ++i) {
    auto lingering = std::make_shared<Follow>("x", "y");
    lingering->end(FollowState::ended);
    f.follows->add("old" + std::to_string(i), lingering);
  }
  refused = f.start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "10 log windows are open already. Close one first.");
  f.follows->close("old0");
  EXPECT_EQ(f.start(), "web");

  f.fake.on("GET", "/containers/nope/json", {.status = 404, .body = R"({"message":"No such container: nope"})"});
  // The registry is full again after the last start. Emptying it makes sure that the unknown
  // container, not the limit, is the reason for the refusal.
  f.follows->close_all();
  auto unknown = runtime::block_on(f.follows->start(f.engine, "nope"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "Docker: No such container: nope");
}

TEST(Follows, TheMonitorToolAnswersWithTheName) {
  Fixture f;
  docker_tools::Docker docker(f.engine, kShortIdle);
  // This Docker object has its own registry, apart from the fixture's, so it needs its own opener
  // here and its own close_all at the end.
  docker.follows->set_opener(f.stub.opener());
  const auto out = runtime::block_on(
      docker_tools::call(docker, Json{{"docker_access", true}}, "docker_monitor_logs", Json{{"container", "web"}}));
  EXPECT_FALSE(out.is_error) << out.text;
  EXPECT_EQ(out.text,
            "Opened a window in Quorvia Desktop that shows the log of web live. It keeps showing new lines until the "
            "person stops it or closes the window. Use docker_logs to read lines yourself.");
  EXPECT_EQ(docker.follows->count(), 1u);
  docker.follows->close_all();
}

TEST(Follows, WindowLabels) {
  // A label counts only with the prefix and an id behind it. The bare prefix and the label of
  // another window give nullopt.
  EXPECT_EQ(follow_of_window("docker-logs-0123456789abcdef"), "0123456789abcdef");
  EXPECT_EQ(follow_of_window("docker-logs-"), std::nullopt);
  EXPECT_EQ(follow_of_window("main"), std::nullopt);
}

}  // namespace
}  // namespace quorvia::docker_logs
