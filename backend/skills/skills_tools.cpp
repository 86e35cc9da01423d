// The skill tools an agent is offered, its prompt section, and one call of a skill tool.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"
#include "backend/skills/skills.hpp"

namespace quorvia::skills {
namespace fs = std::filesystem;
namespace {

// Turns an agent's skills into up to three tool definitions and a prompt section, and carries out
// a call of one of those tools. tools_for and prompt_with both start from available_manifests, so
// with the same root and config they work from one list of skills. call_with checks that the skill
// is attached, loads it, then answers through loaded, read_file or run_script by the tool's name.
// Paths inside a skill's folder go through resolve_inside, and a script's command is split and its
// program located before anything runs. Refusals come back as failed outputs with a text the agent
// can read.
constexpr std::string_view kLoadSkill = "load_skill";
constexpr std::string_view kReadFile = "skill_read_file";
constexpr std::string_view kRunScript = kRunScriptTool;

// The last field marks the output as an error; successful outputs in this namespace pass false
// there.
tools::ToolOutput failed(std::string text) { return tools::ToolOutput{std::move(text), {}, true}; }

Json string_property(std::string_view description) {
  Json property = Json::object();
  property["type"] = "string";
  property["description"] = description;
  return property;
}

tools::ToolDef tool(std::string_view name, std::string_view description, Json properties, Json required) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  return tools::ToolDef{std::string(name), std::string(kPack), std::string(description), std::move(schema)};
}

// Builds the definitions in a fixed order: load, read, then run. With no skills it returns nothing
// at all, so no tool is offered with an empty choice of names.
std::vector<tools::ToolDef> tools_of(const std::vector<std::shared_ptr<const Manifest>>& skills) {
  std::vector<tools::ToolDef> out;
  if (skills.empty()) return out;
  std::vector<std::string> names;
  for (const auto& skill : skills) names.push_back(skill->name);
  // One property serves all the tools, so they accept the same set of names. load_skill stores it
  // under "name" and the others under "skill", and call_with picks its key to match.
  const Json skill_property = tools::enum_property(names, "The skill's name.");

  Json load = Json::object();
  load["name"] = skill_property;
  out.push_back(tool(kLoadSkill,
                     "Load one of your skills: its instructions, the files in its folder and the scripts it can run. "
                     "Do this before following a skill.",
                     std::move(load), Json::array({"name"})));

  Json read = Json::object();
  read["skill"] = skill_property;
  read["path"] = string_property("The file's path inside the skill's folder, like templates/report.md.");
  out.push_back(tool(kReadFile,
                     "Read a text file in one of your skills' folders (a template, notes, data), by its path inside "
                     "the folder as load_skill lists it.",
                     std::move(read), Json::array({"skill", "path"})));

  // A single skill with a script is enough to offer the run tool. The name list still holds the
  // skills without scripts, and call_with answers for those that the script does not exist.
  const bool any_script = std::any_of(skills.begin(), skills.end(), [](const auto& s) { return !s->scripts.empty(); });
  if (any_script) {
    Json run = Json::object();
    run["skill"] = skill_property;
    run["script"] = string_property("The script's name, as load_skill lists it.");
    Json args = Json::object();
    args["type"] = "array";
    args["items"] = Json::object({{"type", "string"}});
    args["description"] = "Arguments added after the script's own command, each one as is.";
    run["args"] = std::move(args);
    out.push_back(tool(kRunScript,
                       "Run one of the scripts a skill declares (load_skill lists them), in the skill's folder, with "
                       "the arguments it needs. It is run as a program with an argument list \u2014 never through a "
                       "shell \u2014 and stopped after 60 seconds; you get its exit code, output and errors.",
                       std::move(run), Json::array({"skill", "script"})));
  }
  return out;
}

// `rel` (must exist) inside `folder`, links resolved; the canonical path must stay inside the folder. A path
// written as absolute or with ".." is answered with how to write one instead.
std::expected<fs::path, std::string> resolve_inside(const fs::path& folder, std::string_view rel_text) {
  const std::string rel(text::trim(rel_text));
  const fs::path rel_path(rel);
  const auto not_inside = [] {
    return std::unexpected(
        std::string("Give a path inside the folder, like reports/q3.pdf: no full paths and no '..'."));
  };
  if (rel_path.is_absolute()) return not_inside();
  // Checks the path part by part, so "a/../b" is refused although it would stay inside, while a
  // file called "a..b" passes. The root checks also catch a drive or a leading slash that
  // is_absolute does not count as absolute.
  for (const fs::path& part : rel_path) {
    if (part == ".." || part.has_root_name() || part.has_root_directory()) return not_inside();
  }
  std::error_code ec;
  // The folder is resolved too, because the comparison below needs both paths free of links.
  // Otherwise a skills folder reached through a link would never match its own files.
  const fs::path base = fs::canonical(folder, ec);
  if (ec) return std::unexpected(fmt::format("The folder {} is not there now.", folder.string()));
  const fs::path joined = rel.empty() ? base : base / rel_path;
  // exists follows links, so a link whose target is gone is reported as a missing file.
  if (!fs::exists(joined, ec)) return std::unexpected(fmt::format("There is no {} in that folder.", rel));
  const fs::path real = fs::canonical(joined, ec);
  if (ec) return std::unexpected(ec.message());
  auto b = base.begin();
  auto r = real.begin();
  // Compares whole components rather than text: with base /s/report, the path /s/report-old/x
  // shares the leading characters but differs at "report-old" and is refused. An empty relative
  // path resolves to the folder itself and passes.
  for (; b != base.end(); ++b, ++r) {
    if (r == real.end() || *r != *b) return std::unexpected("That path leads outside the folder.");
  }
  return real;
}

}  // namespace

