/*
 * Carries out an agent's Docker tool calls and shapes Docker's answers for it. call is the gate:
 * it finds the tool in the catalog, prepares the arguments and checks the agent's two switches,
 * then passes on to run, which picks the handler by name and checks no switch itself. Readers such
 * as container and image turn an argument into checked text or an error before it goes into a
 * request path. Handlers return a Result, which call turns into a ToolOutput cut to size. For
 * logs, a handler either collects a bounded tail here or starts a live follow.
 */
#include "backend/docker/docker_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "backend/common/data.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"

namespace quorvia::docker_tools {
namespace {

constexpr std::size_t kListLimit = 200;

const Json& arg(const Json& args, std::string_view key) { return json::member_or_null(args, key); }

// A value that cannot be read as text becomes empty and is left to the checkers; checked_path, for
// one, refuses it with a message naming the argument.
std::string text_arg(const Json& args, std::string_view key) { return json::string_at(args, key).value_or(""); }

Json image_summary(const Json& item) {
  Json out = Json::object();
  out["id"] = short_id(json::string_at(item, "Id").value_or(""));
  Json tags = Json::array();
  // Docker marks an untagged image with a null list or a placeholder tag; both come out as an
  // empty array.
  if (const Json* repo_tags = json::find(item, "RepoTags"); repo_tags && repo_tags->is_array()) {
    for (const auto& tag : *repo_tags) {
      if (!(tag.is_string() && tag.get<std::string>() == "<none>:<none>")) tags.push_back(tag);
    }
  }
  out["tags"] = std::move(tags);
  double size = 0;
  if (const Json* s = json::find(item, "Size"); s && s->is_number()) size = s->get<double>();
  // Bytes to megabytes with one decimal: 187654321 / 100000 rounds to 1877, which gives 187.7.
  out["size_mb"] = std::round(size / 100000.0) / 10.0;
  out["created"] = when(arg(item, "Created"));
  return out;
}

Json container_summary(const Json& item) {
  Json out = Json::object();
  out["id"] = short_id(json::string_at(item, "Id").value_or(""));
  // A view into item's own string, so nothing is copied until the slash Docker puts before names
  // is cut off: /web becomes web. Without names it stays empty.
  std::string_view name;
  const Json& names = arg(item, "Names");
  if (names.is_array() && !names.empty() && names[0].is_string()) name = names[0].get_ref<const std::string&>();
  while (name.starts_with('/')) name.remove_prefix(1);
  out["name"] = std::string(name);
  out["image"] = arg(item, "Image");
  out["state"] = arg(item, "State");
  out["status"] = arg(item, "Status");
  out["ports"] = ports_text(arg(item, "Ports"));
  out["created"] = when(arg(item, "Created"));
  return out;
}

asio::awaitable<Result<std::string>> info(const docker::Engine& engine) {
  auto answer = co_await engine.json("GET", "/info");
  if (!answer) co_return std::unexpected(std::move(answer).error());
  Json out = Json::object();
  constexpr std::pair<const char*, const char*> kMembers[] = {
      {"server_version", "ServerVersion"}, {"os", "OperatingSystem"},
      {"architecture", "Architecture"},    {"containers", "Containers"},
      {"running", "ContainersRunning"},    {"paused", "ContainersPaused"},
      {"stopped", "ContainersStopped"},    {"images", "Images"}};
  // Members Docker leaves out appear as null, so the answer has the same keys each time.
  for (const auto& [ours, theirs] : kMembers) out[ours] = arg(*answer, theirs);
  co_return json::dump(out);
}

asio::awaitable<Result<std::string>> images(const docker::Engine& engine) {
  auto answer = co_await engine.json("GET", "/images/json");
  if (!answer) co_return std::unexpected(std::move(answer).error());
  Json out = Json::array();
  if (answer->is_array()) {
    for (std::size_t i = 0; i < answer->size() && i < kListLimit; ++i) out.push_back(image_summary((*answer)[i]));
  }
  co_return json::dump(out);
}

// The path is sent as it comes, so callers must have checked the reference inside it. Nothing is
// shortened here; call cuts the text.
asio::awaitable<Result<std::string>> whole_document(const docker::Engine& engine, std::string path) {
  auto answer = co_await engine.json("GET", std::move(path));
  if (!answer) co_return std::unexpected(std::move(answer).error());
  co_return json::dump(*answer);
}

asio::awaitable<Result<std::string>> image_remove(const docker::Engine& engine, Json args) {
  auto reference = image(args);
  if (!reference) co_return std::unexpected(std::move(reference).error());
  auto answer = co_await engine.json("DELETE", fmt::format("/images/{}?force={}", *reference, flag(args, "force")));
  if (!answer) co_return std::unexpected(std::move(answer).error());
  Json out = Json::object();
  out["removed"] = *reference;
  out["changes"] = std::move(*answer);
  co_return json::dump(out);
}

asio::awaitable<Result<std::string>> monitor_logs(const Docker& docker, Json args) {
  auto name = container(args);
  if (!name) co_return std::unexpected(std::move(name).error());
  auto started = co_await docker.follows->start(docker.engine, std::move(*name));
  if (!started) co_return std::unexpected(std::move(started).error());
  co_return fmt::format(
      "Opened a window in Quorvia Desktop that shows the log of {} live. It keeps showing new lines until the person "
      "stops it or closes the window. Use docker_logs to read lines yourself.",
      *started);
}

tools::ToolOutput error_output(std::string text) {
  return tools::ToolOutput{.text = tools::truncate(std::move(text)), .images = {}, .is_error = true};
}

}  // namespace

// --- Catalog and selection ---

const std::vector<tools::ToolDef>& catalog() {
  // Loaded on the first call and constant from then on, so the pointers that find and tools_for
  // give out stay valid while the program runs.
  static const std::vector<tools::ToolDef> kCatalog = tools::embedded_catalog("docker_tools.json");
  return kCatalog;
}

const tools::ToolDef* find(std::string_view name) { return tools::find_in(catalog(), name); }

// The list decides what needs the second switch. A name missing from it counts as read-only, so a
// new tool that alters something in Docker has to be added here.
bool is_change(std::string_view name) {
  constexpr std::string_view kChanges[] = {
      "docker_run",     "docker_pull",       "docker_stop",         "docker_start",
      "docker_restart", "docker_write_file", "docker_image_remove", "docker_container_remove"};
  return std::find(std::begin(kChanges), std::end(kChanges), name) != std::end(kChanges);
}

bool access_of(const Json& config) { return json::is_true(config, "docker_access"); }

// Changes depend on access: with docker_access off, a docker_changes left on counts for nothing.
bool changes_of(const Json& config) { return access_of(config) && json::is_true(config, "docker_changes"); }

// This only shapes the offer. call repeats both checks, because a config can change between
// listing and calling, and a caller can name a tool it was not offered.
std::vector<const tools::ToolDef*> tools_for(const Json& config) {
  std::vector<const tools::ToolDef*> out;
  if (!access_of(config)) return out;
  const bool changes = changes_of(config);
  for (const auto& def : catalog()) {
    if (changes || !is_change(def.name)) out.push_back(&def);
  }
  return out;
}

std::optional<std::string> check_fields(const Json& config) {
  for (const std::string_view key : {"docker_access", "docker_changes"}) {
    const Json* v = json::find(config, key);
    if (v && !v->is_boolean() && !v->is_null()) return fmt::format("'{}' must be true or false.", key);
  }
  return std::nullopt;
}

asio::awaitable<tools::ToolOutput> call(const Docker& docker, Json config, std::string name, Json args) {
  const tools::ToolDef* def = find(name);
  if (def == nullptr) co_return error_output(fmt::format("Unknown tool '{}'.", name));
  // Arguments are looked at before access, so a malformed call hears about them first; run gets
  // the prepared copy, not args.
  auto prepared = tools::prepare_args(*def, args);
  if (!prepared) co_return error_output(std::move(prepared).error());
  if (!access_of(config)) {
    co_return error_output("This agent has no Docker access now. Add the Docker card in Quorvia's settings, on Tools.");
  }
  if (is_change(name) && !changes_of(config)) {
    co_return error_output(
        "Changes are off: this agent may only look at Docker. The person can turn on Allow changes on the Docker "
        "card (Quorvia's settings, on Tools).");
  }
  auto answer = co_await run(docker, std::move(name), std::move(*prepared));
  if (!answer) co_return error_output(answer.error().text());
  co_return tools::ToolOutput{.text = tools::truncate(std::move(*answer)), .images = {}, .is_error = false};
}

// Callers must have checked access and changes already. docker and its engine are used by
// reference across the waits, so they must live until the awaited call completes. Branches may
// move name and args away because each of them returns.
asio::awaitable<Result<std::string>> run(const Docker& docker, std::string name, Json args) {
  const docker::Engine& engine = docker.engine;
  if (name == "docker_info") co_return co_await info(engine);
  if (name == "docker_images") co_return co_await images(engine);
  if (name == "docker_image_inspect") {
    auto reference = image(args);
    if (!reference) co_return std::unexpected(std::move(reference).error());
    co_return co_await whole_document(engine, fmt::format("/images/{}/json", *reference));
  }
  if (name == "docker_containers") {
    auto list = co_await containers(engine, flag(args, "all") == "1");
    if (!list) co_return std::unexpected(std::move(list).error());
    co_return json::dump(Json(std::move(*list)));
  }
  if (name == "docker_container_inspect") {
    auto id = container(args);
    if (!id) co_return std::unexpected(std::move(id).error());
    co_return co_await whole_document(engine, fmt::format("/containers/{}/json", *id));
  }
  if (name == "docker_logs") co_return co_await logs(engine, std::move(args));
  if (name == "docker_pull") co_return co_await pull(engine, std::move(args));
  if (name == "docker_image_remove") co_return co_await image_remove(engine, std::move(args));
  if (name == "docker_run") co_return co_await run_container(engine, std::move(args));
  if (name == "docker_start" || name == "docker_stop" || name == "docker_restart" ||
      name == "docker_container_remove") {
    co_return co_await lifecycle(engine, std::move(name), std::move(args));
  }
  if (name == "docker_monitor_logs") co_return co_await monitor_logs(docker, std::move(args));
  if (name == "docker_list_files") co_return co_await list_files(engine, std::move(args));
  if (name == "docker_read_file") co_return co_await read_file(engine, std::move(args));
  if (name == "docker_write_file") co_return co_await write_file(engine, std::move(args));
  co_return std::unexpected(DockerError::other(fmt::format("Unknown tool '{}'.", name)));
}

// --- Argument readers and answer helpers ---

DockerError bad(std::string message) { return DockerError::other(std::move(message)); }

Result<std::string> checked_container(std::string_view text) {
  if (auto valid = docker::valid_container(text)) return std::string(*valid);
  return std::unexpected(bad("'container' must be a container's name or id."));
}

Result<std::string> container(const Json& args) { return checked_container(text_arg(args, "container")); }

Result<std::string> image(const Json& args) {
  const std::string raw = text_arg(args, "image");
  if (auto valid = docker::valid_image(raw)) return std::string(*valid);
  return std::unexpected(bad("'image' must be an image reference, like nginx:1.27."));
}

Result<std::string> checked_path(std::string_view input) {
  // The NUL check sees the raw input, before trimming. After that, surrounding blanks are dropped
  // and the limit of 4096 counts bytes: /etc/hosts with a space on either side passes as
  // /etc/hosts, while etc/hosts is refused.
  if (auto refused = text::nul_in_path(input)) return std::unexpected(bad(std::move(*refused)));
  const std::string_view p = text::trim(input);
  if (p.empty() || !p.starts_with('/') || p.size() > 4096) {
    return std::unexpected(bad("'path' must be an absolute path inside the container, like /etc/hosts."));
  }
  return std::string(p);
}

Result<std::string> path(const Json& args) { return checked_path(text_arg(args, "path")); }

Result<std::int64_t> int_in(const Json& args, std::string_view key, std::int64_t low, std::int64_t high) {
  const Json& v = arg(args, key);
  // Unsigned values are compared as unsigned, since one above the int64 range would turn negative
  // when read as int64; high must therefore not be negative. For 1 to 1000, 1001 fails the upper
  // test, 0 and -5 the lower one, and 5.0 is not stored as an integer at all.
  if (v.is_number_integer()) {
    const bool fits = v.is_number_unsigned() ? v.get<std::uint64_t>() <= static_cast<std::uint64_t>(high)
                                             : v.get<std::int64_t>() <= high;
    if (fits && (v.is_number_unsigned() || v.get<std::int64_t>() >= low)) {
      const auto value = v.get<std::int64_t>();
      if (value >= low) return value;
    }
  }
  return std::unexpected(bad(fmt::format("'{}' must be a whole number from {} to {}.", key, low, high)));
}

std::string flag(const Json& args, std::string_view key) { return json::is_true(args, key) ? "1" : "0"; }

// The digest prefix goes first so that the 12 characters all come from the id itself:
// sha256:0123456789abcdef becomes 0123456789ab.
std::string short_id(std::string_view id) {
  while (id.starts_with("sha256:")) id.remove_prefix(7);
  return std::string(text::first_chars(id, 12));
}

Json when(const Json& value) {
  if (!value.is_number_integer()) return nullptr;
  // Without this, 18446744073709551615 would be read as -1 and shown as the last second of 1969.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return nullptr;
  const std::int64_t seconds = value.get<std::int64_t>();
  constexpr std::int64_t kFirst = -62135596800;  // 0001-01-01T00:00:00
  constexpr std::int64_t kLast = 253402300799;   // 9999-12-31T23:59:59
  if (seconds < kFirst || seconds > kLast) return nullptr;
  using namespace std::chrono;
  const sys_seconds at{std::chrono::seconds(seconds)};
  // floor rounds towards the past, so times before 1970 come out right: -1 falls on day -1 with
  // 86399 seconds left, giving 1969-12-31T23:59:59+00:00.
  const auto day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss<std::chrono::seconds> tod{at - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count());
}

// Container port 80 published on host port 8080 gives the host IP followed by :8080->80/tcp, an
// unpublished 443 just 443/tcp, and several are joined with commas. A port without a type counts
// as tcp.
std::string ports_text(const Json& ports) {
  if (!ports.is_array()) return "";
  std::string out;
  for (const auto& port : ports) {
    const std::string protocol = json::string_at(port, "Type").value_or("tcp");
    const std::string inner = fmt::format("{}/{}", json::dump(arg(port, "PrivatePort")), protocol);
    const Json& pub = arg(port, "PublicPort");
    if (!out.empty()) out += ", ";
    if (pub.is_number_unsigned() || (pub.is_number_integer() && pub.get<std::int64_t>() >= 0)) {
      out += fmt::format("{}:{}->{}", json::string_at(port, "IP").value_or(""), json::dump(pub), inner);
    } else {
      out += inner;
    }
  }
  return out;
}

// --- Reading tools ---

asio::awaitable<Result<std::vector<Json>>> containers(const docker::Engine& engine, bool all) {
  auto answer = co_await engine.json("GET", fmt::format("/containers/json?all={}", all ? 1 : 0));
  if (!answer) co_return std::unexpected(std::move(answer).error());
  std::vector<Json> out;
  if (answer->is_array()) {
    for (std::size_t i = 0; i < answer->size() && i < kListLimit; ++i) out.push_back(container_summary((*answer)[i]));
  }
  co_return out;
}

asio::awaitable<Result<std::string>> logs(const docker::Engine& engine, Json args) {
  auto name = container(args);
  if (!name) co_return std::unexpected(std::move(name).error());
  // No default is filled in here: a missing tail is refused like one out of range.
  auto tail = int_in(args, "tail", 1, 1000);
  if (!tail) co_return std::unexpected(std::move(tail).error());
  // Inspecting first gives the full id for the next request and tells whether the log is raw
  // terminal text or a framed stream, which newest_lines must know to split it.
  auto inspect = co_await engine.json("GET", fmt::format("/containers/{}/json", *name));
  if (!inspect) co_return std::unexpected(std::move(inspect).error());
  const docker::ContainerFacts facts = docker::container_facts(*inspect);
  const std::string q = docker::query(
      {{"stdout", "1"}, {"stderr", "1"}, {"tail", std::to_string(*tail)}, {"timestamps", flag(args, "timestamps")}});
  // The id Docker gave is a checked text of its own; an empty one would change what the path names.
  auto id = checked_container(facts.id);
  if (!id) co_return std::unexpected(DockerError::other("Docker's answer could not be read: the container has no id"));
  auto response =
      co_await engine.send("GET", fmt::format("/containers/{}/logs?{}", *id, q), std::nullopt, "", engine.timeout);
  if (!response) co_return std::unexpected(std::move(response).error());
  // This limit covers reading the whole body, on top of the one passed to send. The outcomes are
  // unpacked in layers below: no value for a timeout, then a Result with either the read error or
  // the kept lines.
  auto read = co_await runtime::with_timeout(newest_lines(std::move(response->body), facts.terminal), engine.timeout);
  if (!read) co_return std::unexpected(DockerError::timeout(engine.timeout));
  if (!*read) co_return std::unexpected(std::move(*read).error());
  const NewestLines& kept = **read;
  if (kept.lines().empty()) co_return fmt::format("{} has written no log lines.", *name);
  std::string out;
  // Counts the lines dropped for the budget, not those before the tail: when 500 arrive and 380
  // are kept, it says 120 earlier lines left out.
  if (kept.left_out() > 0) {
    out = fmt::format("…[{} earlier {} left out]", kept.left_out(), kept.left_out() == 1 ? "line" : "lines");
  }
  for (const auto& text : kept.lines()) {
    if (!out.empty()) out += '\n';
    out += text;
  }
  co_return out;
}

// --- NewestLines ---

void NewestLines::add(std::string text) {
  // The extra 1 stands for the newline that logs puts between lines; eviction subtracts the same
  // sum, so chars_ matches the lines held.
  chars_ += text::char_count(text) + 1;
  lines_.push_back(std::move(text));
  // With a budget of 10, abcd and efgh fill it at 5 each; adding ij makes 13, so abcd goes and 8
  // remain. The newest line is kept even when it alone exceeds the budget.
  while (chars_ > budget_ && lines_.size() > 1) {
    chars_ -= text::char_count(lines_.front()) + 1;
    lines_.pop_front();
    ++left_out_;
  }
}

// Old lines are dropped while reading, so what is kept stays near the budget however long the log
// is. Only the text of a line is used, which mixes standard output and error in the order the
// splitter yields them. An error midway discards the lines gathered so far.
asio::awaitable<Result<NewestLines>> newest_lines(docker::Body body, bool terminal, std::size_t budget) {
  NewestLines kept(budget);
  docker::LogLines splitter(terminal);
  for (;;) {
    auto chunk = co_await body.next_chunk();
    if (!chunk) co_return std::unexpected(std::move(chunk).error());
    if (!*chunk) break;
    for (auto& line : splitter.push(**chunk)) kept.add(std::move(line.second));
  }
  for (auto& line : splitter.finish()) kept.add(std::move(line.second));
  co_return kept;
}

}  // namespace quorvia::docker_tools
