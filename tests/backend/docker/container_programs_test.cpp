/*
 * Checks the tools that run a program inside a Docker container: which settings may be saved, how
 * saved entries become tool definitions and are found by name, and how a call is carried out. The
 * running tests use a fake engine that scripts the three steps of a Docker exec, namely create,
 * start and inspect. They compare both the requests it received and the text answered to the
 * caller, including for cut output, a timeout and refusals by Docker.
 */
#include "backend/docker/container_programs.hpp"

#include <gtest/gtest.h>

#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "tests/peers/fake_engine.hpp"

namespace quorvia::container_programs {
namespace {

using namespace std::chrono_literals;
using testing::EngineAnswer;
using testing::FakeEngine;
using testing::log_frame;

// Dereferences the result without a check, so it is meant for text that is known to be valid JSON.
Json parse(std::string_view text) { return *json::parse(text); }

// An empty container leaves the key out, for the case where none was chosen. The arguments mix a
// fixed value with a parameter that the caller must fill in.
Json entry(std::string_view container) {
  Json e = parse(R"({"name":"reload","description":"Reloads nginx","command":"nginx-reload",
                     "args":[{"value":"-s"},{"param":"signal","description":"which signal"}]})");
  if (!container.empty()) e["container"] = container;
  return e;
}

TEST(ContainerPrograms, SaveCheck) {
  // Both lists are one over their limit: 21 tools against 20, and below, 31 arguments against 30.
  Json many = Json::array();
  for (int i = 0; i < 21; ++i) many.push_back(entry("web"));
  // The containers differ but the tool name is the same, and the name alone decides that they
  // clash.
  Json twice = Json::array({entry("web"), entry("db")});
  Json too_many_args = entry("web");
  too_many_args["args"] = Json::array();
  for (int i = 0; i < 31; ++i) too_many_args["args"].push_back(Json{{"value", "x"}});
  struct Case {
    Json setting;
    std::string want;  // empty: passes
  };
  // An entry that cannot be read has no name to quote, so its message uses its position, counted
  // from 1. A null setting passes like an absent one, which is the nullptr call after the loop.
  const Case kCases[] = {
      {nullptr, ""},
      {"x", "'container_programs' is a list of at most 20 tools."},
      {many, "'container_programs' is a list of at most 20 tools."},
      {Json::array({entry("")}), "'reload': choose the container it runs in."},
      {Json::array({entry("a:b")}), "'reload': choose the container it runs in."},
      {Json::array({too_many_args}), "'reload': at most 30 arguments."},
      {Json::array({42}), "Tool 1 could not be read."},
      {twice, "Two tools are named 'reload'."},
      // The command names a program inside the container; nothing on this computer is asked.
      {Json::array({entry("/web")}), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.setting.dump());
    const auto checked = check(&c.setting);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.want);
  }
  EXPECT_TRUE(check(nullptr));
}

TEST(ContainerPrograms, ToolsAndLookUp) {
  Json config = Json::object();
  // Unlike the save check, reading a stored setting skips an entry it cannot read instead of
  // failing, so the 42 vanishes and one program remains. The leading slash of "/web" is dropped.
  config["container_programs"] = Json::array({entry("/web"), 42});
  const auto programs = programs_of(config);
  ASSERT_EQ(programs.size(), 1u);
  EXPECT_EQ(programs[0].container, "web");
  const auto defs = tools_for(config);
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].name, "container_reload");
  EXPECT_EQ(defs[0].pack, "container");
  EXPECT_EQ(defs[0].description,
            "Reloads nginx\n\nRuns a program inside the Docker container 'web' that the person set up "
            "(`nginx-reload`). Fill in each parameter; it is passed to the program as one argument, as is.");
  // A name needs the "container_" prefix and a saved tool's name after it: the bare prefix finds
  // nothing, and neither does the right tool under another prefix.
  EXPECT_EQ(find(config, "container_"), std::nullopt);
  EXPECT_EQ(find(config, "local_reload"), std::nullopt);
  EXPECT_EQ(find(config, "container_reload"), programs[0]);
}

// A scripted engine and a parsed program, ready to run. The fake must be declared before the
// engine, whose initializer asks it for its host.
struct Exec {
  FakeEngine fake;
  docker::Engine engine{.docker_host = fake.host(), .home = "/nonexistent", .timeout = 5s};
  ContainerProgram program = *parse_one(entry("web"), 1);