std::vector<tools::ToolDef> tools_for(const std::optional<fs::path>& root, const Json& config) {
  if (!root || root->empty()) return {};
  return tools_of(available_manifests(*root, config));
}

// Filters the full list by name, so the load and read definitions stay identical to those of
// tools_for.
std::vector<tools::ToolDef> read_only_tools_of(const Manifests& manifests) {
  auto all = tools_of(manifests);
  std::erase_if(all, [](const tools::ToolDef& def) { return def.name == kRunScript; });
  return all;
}

// Answers by name alone: the run tool is recognised even where it was not offered, and call_with
// then decides whether it may run.
bool find(std::string_view name) { return name == kLoadSkill || name == kReadFile || name == kRunScript; }

std::optional<std::string> prompt_with(const std::optional<fs::path>& root, const Json& config, bool scripts_here) {
  if (!root || root->empty()) return std::nullopt;
  return prompt_of(available_manifests(*root, config), scripts_here);
}

// Returns nullopt rather than a heading with no entries when there are no skills. The tool names
// are written out in the text, so they have to change together with the constants above.
std::optional<std::string> prompt_of(const Manifests& skills, bool scripts_here) {
  if (skills.empty()) return std::nullopt;
  const std::string_view hint = scripts_here
                                    ? "run its scripts with `skill_run_script` when it tells you to"
                                    : "its scripts run only in the agent's own chats in Quorvia Desktop, not here";
  std::string out = fmt::format(
      "You have skills: written instructions for particular jobs, each in a folder with its files. When a request "
      "matches a skill's description, call `load_skill` with its name first and follow what it says; read its "
      "files with `skill_read_file`; {}. Your skills:",
      hint);
  for (const auto& skill : skills) out += fmt::format("\n- {}: {}", skill->name, skill->description);
  return out;
}

// Returns the reason for a refusal, or nullopt when the value is acceptable. A missing or null
// value counts as no skills. Only the form is checked here, not whether a skill of that name
// exists, and the first fault found ends the check.
std::optional<std::string> check_attached(const Json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_array() || value->size() > kAttachedMax) return "'skills' is a list of at most 50 skill names.";
  std::set<std::string> seen;
  for (const Json& element : *value) {
    if (!element.is_string() || !valid_name(element.get_ref<const std::string&>())) {
      return fmt::format("'skills' holds skill names: {}.", kNameRule);
    }
    const auto& name = element.get_ref<const std::string&>();
    // insert reports false for a name already in the set, so ["a", "b", "a"] is refused at its
    // third element.
    if (!seen.insert(name).second) return fmt::format("'{}' is in 'skills' twice.", name);
  }
  return std::nullopt;
}

