#pragma once
// The Docker tool family: the catalog of seventeen tools, which of them an agent is offered (its
// "docker_access" and "docker_changes" settings), the family's entry point `call`, and the tools' work.
//
// The catalog is read once from the compiled-in data file and shared read-only afterwards. `call` and
// `run` are coroutines that run inside the calling turn; several may run at once on one `Docker`, each
// Engine request on its own connection. Every argument check ends a call before any Engine request.
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/common/async.hpp"
#include "backend/common/json_fwd.hpp"
#include "backend/docker/docker.hpp"
#include "backend/docker/docker_logs.hpp"
#include "backend/tools/tools.hpp"

namespace quorvia::docker_tools {

using docker::DockerError;
using docker::Result;

// The Docker facility the backend state holds for the life of the process: the Engine client and the
// live log follows (idle limit 60 s).
struct Docker {
  explicit Docker(docker::Engine e, runtime::Clock::duration idle = docker_logs::kIdleLimit)
      : engine(std::move(e)), follows(std::make_shared<docker_logs::Follows>(idle)) {}
  docker::Engine engine;
  std::shared_ptr<docker_logs::Follows> follows;
};

// --- Catalog and selection ---

[[nodiscard]] const std::vector<tools::ToolDef>& catalog();
[[nodiscard]] const tools::ToolDef* find(std::string_view name);
// The eight tools that change the person's Docker.
[[nodiscard]] bool is_change(std::string_view name);
// "docker_access" is the JSON value true.
[[nodiscard]] bool access_of(const Json& config);
// "docker_access" and "docker_changes" are both the JSON value true.
[[nodiscard]] bool changes_of(const Json& config);
// In catalog order: none without access, the nine reading tools without changes, else all seventeen.
[[nodiscard]] std::vector<const tools::ToolDef*> tools_for(const Json& config);
// The agent save check: "'docker_access' must be true or false." (then the same for "docker_changes")
// when a key holds anything but true, false or null; nothing when both pass.
[[nodiscard]] std::optional<std::string> check_fields(const Json& config);

// One tool call for an agent with the settings `config`: looks the tool up, prepares the arguments,
// refuses without access (and change tools without changes, before any request), then runs it. Never
// fails as a whole: every error is a text for the model with `is_error` set, cut to the result limit.
[[nodiscard]] asio::awaitable<tools::ToolOutput> call(const Docker& docker, Json config, std::string name, Json args);

// Runs one tool by name on prepared arguments.
[[nodiscard]] asio::awaitable<Result<std::string>> run(const Docker& docker, std::string name, Json args);

// --- Argument readers and answer helpers ---

[[nodiscard]] DockerError bad(std::string message);
[[nodiscard]] Result<std::string> checked_container(std::string_view text);
[[nodiscard]] Result<std::string> container(const Json& args);
[[nodiscard]] Result<std::string> image(const Json& args);
[[nodiscard]] Result<std::string> checked_path(std::string_view text);
[[nodiscard]] Result<std::string> path(const Json& args);
[[nodiscard]] Result<std::int64_t> int_in(const Json& args, std::string_view key, std::int64_t low, std::int64_t high);
// "1" when the argument is the JSON value true, else "0".
[[nodiscard]] std::string flag(const Json& args, std::string_view key);
// Without every leading "sha256:", cut to 12 characters.
[[nodiscard]] std::string short_id(std::string_view id);
// Seconds since 1970 as "YYYY-MM-DDTHH:MM:SS+00:00"; null for anything but an integer in years 1-9999.
[[nodiscard]] Json when(const Json& value);
// A path stat's `mode` when it is a non-negative integer, else 0.
[[nodiscard]] std::uint64_t mode(const Json& stat);
// A container summary's ports as "0.0.0.0:8080->80/tcp, 443/tcp"; empty when `ports` is not an array.
[[nodiscard]] std::string ports_text(const Json& ports);

// --- Reading tools ---

// At most the first 200 containers as summaries {id, name, image, state, status, ports, created}.
[[nodiscard]] asio::awaitable<Result<std::vector<Json>>> containers(const docker::Engine& engine, bool all);
// The newest lines of a container's log, oldest first, that fit in one tool result; when older lines had to
// go, a first line says how many.
[[nodiscard]] asio::awaitable<Result<std::string>> logs(const docker::Engine& engine, Json args);

// The room a log answer's lines may take: the tool result limit less what its first line may need.
inline constexpr std::size_t kLogBudget = tools::kResultLimit - 64;

// The newest lines of a log, kept as they arrive: once they pass `budget` characters (a line break
// counted after each), the oldest go, and are counted. The newest line always stays, so it never holds
// more than the budget and one line.
class NewestLines {
 public:
  explicit NewestLines(std::size_t budget = kLogBudget) : budget_(budget) {}
  void add(std::string text);
  [[nodiscard]] const std::deque<std::string>& lines() const { return lines_; }
  [[nodiscard]] std::uint64_t left_out() const { return left_out_; }