  // Create answers with the id "e1", which the next two paths contain, and inspect answers exit
  // code 3. The start answer is left to each test, as that is where the output stream comes from.
  explicit Exec(EngineAnswer start) {
    fake.on("POST", "/containers/web/exec", {.status = 201, .body = R"({"Id":"e1"})"});
    fake.on("POST", "/exec/e1/start", std::move(start));
    fake.on("GET", "/exec/e1/json", {.body = R"({"ExitCode":3,"Running":false})"});
  }
  tools::ToolOutput run(runtime::Clock::duration limit = kTimeLimit) {
    // The namespace is spelled out because the member run() hides the free function of the same
    // name.
    return runtime::block_on(container_programs::run(engine, program, Json{{"signal", "reload"}}, limit));
  }
};

TEST(ContainerPrograms, RunsThroughExecAndAnswersTheOutcome) {
  // Frames of stream 1 are stdout and those of stream 2 stderr. Each stream is joined separately,
  // so "hi\n" and "bye" end up together although stderr came between them. A non-zero exit code is
  // part of the answer, not an error.
  Exec e({.content_type = "application/vnd.docker.raw-stream",
          .chunks = {log_frame(1, "hi\n"), log_frame(2, "oops\n"), log_frame(1, "bye")}});
  const auto out = e.run();
  EXPECT_FALSE(out.is_error);
  EXPECT_EQ(out.text, R"({"exit_code":3,"stdout":"hi\nbye","stderr":"oops\n"})");
  const auto requests = e.fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The command comes first, then the arguments in their saved order, with the "signal" parameter
  // replaced by the caller's "reload".
  EXPECT_EQ(
      requests[0].body,
      R"({"AttachStdin":false,"AttachStdout":true,"AttachStderr":true,"Tty":false,"Cmd":["nginx-reload","-s","reload"]})");
  EXPECT_EQ(requests[1].target, "/exec/e1/start");
  EXPECT_EQ(requests[1].body, R"({"Detach":false,"Tty":false})");
  EXPECT_EQ(requests[2].target, "/exec/e1/json");
}

TEST(ContainerPrograms, LongOutputIsCutWithANote) {
  std::vector<std::string> chunks;
  // Each frame is 64 KiB of payload plus Docker's 8-byte header, so the loop stops at 80 frames,
  // just over 5 MiB, enough to hit the read limit.
  const std::string frame = log_frame(1, std::string(64 * 1024, 'x'));
  while (chunks.size() * frame.size() < 5 * 1024 * 1024) chunks.push_back(frame);
  Exec e({.content_type = "application/vnd.docker.raw-stream", .chunks = chunks});
  // exec() is called directly to see the raw limit, which counts the framed bytes, headers
  // included. The run further down covers the separate limit on the text of the answer.
  auto exec_out = runtime::block_on(exec(e.engine, "web", {"yes"}, 5s));
  ASSERT_TRUE(exec_out);
  EXPECT_EQ(exec_out->framed.size(), kOutputLimit);
  EXPECT_TRUE(exec_out->cut);

  const Json answer = parse(e.run().text);
  // The exit code is still looked up after the output was cut, and the note warns that the program
  // may not have ended.
  EXPECT_EQ(json::dump(Json::array({answer["exit_code"], answer["stderr"], answer["note"]})),
            R"([3,"","The output was too long: only its beginning was read, and the program may still be running."])");
  EXPECT_EQ(answer["stdout"], std::string(20000, 'x') + "\n…[cut at 20000 characters]");
}

TEST(ContainerPrograms, Failures) {
  {
    // The engine accepts the start but never answers it. The limit of 1 s is below the engine's
    // own 5 s timeout, so it is the one that ends the wait and appears in the message.
    Exec e({.silent = true});
    const auto out = e.run(1s);
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(out.text,
              "'nginx-reload' did not finish within 1 seconds in web. Quorvia stopped waiting; Docker cannot stop it, "
              "so it may still be running there.");
  }
  {
    Exec e({});
    // Setting the same route again replaces the constructor's answer. Docker's own message is
    // passed on to the caller.
    e.fake.on("POST", "/containers/web/exec", {.status = 409, .body = R"({"message":"container web is not running"})"});
    EXPECT_EQ(e.run().text, "'nginx-reload' could not be run in web: Docker: container web is not running");
    // The status says created, but the id would become part of the next request's path, so "../x"
    // is treated as no id at all.
    e.fake.on("POST", "/containers/web/exec", {.status = 201, .body = R"({"Id":"../x"})"});
    EXPECT_EQ(e.run().text, "'nginx-reload' could not be run in web: Docker did not say which exec it made.");
  }
  Exec e({});
  // A missing parameter is caught before Docker is contacted. A fresh Exec is used so that its
  // empty request list proves it.
  const auto out = runtime::block_on(container_programs::run(e.engine, e.program, Json::object(), kTimeLimit));
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text, "Fill in 'signal'.");
  EXPECT_TRUE(e.fake.requests().empty());
}

}  // namespace
}  // namespace quorvia::container_programs
