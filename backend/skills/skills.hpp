#pragma once
// The person's skills library: SKILL.md folders of know-how, the skills an agent has attached, and the
// three skill tools (load_skill, skill_read_file, skill_run_script) with the agent's prompt section.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "backend/common/async.hpp"
#include "backend/common/files.hpp"
#include "backend/common/json_fwd.hpp"
#include "backend/common/process.hpp"
#include "backend/core/usage.hpp"
#include "backend/programs/local_programs.hpp"
#include "backend/tools/tools.hpp"

namespace quorvia::skills {

// ---- The record and its SKILL.md text ----

struct Script {
  std::string name;
  std::string command;
  std::string description;
  bool operator==(const Script&) const = default;
};

struct Manifest {
  std::string name;
  std::string description;
  std::vector<Script> scripts;
  std::string instructions;
  bool operator==(const Manifest&) const = default;
};

// One file of a skill folder; `local_only` is "secret", "too_large" or "too_many" for a file that is
// neither read by the tools nor synced.
struct FileInfo {
  std::string path;  // relative to the skill folder, "/"-separated
  std::uint64_t size = 0;
  std::optional<std::string> local_only;
};

struct Skill {
  std::string name;
  std::string description;
  std::vector<Script> scripts;
  std::string instructions;
  std::vector<FileInfo> files;
  std::filesystem::path path;  // the skill's folder
  [[nodiscard]] Json to_json() const;
};

inline constexpr std::string_view kNameRule =
    "a skill's name starts with a lowercase letter and holds only lowercase letters, digits, '-' or '_' (40 at "
    "most)";

// A skill's name: a lowercase ASCII letter, then up to 39 lowercase letters, digits, "-" or "_".
[[nodiscard]] bool valid_name(std::string_view name);
// A script's name: the same without "-".
[[nodiscard]] bool valid_script_name(std::string_view name);

// Reads a SKILL.md text; `fallback_name` names the skill when its front matter does not. Invalid UTF-8
// reads as U+FFFD (each maximal ill-formed subpart), so `render` of the result reads back to the same.
[[nodiscard]] std::expected<Manifest, std::string> parse(std::string_view text, std::string_view fallback_name);
// One front-matter value: a JSON string, a single-quoted text ('' for a quote), or the text as it is.
[[nodiscard]] std::expected<std::string, std::string> unquote(std::string_view value);
// A "|" or ">" block value below the key on `lines[index]`: its text and the index of the first line after it.
[[nodiscard]] std::pair<std::string, std::size_t> block(const std::vector<std::string_view>& lines, std::size_t count,
                                                        std::size_t index, std::size_t indent,
                                                        std::string_view indicator);
// The name, description and instructions rules; the first broken one's sentence.
[[nodiscard]] std::optional<std::string> check(std::string_view name, std::string_view description,
                                               std::string_view instructions);
// The scripts of a JSON value (null, or an array of objects with "name", "command", "description").
[[nodiscard]] std::expected<std::vector<Script>, std::string> check_scripts(const Json& value);
// The SKILL.md text of a manifest; `parse` reads it back to the same manifest.
[[nodiscard]] std::string render(const Manifest& manifest);
// The words of a command line: white space separates, quotes group, nothing escapes or expands. Nothing
// when a quote is left open.
[[nodiscard]] std::optional<std::vector<std::string>> split_command(std::string_view command);

// ---- The library folder ----

inline constexpr std::size_t kLibraryMax = 100;
inline constexpr std::size_t kWalkMax = 5000;
inline constexpr std::size_t kFilesMax = 200;
inline constexpr std::uint64_t kFileSizeMax = 5242880;
inline constexpr std::uint64_t kImportSizeMax = 104857600;
// The largest SKILL.md read: what `render` writes of a manifest that passes the checks stays under 700 KB
// (100,000 characters of instructions at 4 bytes, the description and 20 scripts with every character
// escaped), and the rest leaves room for comments written by hand.
inline constexpr std::uint64_t kManifestSizeMax = 1048576;
// How the temporary files of a save or a download into a skill folder are named (`files::kTempPrefix`);
// they are never part of the skill.
inline constexpr std::string_view kPartPrefix = files::kTempPrefix;

using Read = std::expected<Skill, std::string>;

// Every skill folder of the library, sorted by name, each with its skill or its SKILL.md's fault (one that
// is not a regular file, is larger than `kManifestSizeMax`, cannot be read or does not parse). A missing
// library is empty. Blocking.
[[nodiscard]] std::vector<std::pair<std::string, Read>> list(const std::filesystem::path& root);
// One skill folder; nothing when `name` is not a skill name or its folder has no SKILL.md file.
[[nodiscard]] std::optional<Read> read(const std::filesystem::path& root, std::string_view name);
// The skills of the agent's "skills" setting that read without fault, in its order.
[[nodiscard]] std::vector<Skill> available(const std::filesystem::path& root, const Json& config);
// What the offer of the skill tools needs of `available`: the manifests alone, in the same order. A SKILL.md
// is parsed again only when its file changed (another file, size, change or modification time) or this
// program changed the library since (`library_changed`); otherwise its manifest from an earlier read is
// answered. Any thread may call.
[[nodiscard]] std::vector<std::shared_ptr<const Manifest>> available_manifests(const std::filesystem::path& root,
                                                                               const Json& config);
// Marks that this program changed skill folders (written, removed, imported or pulled from the cloud), so
// that no manifest read before is answered again. Called by the writers of this module and the sync.
void library_changed();
// The files of a skill folder by path, with their skip marks; links and heavy tool folders are left out.
// The folder is walked again only when one of the folders walked or files listed changed (as `stat` sees
// them) or this program changed the library since; otherwise the list from an earlier walk is answered.
// Any thread may call.
[[nodiscard]] std::vector<FileInfo> files_of(const std::filesystem::path& folder);
// Deletes the temporary files that saves and downloads cut short by a kill left in a skill folder or
// below it: only those the record of temporaries knows as this program's (see temp_record.hpp), never a
// file of the person's of the same look, nor one a save is still writing. Never fails.
void remove_leftovers(const std::filesystem::path& folder);
// The same for the whole library, the folders of imports cut short included; run at start.
void remove_library_leftovers(const std::filesystem::path& root);
// A file name that looks like it holds secrets (keys, .env files, tokens).
[[nodiscard]] bool is_secret(std::string_view path);
// Replaces the skill's SKILL.md with `manifest` in one step (see `files::replace`): a kill or a full disk
// leaves the old text or the whole new one.
[[nodiscard]] std::expected<Skill, std::string> write_manifest(const std::filesystem::path& root,
                                                               const Manifest& manifest);
[[nodiscard]] std::expected<Skill, std::string> create(const std::filesystem::path& root, const Manifest& manifest);
// Saves over a skill's SKILL.md; a SKILL.md that does not read answers its fault and is left as it is.
[[nodiscard]] std::expected<Skill, std::string> update(const std::filesystem::path& root, std::string_view name,
                                                       std::string_view description, std::string_view instructions,
                                                       std::vector<Script> scripts);
// True when the folder was removed, false when there was no such skill.
[[nodiscard]] std::expected<bool, std::string> remove(const std::filesystem::path& root, std::string_view name);
// Copies the skill folder `source` (absolute) into the library.
[[nodiscard]] std::expected<Skill, std::string> import(const std::filesystem::path& root,
                                                       const std::filesystem::path& source);
// "The skills folder could not be written: {error}".
[[nodiscard]] std::string io(std::string_view error);

// The skill names attached to an agent: the strings of its configuration's "skills" array that are valid
// skill names, in array order. Other elements, and a missing or non-array member, give nothing.
[[nodiscard]] std::vector<std::string> attached(const Json& config);

// The usage grants of the attached skills (for `usage::Usage::add_grants`): "skill:{name}" for each,
// labelled "Skill", in order.
[[nodiscard]] std::vector<usage::ToolKey> usage_grants(const Json& config);

// ---- The skill tools ----

inline constexpr std::string_view kPack = "skill";
inline constexpr std::chrono::seconds kScriptLimit{60};
// The tool that runs a skill's script.
inline constexpr std::string_view kRunScriptTool = "skill_run_script";
inline constexpr std::size_t kArgsMax = 30;
inline constexpr std::size_t kAttachedMax = 50;

// The skill tools offered to an agent: none without a library or an available skill; skill_run_script
// only when some available skill declares a script.
[[nodiscard]] std::vector<tools::ToolDef> tools_for(const std::optional<std::filesystem::path>& root,
                                                    const Json& config);
// From manifests already read (`available_manifests`), for a caller that needs both the tools and the
// prompt section: the tools of `tools_for` without skill_run_script (for callers that never run scripts),
// and the section of `prompt_with`.
using Manifests = std::vector<std::shared_ptr<const Manifest>>;
[[nodiscard]] std::vector<tools::ToolDef> read_only_tools_of(const Manifests& manifests);
[[nodiscard]] std::optional<std::string> prompt_of(const Manifests& manifests, bool scripts_here);
// `read` for a caller that has just read `known` (`available_manifests`): a skill whose manifest is among
// them is read from it, without looking at its SKILL.md again.
[[nodiscard]] std::optional<Read> read(const std::filesystem::path& root, std::string_view name,
                                       const Manifests& known);
// True for load_skill, skill_read_file and skill_run_script.
[[nodiscard]] bool find(std::string_view tool);
// The system prompt's skills section, or nothing when the agent has no available skill.
[[nodiscard]] std::optional<std::string> prompt_with(const std::optional<std::filesystem::path>& root,
                                                     const Json& config, bool scripts_here);
// The check of the "skills" member of agent settings being saved (nullptr: missing).
[[nodiscard]] std::optional<std::string> check_attached(const Json* value);

// The load_skill answer.
[[nodiscard]] std::string loaded(const Skill& skill, bool scripts_here);
// The skill_read_file answer.
[[nodiscard]] tools::ToolOutput read_file(const Skill& skill, std::string_view path);
// The program file a script's first word runs: a file of the skill's folder when the word holds a slash,
// else a program found on `search_path` (PATH's value).
[[nodiscard]] std::expected<std::filesystem::path, std::string> program(const Skill& skill, std::string_view word,
                                                                        const std::optional<std::string>& search_path);

// Runs one skill tool call for an agent whose configuration is `config`. Scripts run only when
// `scripts_here` (the tool runner's calls); the MCP servers offer `read_only_tools_of` and pass false, with
// the manifests they have just read for the offer as `known` (see `read`).
asio::awaitable<tools::ToolOutput> call_with(std::optional<std::filesystem::path> root, std::string tool,
                                             Json arguments, Json config, bool scripts_here, Manifests known = {});
// The skill_run_script answer: runs `script` of `skill` in its folder, its command's words then `extra`,
// stopped after `limit` (call_with's is 60 s).
asio::awaitable<tools::ToolOutput> run_script(Skill skill, Script script, std::vector<std::string> extra,
                                              runtime::Clock::duration limit);

// ---- Running a program ----

// Scripts run through `process`, as local programs do.
using Finished = process::Finished;
using TimedOut = process::TimedOut;
using CouldNotRun = process::CouldNotRun;
using Ran = process::Ran;

inline constexpr std::size_t kOutputKeep = process::kKeepBytes;
inline constexpr std::size_t kCutChars = local_programs::kCutChars;

// Program output as text: repaired UTF-8, cut at 20,000 characters with a note.
[[nodiscard]] std::string cut(std::string bytes);
// A bare program name looked up along `search_path`, or an absolute path of an existing file.
[[nodiscard]] std::optional<std::filesystem::path> resolve_program(std::string_view command,
                                                                   const std::optional<std::string>& search_path);

}  // namespace quorvia::skills
