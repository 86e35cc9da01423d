/*
 * Reads the programs a person has set up as tools, offers them as tool definitions and runs one on
 * request. parse_one builds a Program whose arguments are each a Fixed text or a Blank; tools_for
 * describes the blanks as a JSON schema, and find gets the Program back from a tool name. run
 * passes through fill, resolve and process::run, and the outcome becomes a ToolOutput holding
 * JSON. No parsed program is kept between calls: the configuration is read anew each time, and
 * PATH again for each check and run.
 */
#include "backend/programs/local_programs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>

#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"

namespace quorvia::local_programs {
namespace fs = std::filesystem;
namespace {

// Shared by tools_for, which puts it before the name, and find, which looks names up with it: a
// program "resize" is offered as "local_resize".
constexpr std::string_view kToolPrefix = "local_";

// A lowercase letter, then up to 39 lowercase letters, digits or '_'.
bool valid_name(std::string_view name) {
  // The first character is tested here because the all_of below also accepts digits and '_': "a1"
  // passes, "1a" does not.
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

// The last `true` sets these answers apart from outcome_output, which passes `false` even when a
// program exits with a non-zero code.
tools::ToolOutput failed(std::string text) { return tools::ToolOutput{std::move(text), {}, true}; }

}  // namespace

std::expected<Arg, std::string> parse_arg(const Json& entry, std::size_t n) {
  if (!entry.is_object()) return std::unexpected(fmt::format("Argument {} could not be read.", n));
  // The mere presence of "param" makes the entry a blank: a "value" beside it is ignored, and an
  // empty "param" is refused for its name, not read as fixed text.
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
  // Not trimmed, unlike the fields read through trimmed_at, so spaces around the value reach the
  // program as part of the argument.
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
  // From here on messages call the tool by its name instead of its position.
  const std::string& name = program.name;
  program.description = trimmed_at(entry, "description");
  if (program.description.empty() || text::char_count(program.description) > kMaxText) {
    return std::unexpected(fmt::format("'{}': describe what it does, in 1 to 1000 characters.", name));
  }
  program.command = trimmed_at(entry, "command");
  if (program.command.empty() || text::char_count(program.command) > kMaxText) {
    return std::unexpected(fmt::format("'{}': choose the program to run.", name));
  }
  // Lets a missing "args" pass through the same checks as an empty list; a null that is present is
  // not an array and is refused.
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
    // `blank` points into `arg`, so its name has to be copied before the move on the next line.
    if (const auto* blank = std::get_if<Blank>(&*arg)) blanks.push_back(blank->name);
    program.args.push_back(std::move(*arg));
  }
  // Sorting brings equal names side by side for adjacent_find: out, in, out becomes in, out, out.
  // Only this copy is sorted, as program.args must keep the order of the command line. Blanks with
  // equal names would share one property in blanks_schema.
  std::sort(blanks.begin(), blanks.end());
  if (std::adjacent_find(blanks.begin(), blanks.end()) != blanks.end()) {
    return std::unexpected(fmt::format("'{}': two blanks have the same name.", name));
  }
  return program;
}

std::expected<void, std::string> check(const Json* setting) {
  // Read once for the whole list; the lambda holds a reference to it and must not outlive this
  // call.
  const auto path = search_path();
  return check_list<Program>(
      setting, "local_programs", &parse_one, [&path](const Program& program) -> std::expected<void, std::string> {
        if (resolve(program.command, path)) return {};
        // A trimmed command with white space inside is two or more words, typed as
        // in a terminal.
        const char* hint = text::has_white_space(program.command)
                               ? " Put only the program in Program (like 'open'), and each "
                                 "argument in a row of its own."
                               : "";
        return std::unexpected(
            fmt::format("'{}': there is no program '{}' on this computer.{}", program.name, program.command, hint));
      });
}

// Only parse_one judges the entries, without resolve, so a program removed from the computer since
// then is still listed; run reports it.
std::vector<Program> programs_of(const Json& config) {
  return parsed_list<Program>(config, "local_programs", &parse_one);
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
  return named(programs_of(config), tool, kToolPrefix);
}

// Lists every blank as required, matching fill, which refuses a missing one. Fixed arguments do
// not appear: with Fixed "-w" and Blank "width", the schema has "width" alone.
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

// Gives one word for each argument, in order and never split: Fixed "-w" and Blank "width" with
// {"width": 80} give "-w" and "80". Text goes in as is, other JSON values as their dump.
std::expected<std::vector<std::string>, std::string> fill(const Program& program, const Json& arguments) {
  static const Json kNone = Json::object();
  // Arguments that are not an object count as none given, so a program without blanks still runs
  // and one with blanks is told which to fill in.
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
  // Fixed words are checked too. Program arguments are NUL-terminated strings, so a NUL inside one
  // would end it early.
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (auto refused = text::nul_in_argument(words[i], i + 1)) return std::unexpected(std::move(*refused));
  }
  return words;
}

