// The container file tools: a folder's listing, a file read with its links followed, a file written.
#include <fmt/format.h>

#include <chrono>

#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"
#include "backend/docker/docker_tools.hpp"

namespace quorvia::docker_tools {
namespace {

constexpr std::string_view kStatHeader = "X-Docker-Container-Path-Stat";
constexpr std::uint64_t kDirectoryBit = 1ull << 31;
constexpr std::uint64_t kLinkBit = 1ull << 27;

// A header value made only of visible ASCII and tabs; anything else is not worth decoding.
bool readable_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 32 && u <= 126);
  });
}

// The path stat of an archive answer's headers; null when absent or unusable.
Json stat_of(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (!text::iequals(name, kStatHeader)) continue;
    if (!readable_value(value)) return nullptr;
    return docker::path_stat(value).value_or(Json());
  }
  return nullptr;
}

bool is_directory(const Json& stat) { return (mode(stat) & kDirectoryBit) != 0; }

// The body up to `limit` bytes; reading stops there and the rest is left unread.
asio::awaitable<Result<std::string>> read_up_to(docker::Body body, std::size_t limit) {
  std::string all;
  while (all.size() < limit) {
    auto chunk = co_await body.next_chunk();
    if (!chunk) co_return std::unexpected(std::move(chunk).error());
    if (!*chunk) break;
    all += **chunk;
  }
  co_return all;
}

// The checked `container` and `path` arguments of a file tool.
struct Place {
  std::string container;
  std::string path;
};
Result<Place> place_of(const Json& args) {
  auto name = container(args);
  if (!name) return std::unexpected(std::move(name).error());
  auto where = path(args);
  if (!where) return std::unexpected(std::move(where).error());
  return Place{std::move(*name), std::move(*where)};
}

std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::max<std::int64_t>(std::chrono::floor<std::chrono::seconds>(since).count(), 0));
}

// Where a written file goes and the mode it keeps.
struct Destination {
  std::string path;       // the written path with its symbolic links followed
  docker::FileMode mode;  // the file's own when it is there, else 0644 and root's
};

// How many bytes of a file's archive are read for its header: room for long names and extended headers.
constexpr std::size_t kHeaderRead = 64 * 1024;

// What `path` leads to: its symbolic links followed (at most 8), the archive answer of where they end, and that
// place's path. Nothing there (Docker's 404) answers no archive when `missing_ok`, else Docker's error.
struct Followed {
  std::optional<Archive> archive;
  std::string path;
};
asio::awaitable<Result<Followed>> follow(const docker::Engine& engine, std::string container, std::string path,
                                         bool missing_ok) {
  std::string current = std::move(path);
  for (int links = 0;;) {
    auto answer = co_await archive(engine, container, current);
    if (!answer) {
      const DockerError& error = answer.error();
      if (missing_ok && error.code == docker::DockerErrorCode::api && error.status == 404) {
        co_return Followed{std::nullopt, std::move(current)};
      }
      co_return std::unexpected(error);
    }
    const auto target = json::string_at(answer->stat, "linkTarget");
    if ((mode(answer->stat) & kLinkBit) != 0 && target && !target->empty()) {
      if (++links > kLinkHops) {
        co_return std::unexpected(bad(fmt::format("{} is a symbolic link that leads too far (a loop?).", current)));
      }
      current = link_target(current, *target);
      continue;
    }
    co_return Followed{std::move(*answer), std::move(current)};
  }
}

// The destination of a write to `path`: its links followed, and the mode, owner and group of the file
// that is there (read from its archive's header). Nothing there is a new file (a missing container or folder
// answers the write itself); a folder is refused.
asio::awaitable<Result<Destination>> existing_mode(const docker::Engine& engine, std::string container,
                                                   std::string path) {
  auto found = co_await follow(engine, std::move(container), std::move(path), true);
  if (!found) co_return std::unexpected(std::move(found).error());
  if (!found->archive) co_return Destination{std::move(found->path), {}};
  const std::string& current = found->path;
  if (is_directory(found->archive->stat)) {
    co_return std::unexpected(
        bad(fmt::format("{} is a folder: 'path' must name a file, like /app/config.json.", current)));
  }
  auto head = co_await runtime::with_timeout(found->archive->response.body.read_prefix(kHeaderRead), engine.timeout);
  if (!head) co_return std::unexpected(DockerError::timeout(engine.timeout));
  if (!*head) co_return std::unexpected(std::move(*head).error());
  auto kept = docker::first_mode((*head)->bytes);
  if (!kept) {
    co_return std::unexpected(
        bad(fmt::format("{} could not be written: its mode and owner could not be read ({}).", current, kept.error())));
  }
  co_return Destination{current, *kept};
}

}  // namespace

std::uint64_t mode(const Json& stat) {
  const Json* m = json::find(stat, "mode");
  if (m == nullptr || !m->is_number_integer()) return 0;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  return m->get<std::int64_t>() < 0 ? 0 : static_cast<std::uint64_t>(m->get<std::int64_t>());
}

std::string link_target(std::string_view current, std::string_view target) {
  if (target.starts_with('/')) return std::string(target);
  const auto slash = current.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : current.substr(0, slash);
  return fmt::format("{}/{}", folder, target);
}

asio::awaitable<Result<Archive>> archive(const docker::Engine& engine, std::string container, std::string path) {
  const std::string target = fmt::format("/containers/{}/archive?{}", container, docker::query({{"path", path}}));
  auto response = co_await engine.send("GET", target, std::nullopt, "", engine.timeout);
  if (!response) co_return std::unexpected(std::move(response).error());
  Json stat = stat_of(response->headers);
  co_return Archive{std::move(*response), std::move(stat)};
}