// Builds the text from the name, description and instructions, followed by the file and script
// sections when they have entries. The length is not limited here; call_with truncates the result.
std::string loaded(const Skill& skill, bool scripts_here) {
  std::string out = fmt::format("# Skill: {}\n\n{}\n\n{}", skill.name, skill.description, skill.instructions);
  std::vector<std::string> lines;
  for (const FileInfo& file : skill.files) {
    // SKILL.md is not counted as a listed file, so a skill with nothing else in its folder gets no
    // files section.
    if (file.path == "SKILL.md") continue;
    if (file.local_only == "secret") {
      lines.push_back(fmt::format("- {} (private: used by its scripts, not readable)", file.path));
    } else {
      // Files with another local_only value are listed with their size as well, although read_file
      // will refuse them as too large.
      lines.push_back(fmt::format("- {} ({} bytes)", file.path, file.size));
    }
  }
  const auto join = [](const std::vector<std::string>& parts) {
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) joined += (i > 0 ? "\n" : "") + parts[i];
    return joined;
  };
  if (!lines.empty()) out += "\n\n## Files in its folder\n" + join(lines);
  if (!skill.scripts.empty()) {
    std::vector<std::string> scripts;
    for (const Script& script : skill.scripts) {
      std::string line = fmt::format("- {} \u2014 `{}`", script.name, script.command);
      if (!script.description.empty()) line += ": " + script.description;
      scripts.push_back(std::move(line));
    }
    const std::string_view hint = scripts_here ? "run with skill_run_script"
                                               : "they run only in the agent's own chats in Quorvia Desktop, not here";
    out += fmt::format("\n\n## Scripts ({})\n{}", hint, join(scripts));
  }
  return out;
}

// Looks the path up in the skill's own file list before touching the disk, so a file that is in
// the folder but not in the list is answered as missing. The checks on local_only also come before
// the file is opened.
tools::ToolOutput read_file(const Skill& skill, std::string_view path_text) {
  std::string path(text::trim(path_text));
  while (path.starts_with("./")) path.erase(0, 2);
  // The list is matched exactly, so the spelling is evened out first: "./templates\a.md" becomes
  // "templates/a.md".
  std::replace(path.begin(), path.end(), '\\', '/');
  const auto entry =
      std::find_if(skill.files.begin(), skill.files.end(), [&](const FileInfo& file) { return file.path == path; });
  if (entry == skill.files.end()) {
    return failed(
        fmt::format("There is no file '{}' in the skill '{}'. load_skill lists its files.", path, skill.name));
  }
  // Must come before the general local_only test, which is also true for a secret file and would
  // call it too large.
  if (entry->local_only == "secret") {
    return failed(fmt::format("'{}' holds secrets for the skill's scripts: it is not read.", path));
  }
  if (entry->local_only) return failed(fmt::format("'{}' is too large to read.", path));
  // The list entry is only text. This step checks what is on disk now, including where a link
  // leads.
  auto file = resolve_inside(skill.path, path);
  if (!file) return failed(file.error());
  std::ifstream in(*file, std::ios::binary);
  std::string bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // A failed open sets the fail bit without the end-of-file bit, so it lands here, while an empty
  // file that opened goes on and gives empty text.
  if (!in && !in.eof()) {
    return failed(
        fmt::format("'{}' could not be read: {}", path, std::error_code(errno, std::generic_category()).message()));
  }
  // A zero byte is taken as the sign of binary data. Other bytes that are not valid UTF-8 do not
  // refuse the file; they are converted in the next step.
  if (bytes.find('\0') != std::string::npos) return failed(fmt::format("'{}' is not a text file.", path));
  return tools::ToolOutput{tools::truncate(text::to_valid_utf8(std::move(bytes))), {}, false};
}

// A slash or backslash decides where to look: "./run.sh" is a file in the skill's folder, while
// "run.sh" is looked up as a program through the search path and not in the folder.
std::expected<fs::path, std::string> program(const Skill& skill, std::string_view word,
                                             const std::optional<std::string>& search_path) {
  if (word.find('/') != std::string_view::npos || word.find('\\') != std::string_view::npos) {
    auto file = resolve_inside(skill.path, word);
    std::error_code ec;
    // Every failure of resolve_inside, and a directory too, gets the same answer. The error_code
    // overload keeps a file system error from throwing.
    if (!file || !fs::is_regular_file(*file, ec)) {
      return std::unexpected(fmt::format("There is no '{}' in the skill's folder.", word));
    }
    return *file;
  }
  if (auto found = resolve_program(word, search_path)) return *found;
  return std::unexpected(fmt::format(
      "There is no program '{}' on this computer: install it, or change the script's command in the skill.", word));
}

