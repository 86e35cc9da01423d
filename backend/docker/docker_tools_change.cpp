// The Docker tools that change the person's Docker: pull, run, and the container lifecycle.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"
#include "backend/docker/docker_tools.hpp"

namespace quorvia::docker_tools {
namespace {

// Docker starts its answer before the pull is done, so a failure can arrive as a line in the body:
// the pull counts as finished only once the stream has ended and `finish` has found no error
// either. The engine and path are taken by value, so the coroutine frame owns them while it is
// suspended.
asio::awaitable<Result<std::string>> pull_stream(docker::Engine engine, std::string path) {
  auto response = co_await engine.send("POST", std::move(path), std::nullopt, "", engine.pull_timeout);
  if (!response) co_return std::unexpected(std::move(response).error());
  PullProgress progress;
  for (;;) {
    auto chunk = co_await response->body.next_chunk();
    if (!chunk) co_return std::unexpected(std::move(chunk).error());
    if (!*chunk) break;
    // `push` turns false only once an error text is stored, so `error()` holds a value here.
    if (!progress.push(**chunk)) co_return std::unexpected(DockerError::api(500, *progress.error()));
  }
  if (!progress.finish()) co_return std::unexpected(DockerError::api(500, *progress.error()));
  co_return progress.last_status();
}

// Takes an optional '+' and then 1 to 16 digits. The length cap keeps `n` below 10^16, so the sum
// cannot overflow before the range check; "0080" passes as 80, while "0" and "65536" fail.
bool port_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.size() > 16) return false;
  std::uint64_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n >= 1 && n <= 65535;
}

}  // namespace

bool PullProgress::push(std::string_view chunk) {
  if (error_) return false;
  while (!chunk.empty()) {
    const auto lf = chunk.find('\n');
    // Without a line feed `lf` is npos, and the part is the whole rest of the chunk.
    const std::string_view part = chunk.substr(0, lf);
    // Checked before appending, so `line_` never outgrows the keep. With 65,000 bytes held, a part
    // of 1,000 would make 66,000, over 65,536: the held bytes are dropped, and the flag keeps
    // later parts of the same line out until its line feed.
    if (line_.size() + part.size() > kLineKeep) {
      overlong_ = true;
      line_.clear();
    } else if (!overlong_) {
      line_.append(part);
    }
    if (lf == std::string_view::npos) return true;
    if (!take_line()) return false;
    chunk.remove_prefix(lf + 1);
  }
  return true;
}

bool PullProgress::finish() {
  if (error_) return false;
  // A rest that was being skipped as overlong has left `line_` empty, so it ends here as nothing
  // to read.
  return text::trim(line_).empty() || take_line();
}

bool PullProgress::take_line() {
  // The flag and the buffer are reset before any return, so the next line starts clean whatever
  // this one held. The clear is needed because a moved-from string has no specified content.
  const bool skip = overlong_;
  overlong_ = false;
  const std::string text = std::move(line_);
  line_.clear();
  if (skip) return true;
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return true;
  // The error is looked at before the status, so a line carrying both ends the pull. Once `error_`
  // is set, `push` and `finish` keep answering false.
  if (auto e = json::string_at(*parsed, "error")) {
    error_ = std::string(text::trim(*e));
    return false;
  }
  if (auto s = json::string_at(*parsed, "status")) last_status_ = std::move(*s);
  return true;
}

asio::awaitable<Result<std::string>> pull(const docker::Engine& engine, Json args) {
  auto reference = image(args);
  if (!reference) co_return std::unexpected(std::move(reference).error());
  auto [repository, tag] = docker::pull_parts(*reference);
  const std::string path = "/images/create?" + docker::query({{"fromImage", repository}, {"tag", tag}});
  // This limit covers the whole pull, reading the stream included. The outer result is empty when
  // time ran out; the inner one carries the pull's own error.
  auto status = co_await runtime::with_timeout(pull_stream(engine, path), engine.pull_timeout);
  if (!status) co_return std::unexpected(DockerError::timeout(engine.pull_timeout));
  if (!*status) co_return std::unexpected(std::move(*status).error());
  // With no status seen the text would end in "Pulled x. ", and the trim takes off that last
  // space.
  co_return std::string(text::trim(fmt::format("Pulled {}. {}", *reference, **status)));
}