asio::awaitable<Result<Resolved>> resolve(const docker::Engine& engine, std::string container, std::string path) {
  auto found = co_await follow(engine, std::move(container), std::move(path), false);
  if (!found) co_return std::unexpected(std::move(found).error());
  co_return Resolved{std::move(*found->archive), std::move(found->path)};
}

asio::awaitable<Result<Json>> folder(const docker::Engine& engine, std::string container, std::string path) {
  auto found = co_await resolve(engine, std::move(container), path);
  if (!found) co_return std::unexpected(std::move(found).error());
  if (!is_directory(found->archive.stat)) {
    co_return std::unexpected(bad(fmt::format("{} is not a folder: use docker_read_file to read a file.", path)));
  }
  auto stream = co_await runtime::with_timeout(read_up_to(std::move(found->archive.response.body), kFolderStreamLimit),
                                               engine.timeout);
  if (!stream) co_return std::unexpected(DockerError::timeout(engine.timeout));
  if (!*stream) co_return std::unexpected(std::move(*stream).error());
  docker::Listing listing = docker::tar_children(**stream, kListedEntries);
  // A stream that filled the read limit was not read to its end: children past it are missing too.
  if ((*stream)->size() >= kFolderStreamLimit) listing.incomplete = true;
  Json out = Json::object();
  out["path"] = path;
  if (found->path != path) {
    out["link"] = fmt::format("{} is a symbolic link to the folder {}: these are the entries of {}.", path, found->path,
                              found->path);
  }
  Json entries = Json::array();
  for (const auto& entry : listing.entries) entries.push_back(docker::entry_json(entry));
  out["entries"] = std::move(entries);
  if (listing.incomplete) out["note"] = "The folder is large: only the first entries are listed.";
  co_return out;
}

asio::awaitable<Result<std::string>> list_files(const docker::Engine& engine, Json args) {
  auto place = place_of(args);
  if (!place) co_return std::unexpected(std::move(place).error());
  auto listing = co_await folder(engine, std::move(place->container), std::move(place->path));
  if (!listing) co_return std::unexpected(std::move(listing).error());
  co_return json::dump(*listing);
}

asio::awaitable<Result<std::string>> read_file(const docker::Engine& engine, Json args) {
  auto place = place_of(args);
  if (!place) co_return std::unexpected(std::move(place).error());
  auto found = co_await resolve(engine, std::move(place->container), std::move(place->path));
  if (!found) co_return std::unexpected(std::move(found).error());
  const std::string& current = found->path;
  const Json& stat = found->archive.stat;
  if (is_directory(stat)) {
    co_return std::unexpected(bad(fmt::format("{} is a folder: use docker_list_files to see what is in it.", current)));
  }
  const Json* size = json::find(stat, "size");
  const std::uint64_t bytes = size && size->is_number_unsigned() ? size->get<std::uint64_t>() : 0;
  if (bytes > kFileLimit) {
    co_return std::unexpected(
        bad(fmt::format("{} is {} bytes; files up to {} bytes can be read.", current, bytes, kFileLimit)));
  }
  auto stream =
      co_await runtime::with_timeout(found->archive.response.body.read_limited(kFileStreamLimit), engine.timeout);
  if (!stream) co_return std::unexpected(DockerError::timeout(engine.timeout));
  if (!*stream) co_return std::unexpected(std::move(*stream).error());
  auto content = docker::untar_file(**stream, kFileLimit);
  if (!content) co_return std::unexpected(bad(fmt::format("{} could not be read: {}", current, content.error())));
  if (!text::valid_utf8(*content)) {
    co_return fmt::format("{} is not text ({} bytes), so it is not shown.", current, content->size());
  }
  if (content->empty()) co_return fmt::format("{} is empty.", current);
  co_return std::move(*content);
}

asio::awaitable<Result<std::string>> write_file(const docker::Engine& engine, Json args) {
  auto place = place_of(args);
  if (!place) co_return std::unexpected(std::move(place).error());
  const Json* content = json::find(args, "content");
  if (content == nullptr || !content->is_string()) co_return std::unexpected(bad("'content' must be text."));
  const std::string& bytes = content->get_ref<const std::string&>();
  if (bytes.size() > kFileLimit) {
    co_return std::unexpected(
        bad(fmt::format("The content is {} bytes; files up to {} bytes can be written.", bytes.size(), kFileLimit)));
  }
  if (const auto last = place->path.substr(place->path.rfind('/') + 1); last.empty() || last == "." || last == "..") {
    co_return std::unexpected(bad("'path' must name a file, like /app/config.json."));
  }
  auto kept = co_await existing_mode(engine, place->container, place->path);
  if (!kept) co_return std::unexpected(std::move(kept).error());
  // Unpacking over a symbolic link would replace the link: the file goes to where the link leads.
  const std::string& full = kept->path;
  const auto slash = full.rfind('/');
  const std::string file = full.substr(slash + 1);
  const std::string parent = slash <= 1 ? "/" : full.substr(0, slash);
  if (file.empty() || file == "." || file == "..") {
    co_return std::unexpected(bad(fmt::format("{} leads to {}, which is not a file's path.", place->path, full)));
  }
  const std::string target =
      fmt::format("/containers/{}/archive?{}", place->container, docker::query({{"path", parent}}));
  auto sent = co_await engine.send("PUT", target, "application/x-tar",
                                   docker::tar_one(file, bytes, now_seconds(), kept->mode), engine.timeout);
  if (!sent) co_return std::unexpected(std::move(sent).error());
  if (full != place->path) {
    co_return fmt::format("Wrote {} bytes to {} (where the symbolic link {} leads) in {}.", bytes.size(), full,
                          place->path, place->container);
  }
  co_return fmt::format("Wrote {} bytes to {} in {}.", bytes.size(), full, place->container);
}

}  // namespace quorvia::docker_tools
