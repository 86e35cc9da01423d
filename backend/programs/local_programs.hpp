#pragma once
// The person's own programs as agent tools. An agent's `local_programs` setting lists programs on this
// computer, each with a fixed argument list in which some arguments are blanks for the model to fill in;
// each becomes a tool "local_<name>". A call starts the program file directly (never through a shell), one
// argument per list element, in the person's home folder, under a time limit.
//
// Also here: the cut of program output, which skill scripts share. Programs run through `process`.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/common/async.hpp"
#include "backend/common/json_fwd.hpp"
#include "backend/common/process.hpp"
#include "backend/tools/tools.hpp"

namespace quorvia::local_programs {

inline constexpr std::size_t kMaxPrograms = 20;
inline constexpr std::size_t kMaxArgs = 30;
inline constexpr std::size_t kMaxText = 1000;  // a description, a command, a fixed value
inline constexpr std::size_t kCutChars = 20000;
inline constexpr std::size_t kOutputKeep = process::kKeepBytes;  // bytes kept of each output stream
inline constexpr std::chrono::seconds kTimeLimit{60};

// A fixed argument, passed as it is.
struct Fixed {
  std::string value;
  bool operator==(const Fixed&) const = default;
};
// An argument the model fills in.
struct Blank {
  std::string name;
  std::string description;
  bool operator==(const Blank&) const = default;
};
using Arg = std::variant<Fixed, Blank>;

// One checked entry of the setting.
struct Program {
  std::string name;
  std::string description;
  std::string command;  // a bare program name or an absolute path, never split into words
  std::vector<Arg> args;
  bool operator==(const Program&) const = default;
};

// One element of a program's "args"; `number` counts from 1.
[[nodiscard]] std::expected<Arg, std::string> parse_arg(const Json& entry, std::size_t number);
// One entry of the setting; `number` counts from 1.
[[nodiscard]] std::expected<Program, std::string> parse_one(const Json& entry, std::size_t number);

// The whole setting (absent when null) as the save route checks it, commands looked up along PATH.
[[nodiscard]] std::expected<void, std::string> check(const Json* setting);

// The save check of a list of programs under `key`: absent or null passes; not a list of at most 20 is
// refused; then each entry in order through `parse` (its position from 1), then no name twice, then
// `accept` of the parsed program. The first failure is the answer.
template <typename P, typename Parse, typename Accept>
[[nodiscard]] std::expected<void, std::string> check_list(const Json* setting, std::string_view key, Parse parse,
                                                          Accept accept);

// The first of `programs` whose tool is named `tool`: `prefix` followed by the program's name.
template <typename P>
[[nodiscard]] std::optional<P> named(std::vector<P> programs, std::string_view tool, std::string_view prefix) {
  if (!tool.starts_with(prefix)) return std::nullopt;
  tool.remove_prefix(prefix.size());
  for (P& program : programs) {
    if (program.name == tool) return std::move(program);
  }
  return std::nullopt;
}

// The usable entries of the list under `key`: those that `parse` refuses are skipped.
template <typename P, typename Parse>
[[nodiscard]] std::vector<P> parsed_list(const Json& config, std::string_view key, Parse parse);

// The agent's usable programs: entries that do not read are skipped.
[[nodiscard]] std::vector<Program> programs_of(const Json& config);
[[nodiscard]] std::vector<tools::ToolDef> tools_for(const Json& config);
// The program behind a tool name; the first of that name wins.
[[nodiscard]] std::optional<Program> find(const Json& config, std::string_view tool);

// The input schema of a program's tool: one string property per blank, all required.
[[nodiscard]] Json blanks_schema(const Program& program);
// The argument list of one call: fixed values as they are, blanks from the model's arguments. A blank not
// filled in, or an argument that holds NUL, is refused with the model's sentence.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> fill(const Program& program, const Json& arguments);

// An absolute path of an existing file, or a bare name found along `search_path` (PATH's value).
[[nodiscard]] std::optional<std::filesystem::path> resolve(std::string_view command,
                                                           const std::optional<std::string>& search_path);

// ---- Running a program ----

using Finished = process::Finished;
using TimedOut = process::TimedOut;
using CouldNotRun = process::CouldNotRun;
using Ran = process::Ran;

// Program output as text: repaired UTF-8, cut at 20,000 characters with a note.
[[nodiscard]] std::string cut(std::string bytes);
// The model's result of a run that finished: its exit code (null after a signal) and both outputs, cut.
[[nodiscard]] tools::ToolOutput finished_output(Finished finished);
// {exit_code, stdout, stderr, note when given} as compact JSON cut to the result limit, not an error.
[[nodiscard]] tools::ToolOutput outcome_output(Json exit_code, std::string out, std::string err,
                                               std::optional<std::string_view> note = std::nullopt);

// One call of a program's tool, run in `folder` under `limit`.
asio::awaitable<tools::ToolOutput> run(Program program, Json arguments, std::filesystem::path folder,
                                       runtime::Clock::duration limit);

// ---- Template definitions ----

template <typename P, typename Parse, typename Accept>
std::expected<void, std::string> check_list(const Json* setting, std::string_view key, Parse parse, Accept accept) {
  if (setting == nullptr || setting->is_null()) return {};
  if (!setting->is_array() || setting->size() > kMaxPrograms) {
    return std::unexpected("'" + std::string(key) + "' is a list of at most 20 tools.");
  }
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < setting->size(); ++i) {
    std::expected<P, std::string> program = parse((*setting)[i], i + 1);
    if (!program) return std::unexpected(std::move(program).error());
    const std::string& name = program->name;
    for (const auto& earlier : seen) {
      if (earlier == name) return std::unexpected("Two tools are named '" + name + "'.");
    }
    seen.push_back(name);
    if (auto refused = accept(*program); !refused) return refused;
  }
  return {};
}

template <typename P, typename Parse>
std::vector<P> parsed_list(const Json& config, std::string_view key, Parse parse) {
  std::vector<P> programs;
  if (!config.is_object()) return programs;
  const auto it = config.find(key);
  if (it == config.end() || !it->is_array()) return programs;
  for (std::size_t i = 0; i < it->size(); ++i) {
    if (std::expected<P, std::string> program = parse((*it)[i], i + 1)) programs.push_back(std::move(*program));
  }
  return programs;
}

}  // namespace quorvia::local_programs
