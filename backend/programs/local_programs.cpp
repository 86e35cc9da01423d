#include "backend/programs/local_programs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"

extern char** environ;

namespace quorvia::local_programs {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kToolPrefix = "local_";

// A lowercase letter, then up to 39 lowercase letters, digits or '_'.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 40 || name[0] < 'a' || name[0] > 'z') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// The member as trimmed text; absent or not text counts as empty.
std::string trimmed_at(const Json& object, std::string_view key) {
  const auto value = json::string_at(object, key);
  return value ? std::string(text::trim(*value)) : std::string();
}

std::optional<std::string> search_path() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? std::optional<std::string>(path) : std::nullopt;
}

std::string os_error(int code) { return std::error_code(code, std::generic_category()).message(); }

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

bool open_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read = fds[0];
  p.write = fds[1];
  return true;
}

tools::ToolOutput failed(std::string text) { return tools::ToolOutput{std::move(text), {}, true}; }

}  // namespace

std::expected<Arg, std::string> parse_arg(const Json& entry, std::size_t n) {
  if (!entry.is_object()) return std::unexpected(fmt::format("Argument {} could not be read.", n));
  if (entry.contains("param")) {
    Blank blank{trimmed_at(entry, "param"), trimmed_at(entry, "description")};
    if (!valid_name(blank.name)) {
      return std::unexpected(fmt::format(
          "Argument {}: a blank's name is lowercase letters, digits and _, starting with a letter (up to 40).", n));
    }
    if (text::char_count(blank.description) > kMaxText) {
      return std::unexpected(fmt::format("Argument {}: the description is at most 1000 characters.", n));
    }
    return blank;
  }
  if (auto value = json::string_at(entry, "value")) {
    if (text::char_count(*value) > kMaxText) {
      return std::unexpected(fmt::format("Argument {} is at most 1000 characters.", n));
    }
    return Fixed{std::move(*value)};
  }
  return std::unexpected(fmt::format("Argument {} needs a value, or a name to be filled in.", n));
}

std::expected<Program, std::string> parse_one(const Json& entry, std::size_t n) {
  if (!entry.is_object()) return std::unexpected(fmt::format("Tool {} could not be read.", n));
  Program program;
  program.name = trimmed_at(entry, "name");
  if (!valid_name(program.name)) {
    return std::unexpected(
        fmt::format("Tool {}: its name is lowercase letters, digits and _, starting with a letter (up to 40).", n));
  }
  const std::string& name = program.name;
  program.description = trimmed_at(entry, "description");
  if (program.description.empty() || text::char_count(program.description) > kMaxText) {
    return std::unexpected(fmt::format("'{}': describe what it does, in 1 to 1000 characters.", name));
  }
  program.command = trimmed_at(entry, "command");
  if (program.command.empty() || text::char_count(program.command) > kMaxText) {
    return std::unexpected(fmt::format("'{}': choose the program to run.", name));
  }
  static const Json kNoArgs = Json::array();
  const Json* args = json::find(entry, "args");
  if (args == nullptr) args = &kNoArgs;
  if (!args->is_array() || args->size() > kMaxArgs) {
    return std::unexpected(fmt::format("'{}': at most 30 arguments.", name));
  }
  std::vector<std::string> blanks;
  for (std::size_t i = 0; i < args->size(); ++i) {
    auto arg = parse_arg((*args)[i], i + 1);
    if (!arg) return std::unexpected(fmt::format("'{}': {}", name, arg.error()));
    if (const auto* blank = std::get_if<Blank>(&*arg)) blanks.push_back(blank->name);
    program.args.push_back(std::move(*arg));
  }
  std::sort(blanks.begin(), blanks.end());
  if (std::adjacent_find(blanks.begin(), blanks.end()) != blanks.end()) {
    return std::unexpected(fmt::format("'{}': two blanks have the same name.", name));
  }
  return program;
}