// Nothing means no command was given: null or a blank string. A string is split at white space
// only, so quotes do not group: `sh -c "a b"` gives four words. A list is taken as it stands, so
// its words may hold spaces, and an empty list stays an empty command.
Result<std::optional<std::vector<std::string>>> command_words(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) {
    std::vector<std::string> words;
    const std::string& s = value.get_ref<const std::string&>();
    std::string word;
    for (std::size_t i = 0; i < s.size();) {
      const std::size_t start = i;
      // `next_scalar` moves `i` past the character read, which is why the loop has no step of its
      // own; the bytes from `start` to `i` are copied unchanged.
      const char32_t c = text::next_scalar(s, i);
      if (text::is_white_space(c)) {
        if (!word.empty()) words.push_back(std::move(word));
        word.clear();
      } else {
        word.append(s, start, i - start);
      }
    }
    if (!word.empty()) words.push_back(std::move(word));
    if (words.empty()) return std::nullopt;
    return words;
  }
  if (value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& w) { return w.is_string(); })) {
    std::vector<std::string> words;
    for (const auto& w : value) words.push_back(w.get<std::string>());
    return words;
  }
  return std::unexpected(bad("'command' must be a list of words or a string."));
}

Result<std::vector<std::string>> env_list(const Json& value) {
  if (value.is_null()) return std::vector<std::string>{};
  if (!value.is_object()) return std::unexpected(bad("'env' must be an object of name to value."));
  std::vector<std::string> out;
  for (const auto& [name, v] : value.items()) {
    // Docker splits each entry at its first '=', so a name "A=B" with the value "c" would be read
    // as A set to "B=c". Values may hold '=' and may be empty.
    const bool ok = !name.empty() && name.find('=') == std::string::npos && name.find('\0') == std::string::npos &&
                    v.is_string() && v.get_ref<const std::string&>().find('\0') == std::string::npos;
    if (!ok) return std::unexpected(bad(fmt::format("'env' must map names (no '=') to text; '{}' does not.", name)));
    out.push_back(fmt::format("{}={}", name, v.get_ref<const std::string&>()));
  }
  return out;
}

Result<std::pair<Json, Json>> port_bindings(const Json& value) {
  Json exposed = Json::object();
  Json bindings = Json::object();
  if (value.is_null()) return std::pair{std::move(exposed), std::move(bindings)};
  if (!value.is_object()) {
    return std::unexpected(bad("'ports' must be an object of container port to port on this computer."));
  }
  for (const auto& [name, host] : value.items()) {
    // "53/udp" splits into "53" and "udp", and "80" gets "tcp". "80/" leaves an empty protocol,
    // which is refused below.
    const auto slash = name.find('/');
    const std::string port = name.substr(0, slash);
    const std::string protocol = slash == std::string::npos ? "tcp" : name.substr(slash + 1);
    // The upper bound of an unsigned number is tested before it is read as signed, so a huge value
    // cannot wrap into range. Zero passes that first test and fails the last one. Text such as
    // "8080" is not an integer and is refused.
    const bool host_ok =
        host.is_number_integer() &&
        (host.is_number_unsigned() ? host.get<std::uint64_t>() <= 65535
                                   : host.get<std::int64_t>() >= 1 && host.get<std::int64_t>() <= 65535) &&
        host.get<std::int64_t>() >= 1;
    if (!port_number(port) || (protocol != "tcp" && protocol != "udp") || !host_ok) {
      return std::unexpected(bad(fmt::format(
          "'ports' must map a container port (\"80\" or \"53/udp\") to a port from 1 to 65535; '{}' does not.", name)));
    }
    // "80" and "80/tcp" both become "80/tcp", so when both are given the one read later replaces
    // the other.
    const std::string key = fmt::format("{}/{}", port, protocol);
    exposed[key] = Json::object();
    Json binding = Json::object();
    binding["HostIp"] = "127.0.0.1";
    binding["HostPort"] = std::to_string(host.get<std::int64_t>());
    bindings[key] = Json::array({std::move(binding)});
  }
  return std::pair{std::move(exposed), std::move(bindings)};
}

Json run_body(std::string_view image, const std::optional<std::vector<std::string>>& command,
              const std::vector<std::string>& env, Json exposed, Json bindings) {
  Json body = Json::object();
  body["Image"] = std::string(image);
  body["Env"] = env;
  body["ExposedPorts"] = std::move(exposed);
  Json host = Json::object();
  host["PortBindings"] = std::move(bindings);
  body["HostConfig"] = std::move(host);
  // `Cmd` is left out rather than sent empty, so the image's own default command runs.
  if (command) body["Cmd"] = *command;
  return body;
}

