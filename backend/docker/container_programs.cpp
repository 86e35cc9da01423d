/*
 * Offers the container programs of an agent's setting as tools and runs a called one through
 * Docker's exec API. Entries are read by parse_one, and tools_for and find both start from
 * programs_of, so a tool is looked up in the same list it was offered from. run builds the
 * argument vector and puts exec under a time limit. exec must go in order: create gives the id
 * that start and inspect need, and the exit code is asked for only after the output was read. The
 * output stays framed until run splits it.
 */
#include "backend/docker/container_programs.hpp"

#include <fmt/format.h>

#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"

namespace quorvia::container_programs {
namespace {

constexpr std::string_view kToolPrefix = "container_";
constexpr std::string_view kKey = "container_programs";

tools::ToolOutput failed(std::string text) { return tools::ToolOutput{tools::truncate(std::move(text)), {}, true}; }

asio::awaitable<docker::Result<ExecOutput>> read_output(docker::Body body) {
  ExecOutput out;
  for (;;) {
    auto chunk = co_await body.next_chunk();
    // Two layers: the outer one is a failed read, which discards what was collected; an empty
    // inner one is the normal end of the stream.
    if (!chunk) co_return std::unexpected(std::move(chunk).error());
    if (!*chunk) break;
    out.framed += **chunk;
    if (out.framed.size() > kOutputLimit) {
      // The limit counts Docker's frame headers too, and the cut can fall inside a frame, so demux
      // may get an incomplete last one. Trimming to exactly kOutputLimit is what makes the test
      // for `cut` below true.
      out.framed.resize(kOutputLimit);
      break;  // the rest is left unread, and the program may go on
    }
  }
  out.cut = out.framed.size() == kOutputLimit;
  co_return out;
}

}  // namespace

std::expected<ContainerProgram, std::string> parse_one(const Json& entry, std::size_t number) {
  auto program = local_programs::parse_one(entry, number);
  if (!program) return std::unexpected(std::move(program).error());
  const std::string text = json::string_at(entry, "container").value_or("");
  // Checked after the local rules because its message names the program, and the name is known
  // only once those pass.
  const auto container = docker::valid_container(text);
  if (!container) return std::unexpected(fmt::format("'{}': choose the container it runs in.", program->name));
  return ContainerProgram{std::move(*program), std::string(*container)};
}

std::expected<void, std::string> check(const Json* setting) {
  // The last argument adds no check per program: parse_one already covers the container.
  return local_programs::check_list<ContainerProgram>(
      setting, kKey, &parse_one, [](const ContainerProgram&) -> std::expected<void, std::string> { return {}; });
}

std::vector<ContainerProgram> programs_of(const Json& config) {
  return local_programs::parsed_list<ContainerProgram>(config, kKey, &parse_one);
}

std::vector<tools::ToolDef> tools_for(const Json& config) {
  std::vector<tools::ToolDef> defs;
  for (const ContainerProgram& program : programs_of(config)) {
    defs.push_back(tools::ToolDef{
        fmt::format("{}{}", kToolPrefix, program.name), "container",
        fmt::format("{}\n\nRuns a program inside the Docker container '{}' that the person set up (`{}`). Fill in "
                    "each parameter; it is passed to the program as one argument, as is.",
                    program.description, program.container, program.command),
        local_programs::blanks_schema(program)});
  }
  return defs;
}

std::optional<ContainerProgram> find(const Json& config, std::string_view tool) {
  return local_programs::named(programs_of(config), tool, kToolPrefix);
}

asio::awaitable<docker::Result<ExecOutput>> exec(docker::Engine engine, std::string container,
                                                 std::vector<std::string> argv, runtime::Clock::duration limit) {
  Json create = Json::object();
  create["AttachStdin"] = false;
  create["AttachStdout"] = true;
  create["AttachStderr"] = true;
  // Without a TTY Docker sends stdout and stderr as separate frames in one stream, which demux
  // relies on; with one the output would be raw and unsplit.
  create["Tty"] = false;
  create["Cmd"] = argv;
  // The container goes into the path as it is, so it must already have passed
  // docker::valid_container, as parse_one sees to.
  auto made = co_await engine.json("POST", fmt::format("/containers/{}/exec", container), std::move(create));
  if (!made) co_return std::unexpected(std::move(made).error());
  const std::string id_text = json::string_at(*made, "Id").value_or("");
  const auto id = docker::valid_container(id_text);
  if (!id) co_return std::unexpected(docker::DockerError::other("Docker did not say which exec it made."));
  const std::string exec_id(*id);

  // With Detach false the response stays open and carries the program's output. Its limit is one
  // second longer than the one run sets around the whole exec: with 60 seconds it is 61, so run's
  // timeout comes first and gives its own message.
  auto started = co_await engine.send("POST", fmt::format("/exec/{}/start", exec_id), "application/json",
                                      R"({"Detach":false,"Tty":false})", limit + std::chrono::seconds(1));
  if (!started) co_return std::unexpected(std::move(started).error());
  auto output = co_await read_output(std::move(started->body));
  if (!output) co_return std::unexpected(std::move(output).error());

  // Asked last, since Docker has no exit code for a program that still runs. After a cut output
  // the code can therefore be null.
  auto inspect = co_await engine.json("GET", fmt::format("/exec/{}/json", exec_id));
  if (!inspect) co_return std::unexpected(std::move(inspect).error());
  output->exit_code = json::member_or_null(*inspect, "ExitCode");
  co_return std::move(*output);
}

asio::awaitable<tools::ToolOutput> run(docker::Engine engine, ContainerProgram program, Json arguments,
                                       runtime::Clock::duration limit) {
  // Arguments that do not fit the program end the call here, before Docker is asked for anything.
  auto words = local_programs::fill(program, arguments);
  if (!words) co_return failed(std::move(words).error());
  // Each word stays its own element of Cmd and no shell is added, so a value "a b" reaches the
  // program as one argument.
  std::vector<std::string> argv{program.command};
  argv.insert(argv.end(), std::make_move_iterator(words->begin()), std::make_move_iterator(words->end()));
  // The result has two layers: no value means the limit passed, a value may still hold a Docker
  // error. `program.container` is copied, not moved, because the messages below name it.
  auto done = co_await runtime::with_timeout(exec(std::move(engine), program.container, std::move(argv), limit), limit);
  if (!done) {
    co_return failed(fmt::format(
        "'{}' did not finish within {} seconds in {}. Quorvia stopped waiting; Docker cannot stop it, so it may still "
        "be running there.",
        program.command, std::chrono::duration_cast<std::chrono::seconds>(limit).count(), program.container));
  }
  if (!*done) {
    co_return failed(
        fmt::format("'{}' could not be run in {}: {}", program.command, program.container, done->error().text()));
  }
  auto [out, err] = docker::demux(done->value().framed);
  // A cut output still counts as an outcome rather than a failure to run: the part that was read
  // is passed on together with a note.
  co_return local_programs::outcome_output(
      std::move(done->value().exit_code), std::move(out), std::move(err),
      done->value().cut
          ? std::optional<std::string_view>(
                "The output was too long: only its beginning was read, and the program may still be running.")
          : std::nullopt);
}

}  // namespace quorvia::container_programs