std::expected<void, std::string> check(const Json* setting) {
  if (setting == nullptr || setting->is_null()) return {};
  if (!setting->is_array() || setting->size() > kMaxPrograms) {
    return std::unexpected(std::string("'local_programs' is a list of at most 20 tools."));
  }
  const auto path = search_path();
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = 0; i < setting->size(); ++i) {
    auto program = parse_one((*setting)[i], i + 1);
    if (!program) return std::unexpected(std::move(program).error());
    if (!seen.insert(program->name).second) {
      return std::unexpected(fmt::format("Two tools are named '{}'.", program->name));
    }
    if (!resolve(program->command, path)) {
      // A trimmed command with white space inside is two or more words, typed as in a terminal.
      const char* hint = text::has_white_space(program->command)
                             ? " Put only the program in Program (like 'open'), and each argument in a row of its own."
                             : "";
      return std::unexpected(
          fmt::format("'{}': there is no program '{}' on this computer.{}", program->name, program->command, hint));
    }
  }
  return {};
}

std::vector<Program> programs_of(const Json& config) {
  std::vector<Program> programs;
  const Json* setting = json::find(config, "local_programs");
  if (setting == nullptr || !setting->is_array()) return programs;
  for (std::size_t i = 0; i < setting->size(); ++i) {
    if (auto program = parse_one((*setting)[i], i + 1)) programs.push_back(std::move(*program));
  }
  return programs;
}

std::vector<tools::ToolDef> tools_for(const Json& config) {
  std::vector<tools::ToolDef> defs;
  for (const Program& program : programs_of(config)) {
    defs.push_back(
        tools::ToolDef{fmt::format("{}{}", kToolPrefix, program.name), "local",
                       fmt::format("{}\n\nRuns a program on this computer that the person set up (`{}`). Fill in each "
                                   "parameter; it is passed to the program as one argument, as is.",
                                   program.description, program.command),
                       blanks_schema(program)});
  }
  return defs;
}

std::optional<Program> find(const Json& config, std::string_view tool) {
  if (!tool.starts_with(kToolPrefix)) return std::nullopt;
  tool.remove_prefix(kToolPrefix.size());
  for (Program& program : programs_of(config)) {
    if (program.name == tool) return std::move(program);
  }
  return std::nullopt;
}

Json blanks_schema(const Program& program) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const Arg& arg : program.args) {
    if (const auto* blank = std::get_if<Blank>(&arg)) {
      properties[blank->name] = Json{{"type", "string"}, {"description", blank->description}};
      required.push_back(blank->name);
    }
  }
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  return schema;
}

std::expected<std::vector<std::string>, std::string> fill(const Program& program, const Json& arguments) {
  static const Json kNone = Json::object();
  const Json& given = arguments.is_object() ? arguments : kNone;
  std::vector<std::string> words;
  words.reserve(program.args.size());
  for (const Arg& arg : program.args) {
    if (const auto* fixed = std::get_if<Fixed>(&arg)) {
      words.push_back(fixed->value);
      continue;
    }
    const auto& blank = std::get<Blank>(arg);
    const Json* value = json::find(given, blank.name);
    if (value == nullptr || value->is_null()) return std::unexpected(fmt::format("Fill in '{}'.", blank.name));
    words.push_back(value->is_string() ? value->get<std::string>() : json::dump(*value));
  }
  return words;
}