// Every argument is checked before the first request, so a bad one leaves no container behind.
// Create and start are two requests: when the second fails, the container stays, and the error
// names it.
asio::awaitable<Result<std::string>> run_container(const docker::Engine& engine, Json args) {
  auto reference = image(args);
  if (!reference) co_return std::unexpected(std::move(reference).error());
  std::optional<std::string> name;
  // A blank name counts as none, and Docker then picks one.
  if (const auto raw = json::string_at(args, "name"); raw && !text::trim(*raw).empty()) {
    auto valid = docker::valid_container(*raw);
    if (!valid) {
      co_return std::unexpected(
          bad("'name' may use letters, digits, '_', '.' and '-', starting with a letter or digit."));
    }
    name = std::string(*valid);
  }
  auto command = command_words(json::member_or_null(args, "command"));
  if (!command) co_return std::unexpected(std::move(command).error());
  // The test of `*command` guards the case without a command. Words are counted from 1 for the
  // message.
  for (std::size_t i = 0; *command && i < (*command)->size(); ++i) {
    if (auto refused = text::nul_in_argument((**command)[i], i + 1))
      co_return std::unexpected(bad(std::move(*refused)));
  }
  auto env = env_list(json::member_or_null(args, "env"));
  if (!env) co_return std::unexpected(std::move(env).error());
  auto ports = port_bindings(json::member_or_null(args, "ports"));
  if (!ports) co_return std::unexpected(std::move(ports).error());

  std::string create = "/containers/create";
  if (name) create += "?" + docker::query({{"name", *name}});
  auto created = co_await engine.json(
      "POST", create, run_body(*reference, *command, *env, std::move(ports->first), std::move(ports->second)));
  if (!created) co_return std::unexpected(std::move(created).error());
  const std::string id = json::string_at(*created, "Id").value_or("");
  const std::string shown = name ? *name : short_id(id);

  // The id goes into a path: one that is not a plain container id is not sent.
  auto checked = checked_container(id);
  // Both ways of not starting are collected here instead of returned at once, because the answer
  // must also say that the container now exists.
  std::optional<DockerError> start_error;
  if (!checked) {
    start_error = DockerError::other("Docker's answer gave no usable container id.");
  } else {
    auto started =
        co_await engine.send("POST", fmt::format("/containers/{}/start", *checked), std::nullopt, "", engine.timeout);
    if (!started) start_error = std::move(started).error();
  }
  if (start_error) {
    co_return std::unexpected(bad(fmt::format("Created the container {} from {}, but it did not start: {}", shown,
                                              *reference, start_error->text())));
  }
  std::string answer = fmt::format("Started a new container {} (id {}) from {}.", shown, short_id(id), *reference);
  std::vector<std::string> warnings;
  if (const Json* w = json::find(*created, "Warnings"); w && w->is_array()) {
    for (const auto& item : *w) {
      if (item.is_string()) warnings.push_back(item.get<std::string>());
    }
  }
  if (!warnings.empty()) answer += fmt::format(" Docker warned: {}", fmt::join(warnings, " "));
  co_return answer;
}

// `name` picks the request, and any name other than stop, restart or start falls through to the
// removal, so callers must pass only lifecycle tool names.
asio::awaitable<Result<std::string>> lifecycle(const docker::Engine& engine, std::string name, Json args) {
  auto id = container(args);
  if (!id) co_return std::unexpected(std::move(id).error());
  std::string method = "POST";
  std::string path;
  auto limit = engine.timeout;
  std::string_view verb;
  std::optional<std::string_view> unchanged;
  if (name == "docker_stop" || name == "docker_restart") {
    auto wait = int_in(args, "timeout", 0, 300);
    if (!wait) co_return std::unexpected(std::move(wait).error());
    const bool stop = name == "docker_stop";
    path = fmt::format("/containers/{}/{}?t={}", *id, stop ? "stop" : "restart", *wait);
    // Docker answers only after the container has had up to `t` seconds to stop, so that wait is
    // added to the request's limit: a `timeout` of 30 allows 30 seconds more than the Engine's
    // own.
    limit += std::chrono::seconds(*wait);
    verb = stop ? "Stopped" : "Restarted";
    if (stop) unchanged = "was already stopped";
  } else if (name == "docker_start") {
    path = fmt::format("/containers/{}/start", *id);
    verb = "Started";
    unchanged = "was already running";
  } else {
    method = "DELETE";
    path = fmt::format("/containers/{}?force={}", *id, flag(args, "force"));
    verb = "Removed";
  }
  auto response = co_await engine.send(method, path, std::nullopt, "", limit);
  if (!response) co_return std::unexpected(std::move(response).error());
  // Docker answers 304 when a start or stop had nothing to do. `unchanged` is unset for restart
  // and removal, which always report their verb.
  if (response->status == 304 && unchanged) co_return fmt::format("{} {}.", *id, *unchanged);
  co_return fmt::format("{} {}.", verb, *id);
}

}  // namespace quorvia::docker_tools