// An absolute path is taken when it is a regular file; a bare name is tried in each PATH folder,
// and the first match wins. A relative path such as "bin/tool" gives nothing.
std::optional<fs::path> resolve(std::string_view command, const std::optional<std::string>& search_path) {
  // With an error code is_regular_file returns false instead of throwing, so a folder that cannot
  // be read does not end the search.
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
    // An empty PATH entry is skipped, so "/usr/bin::/bin" tries two folders and not the current
    // one.
    if (!dir.empty()) {
      const fs::path candidate = fs::path(dir) / path;
      if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    // Tested after the lookup, so the last folder, which has no colon behind it, is still tried.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::string cut(std::string bytes) {
  // The bytes are made valid UTF-8 before counting, since the limit is in characters. The marker
  // comes on top of kCutChars and spells its number out, so it must follow that constant.
  std::string out = text::to_valid_utf8(std::move(bytes));
  if (text::char_count(out) <= kCutChars) return out;
  std::string head(text::first_chars(out, kCutChars));
  head += "\n\u2026[cut at 20000 characters]";
  return head;
}

// The parameters are taken by value because the coroutine can be suspended after the caller's own
// objects are gone.
asio::awaitable<tools::ToolOutput> run(Program program, Json arguments, fs::path folder,
                                       runtime::Clock::duration limit) {
  auto words = fill(program, arguments);
  if (!words) co_return failed(std::move(words).error());
  // Looked up again at each run, since the program or PATH may have changed after the setting was
  // checked.
  auto file = resolve(program.command, search_path());
  if (!file) {
    co_return failed(
        fmt::format("There is no program '{}' on this computer any more. The person can change the tool in Quorvia's "
                    "settings, on Tools.",
                    program.command));
  }
  // Dropping this call (an aborted turn) kills the program's group at once.
  Ran ran = co_await process::run(std::move(*file), std::move(*words), std::move(folder), limit);
  if (auto* could_not = std::get_if<CouldNotRun>(&ran)) {
    co_return failed(fmt::format("'{}' could not be run: {}", program.command, could_not->error));
  }
  // The cast drops fractions: a limit of 1500 ms is reported as 1 second.
  if (std::holds_alternative<TimedOut>(ran)) {
    co_return failed(fmt::format("'{}' did not finish within {} seconds and was stopped.", program.command,
                                 std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
  // std::get throws unless Finished is what is left, so a further alternative in Ran needs its own
  // branch above.
  co_return finished_output(std::move(std::get<Finished>(ran)));
}

tools::ToolOutput finished_output(Finished finished) {
  // Without an exit code the result says null, which keeps it apart from a real 0.
  return outcome_output(finished.exit_code ? Json(*finished.exit_code) : Json(nullptr), std::move(finished.out),
                        std::move(finished.err));
}

tools::ToolOutput outcome_output(Json exit_code, std::string out, std::string err,
                                 std::optional<std::string_view> note) {
  Json result = Json::object();
  result["exit_code"] = std::move(exit_code);
  // Each stream is cut on its own, so a long stdout does not use up the room of stderr; the dumped
  // whole then goes through tools::truncate.
  result["stdout"] = cut(std::move(out));
  result["stderr"] = cut(std::move(err));
  if (note) result["note"] = *note;
  return tools::ToolOutput{tools::truncate(json::dump(result)), {}, false};
}

}  // namespace quorvia::local_programs