std::optional<fs::path> resolve(std::string_view command, const std::optional<std::string>& search_path) {
  std::error_code ec;
  const fs::path path(command);
  if (path.is_absolute()) {
    if (fs::is_regular_file(path, ec)) return path;
    return std::nullopt;
  }
  if (command.empty() || command.find('/') != std::string_view::npos || command == "." || command == "..") {
    return std::nullopt;
  }
  if (!search_path) return std::nullopt;
  std::string_view rest = *search_path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      const fs::path candidate = fs::path(dir) / path;
      if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::string cut(std::string bytes) {
  std::string out = text::to_valid_utf8(std::move(bytes));
  if (text::char_count(out) <= kCutChars) return out;
  std::string head(text::first_chars(out, kCutChars));
  head += "\n\u2026[cut at 20000 characters]";
  return head;
}

Ran execute_blocking(const fs::path& file, const std::vector<std::string>& args, const fs::path& folder,
                     runtime::Clock::duration limit, const std::atomic<bool>* stop) {
  const auto started = runtime::Clock::now();
  Pipe out;
  Pipe err;
  if (!open_pipe(out) || !open_pipe(err)) return CouldNotRun{os_error(errno)};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a time-out also ends what the program started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(file.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, file.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return CouldNotRun{os_error(spawned)};
  ::close(out.write);
  out.write = -1;
  ::close(err.write);
  err.write = -1;

  // A limit too large to add to the start means no limit.
  const auto deadline =
      limit >= runtime::Clock::time_point::max() - started ? runtime::Clock::time_point::max() : started + limit;
  std::array<std::string, 2> kept;
  std::array<int, 2> fds = {out.read, err.read};
  std::array<char, 65536> buffer{};
  bool timed_out = false;
  bool exited = false;
  int status = 0;
  while (fds[0] >= 0 || fds[1] >= 0) {
    // Once the program itself has ended, what it left running in its group is ended too, so the pipes
    // close and the run ends with the program.
    if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      ::kill(-pid, SIGKILL);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - runtime::Clock::now());
    if (left.count() <= 0 || (stop != nullptr && stop->load())) {
      timed_out = true;
      break;
    }
    std::array<pollfd, 2> polled{};
    for (std::size_t i = 0; i < 2; ++i) polled[i] = pollfd{fds[i], POLLIN, 0};
    const int wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, exited ? 1000 : 50));
    const int ready = ::poll(polled.data(), polled.size(), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::kill(-pid, SIGKILL);
      if (!exited) ::waitpid(pid, nullptr, 0);
      return CouldNotRun{os_error(code)};
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (fds[i] < 0 || polled[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i], buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds[i] = -1;  // closed by Pipe
        continue;
      }
      // Keep a bounded head of each output and drain the rest, so a chatty program neither blocks nor
      // fills this process's memory.
      const std::size_t room = kOutputKeep - std::min(kOutputKeep, kept[i].size());
      kept[i].append(buffer.data(), std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    }
  }
  if (timed_out) {
    ::kill(-pid, SIGKILL);
    if (!exited) ::waitpid(pid, nullptr, 0);
    return TimedOut{};
  }
  while (!exited && ::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return CouldNotRun{os_error(errno)};
  }
  Finished finished;
  if (WIFEXITED(status)) finished.exit_code = WEXITSTATUS(status);
  finished.out = std::move(kept[0]);
  finished.err = std::move(kept[1]);
  return finished;
}

asio::awaitable<Ran> execute(fs::path file, std::vector<std::string> args, fs::path folder,
                             runtime::Clock::duration limit) {
  // Raised when this wait ends for any reason, so a dropped call does not leave its program running.
  struct StopOnLeave {
    std::shared_ptr<std::atomic<bool>> flag;
    ~StopOnLeave() { flag->store(true); }
  };
  const StopOnLeave guard{std::make_shared<std::atomic<bool>>(false)};
  // Named first: g++ 12 destroys a temporary function object inside a co_await twice.
  auto job = [file = std::move(file), args = std::move(args), folder = std::move(folder), limit, flag = guard.flag] {
    return execute_blocking(file, args, folder, limit, flag.get());
  };
  co_return co_await runtime::blocking(std::move(job));
}

asio::awaitable<tools::ToolOutput> run(Program program, Json arguments, fs::path folder,
                                       runtime::Clock::duration limit) {
  auto words = fill(program, arguments);
  if (!words) co_return failed(std::move(words).error());
  auto file = resolve(program.command, search_path());
  if (!file) {
    co_return failed(
        fmt::format("There is no program '{}' on this computer any more. The person can change the tool in Quorvia's "
                    "settings, on Tools.",
                    program.command));
  }
  Ran ran = co_await execute(std::move(*file), std::move(*words), std::move(folder), limit);
  if (auto* could_not = std::get_if<CouldNotRun>(&ran)) {
    co_return failed(fmt::format("'{}' could not be run: {}", program.command, could_not->error));
  }
  if (std::holds_alternative<TimedOut>(ran)) {
    co_return failed(fmt::format("'{}' did not finish within {} seconds and was stopped.", program.command,
                                 std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
  co_return finished_output(std::move(std::get<Finished>(ran)));
}

tools::ToolOutput finished_output(Finished finished) {
  Json result = Json::object();
  result["exit_code"] = finished.exit_code ? Json(*finished.exit_code) : Json(nullptr);
  result["stdout"] = cut(std::move(finished.out));
  result["stderr"] = cut(std::move(finished.err));
  return tools::ToolOutput{tools::truncate(json::dump(result)), {}, false};
}

}  // namespace quorvia::local_programs