 private:
  std::size_t budget_;
  std::deque<std::string> lines_;
  std::size_t chars_ = 0;
  std::uint64_t left_out_ = 0;
};

// Reads a whole log answer (framed unless `terminal`) piece by piece into the newest lines that fit: its
// memory stays bounded however long the log. No time-out of its own.
[[nodiscard]] asio::awaitable<Result<NewestLines>> newest_lines(docker::Body body, bool terminal,
                                                                std::size_t budget = kLogBudget);

// --- Container files ---

inline constexpr std::size_t kListedEntries = 500;
inline constexpr std::size_t kFolderStreamLimit = 16 * 1024 * 1024;
inline constexpr std::size_t kFileLimit = 1024 * 1024;    // a file read or written
inline constexpr std::size_t kFileStreamLimit = 1114112;  // the tar stream of a file read
inline constexpr int kLinkHops = 8;

// An archive answer: its unread tar stream and the path stat Docker sent (null when none was usable).
struct Archive {
  docker::Response response;
  Json stat;
};
// GET /containers/{container}/archive?path=… with the Engine's time-out; `container` and `path` are checked.
[[nodiscard]] asio::awaitable<Result<Archive>> archive(const docker::Engine& engine, std::string container,
                                                       std::string path);

// The archive answer of `path`, symbolic links followed (at most 8), and the path it ended at.
struct Resolved {
  Archive archive;
  std::string path;
};
[[nodiscard]] asio::awaitable<Result<Resolved>> resolve(const docker::Engine& engine, std::string container,
                                                        std::string path);

// {path, link when `path` led there through symbolic links, entries, note when cut} of a folder in a
// container; "{path} is not a folder: …" for anything else. The note also marks a folder whose stream
// filled the 16 MiB read limit, as children beyond it are missing.
[[nodiscard]] asio::awaitable<Result<Json>> folder(const docker::Engine& engine, std::string container,
                                                   std::string path);
[[nodiscard]] asio::awaitable<Result<std::string>> list_files(const docker::Engine& engine, Json args);
// A text file of at most 1 MiB, symbolic links followed (at most 8).
[[nodiscard]] asio::awaitable<Result<std::string>> read_file(const docker::Engine& engine, Json args);
// Packs `content` as one file and unpacks it into the path's folder. A file that is there already keeps its
// mode, owner and group; a symbolic link is written through to its target (at most 8 links followed); a
// new file gets mode 0644 and owner root.
[[nodiscard]] asio::awaitable<Result<std::string>> write_file(const docker::Engine& engine, Json args);
// Where a link at `current` leads: `target` when absolute, else beside `current`. No "." or ".." resolved.
[[nodiscard]] std::string link_target(std::string_view current, std::string_view target);

// --- Changing tools ---

[[nodiscard]] asio::awaitable<Result<std::string>> pull(const docker::Engine& engine, Json args);

// Reads a pull's progress stream, one JSON object a line, chunk by chunk: keeps the last "status" text and
// stops at the first "error" text. Lines that are not JSON objects are skipped. Each byte is looked at
// once, and an unfinished line holds at most `kLineKeep` bytes: Docker's progress lines are a few hundred
// bytes, so a longer line is no progress line and is skipped whole when its line feed comes. A stream that
// never sends a line feed therefore costs linear time and fixed memory. Belongs to one reader.
class PullProgress {
 public:
  static constexpr std::size_t kLineKeep = 64 * 1024;
  // Reads the lines this chunk completes; false once a line has carried an error.
  [[nodiscard]] bool push(std::string_view chunk);
  // Reads what is left after the last line feed as a line (an error there must not read as a finished
  // pull); false when it, or an earlier line, carried an error.
  [[nodiscard]] bool finish();
  [[nodiscard]] const std::string& last_status() const { return last_status_; }
  // The first error text, trimmed; nothing while none came.
  [[nodiscard]] const std::optional<std::string>& error() const { return error_; }
  // Bytes of the unfinished line held now.
  [[nodiscard]] std::size_t held() const { return line_.size(); }

 private:
  bool take_line();

  std::string line_;
  bool overlong_ = false;  // the current line outgrew the keep and is being skipped
  std::string last_status_;
  std::optional<std::string> error_;
};
[[nodiscard]] asio::awaitable<Result<std::string>> run_container(const docker::Engine& engine, Json args);
[[nodiscard]] asio::awaitable<Result<std::string>> lifecycle(const docker::Engine& engine, std::string name, Json args);

[[nodiscard]] Result<std::optional<std::vector<std::string>>> command_words(const Json& value);
[[nodiscard]] Result<std::vector<std::string>> env_list(const Json& value);
// (ExposedPorts, PortBindings), every port bound on 127.0.0.1.
[[nodiscard]] Result<std::pair<Json, Json>> port_bindings(const Json& value);
// The create body: Image, Env, ExposedPorts, HostConfig.PortBindings, then Cmd when there is a command.
[[nodiscard]] Json run_body(std::string_view image, const std::optional<std::vector<std::string>>& command,
                            const std::vector<std::string>& env, Json exposed, Json bindings);

}  // namespace quorvia::docker_tools
