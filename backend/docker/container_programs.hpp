#pragma once
// The person's programs inside Docker containers as agent tools. An agent's `container_programs` setting
// lists programs as local programs do, each with the container it runs in; each becomes a tool
// "container_<name>". A call runs the program in the running container through the Engine's exec API and
// waits at most its time limit. The command is a name or path inside the container and is never looked up
// on this computer. Docker cannot stop an exec, so a run that outlasts the limit is left running there.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/async.hpp"
#include "backend/common/json_fwd.hpp"
#include "backend/docker/docker.hpp"
#include "backend/programs/local_programs.hpp"
#include "backend/tools/tools.hpp"

namespace quorvia::container_programs {

inline constexpr std::size_t kOutputLimit = 4 * 1024 * 1024;  // bytes of output read per call
inline constexpr std::chrono::seconds kTimeLimit{60};

// A local program's entry, run in `container` instead.
struct ContainerProgram : local_programs::Program {
  std::string container;  // checked, without leading "/"
  bool operator==(const ContainerProgram&) const = default;
};

// One entry of the setting; `number` counts from 1. The local-program rules first, then the container.
[[nodiscard]] std::expected<ContainerProgram, std::string> parse_one(const Json& entry, std::size_t number);
// The agent save check of the setting (absent when null); whether the container exists is not asked.
[[nodiscard]] std::expected<void, std::string> check(const Json* setting);
[[nodiscard]] std::vector<ContainerProgram> programs_of(const Json& config);
[[nodiscard]] std::vector<tools::ToolDef> tools_for(const Json& config);
[[nodiscard]] std::optional<ContainerProgram> find(const Json& config, std::string_view tool);

struct ExecOutput {
  std::string framed;  // both outputs as Docker frames them, at most 4 MiB
  Json exit_code;      // as Docker reports it; null while the program still runs
  bool cut = false;    // the output filled the 4 MiB
};

// Creates an exec of `argv` in `container`, starts it (that request limited to `limit` plus one second),
// reads its output and asks for its exit code.
[[nodiscard]] asio::awaitable<docker::Result<ExecOutput>> exec(docker::Engine engine, std::string container,
                                                               std::vector<std::string> argv,
                                                               runtime::Clock::duration limit);

// One call of a program's tool under `limit`: never fails as a whole; refusals and failures are texts
// marked as errors.
[[nodiscard]] asio::awaitable<tools::ToolOutput> run(docker::Engine engine, ContainerProgram program, Json arguments,
                                                     runtime::Clock::duration limit);

}  // namespace quorvia::container_programs