// Checks run from cheap to costly: root, attachment, loading, then the tool's own arguments. The
// parameters are taken by value, so they live in the coroutine while it is suspended.
asio::awaitable<tools::ToolOutput> call_with(std::optional<fs::path> root, std::string tool_name, Json arguments,
                                             Json config, bool scripts_here, Manifests known) {
  if (!root || root->empty()) co_return failed("Skills are not available here.");
  const std::string_view name_key = tool_name == kLoadSkill ? "name" : "skill";
  const std::string name(text::trim(json::string_at(arguments, name_key).value_or("")));
  const std::vector<std::string> names = attached(config);
  // Done before the skill is read, so a name that is not attached gets this answer whether or not
  // such a skill is on disk. A missing name becomes an empty string and is looked up the same way.
  if (std::find(names.begin(), names.end(), name) == names.end()) {
    co_return failed(fmt::format(
        "'{}' is not one of your skills. The person adds skills to an agent in its settings, on Skills.", name));
  }
  // The result has two layers: an empty outer value means the skill is not there, and an error
  // inside means it was found but could not be used.
  auto found = read(*root, name, known);
  if (!found) {
    co_return failed(fmt::format(
        "The skill '{}' is not on this computer (yet): it may still be on its way from Quorvia Cloud.", name));
  }
  if (!*found) co_return failed(found->error());
  // Moved into a local that lasts until the coroutine ends, since the script iterator below points
  // into it.
  const Skill skill = std::move(**found);

  if (tool_name == kLoadSkill) co_return tools::ToolOutput{tools::truncate(loaded(skill, scripts_here)), {}, false};
  if (tool_name == kReadFile) {
    const std::string path = json::string_at(arguments, "path").value_or("");
    if (auto refused = text::nul_in_path(path)) co_return failed(std::move(*refused));
    co_return read_file(skill, path);
  }

  // Scripts run only where the caller says they may; the tool is not offered elsewhere.
  if (!scripts_here) {
    co_return failed("Skill scripts run only in the agent's own chats in Quorvia Desktop, not here.");
  }
  const std::string script_name = json::string_at(arguments, "script").value_or("");
  // The script name must match exactly; unlike the skill's name it is not trimmed.
  const auto script =
      std::find_if(skill.scripts.begin(), skill.scripts.end(), [&](const Script& s) { return s.name == script_name; });
  if (script == skill.scripts.end()) {
    co_return failed(
        fmt::format("The skill '{}' has no script '{}'. load_skill lists its scripts.", skill.name, script_name));
  }
  std::vector<std::string> extra;
  const Json* args = json::find(arguments, "args");
  if (args != nullptr && !args->is_null()) {
    if (!args->is_array() || args->size() > kArgsMax) co_return failed("'args' is a list of at most 30 arguments.");
    // A value that is not a string is passed as its JSON text, so the number 5 arrives as the
    // argument 5.
    for (const Json& arg : *args) extra.push_back(arg.is_string() ? arg.get<std::string>() : json::dump(arg));
  }
  for (std::size_t i = 0; i < extra.size(); ++i) {
    // Programs receive arguments as zero-terminated strings, so a zero byte inside one would cut
    // it short. The position passed on counts from 1.
    if (auto refused = text::nul_in_argument(extra[i], i + 1)) co_return failed(std::move(*refused));
  }
  co_return co_await run_script(skill, *script, std::move(extra), kScriptLimit);
}

// Takes copies of the skill and script, so the caller's objects need not outlive the suspended
// run.
asio::awaitable<tools::ToolOutput> run_script(Skill skill, Script script_value, std::vector<std::string> extra,
                                              runtime::Clock::duration script_limit) {
  const Script* script = &script_value;
  auto words = split_command(script->command);
  if (!words || words->empty()) {
    co_return failed(fmt::format("Script '{}': a quote in its command is not closed.", script->name));
  }
  const char* path_env = std::getenv("PATH");
  auto file = program(skill, words->front(), path_env != nullptr ? std::optional<std::string>(path_env) : std::nullopt);
  if (!file) co_return failed(file.error());
  // The extra arguments are added after the split, so their spaces and quotes stay as they are.
  // The command "python3 tool.py --fast" with the extra "my file.txt" runs python3 with three
  // arguments: tool.py, --fast and my file.txt.
  std::vector<std::string> argv(words->begin() + 1, words->end());
  argv.insert(argv.end(), extra.begin(), extra.end());

  const fs::path folder = skill.path;
  const fs::path program_file = *file;
  // Dropping this call (an aborted turn) kills the script's group at once.
  Ran ran = co_await process::run(program_file, argv, folder, script_limit);
  if (auto* could_not = std::get_if<CouldNotRun>(&ran)) {
    co_return failed(fmt::format("'{}' could not be run: {}", script->command, could_not->error));
  }
  if (std::holds_alternative<TimedOut>(ran)) {
    co_return failed(fmt::format("'{}' did not finish within 60 seconds and was stopped.", script->name));
  }
  // The two other outcomes have returned by now, so get finds a Finished here. A script that ended
  // with a non-zero exit code takes this path too.
  co_return local_programs::finished_output(std::move(std::get<Finished>(ran)));
}

}  // namespace quorvia::skills
