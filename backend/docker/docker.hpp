#pragma once
// The Docker Engine client and the small pieces every Docker caller shares.
//
// `Engine` speaks the Engine API over the local Unix socket: one HTTP/1.1 request per connection, no
// pool, no API version prefix. Every failure is a `DockerError` whose display text can be shown to the
// person or handed to a model as it is. The Engine holds no mutable state: any number of requests may run
// at once, from any runtime thread, each on its own connection.
//
// Beside it: the checks of image references and container names that go into request paths, the facts
// read from a container's inspect answer, and the framing of Docker's multiplexed log streams.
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
#include "backend/common/json_fwd.hpp"

namespace quorvia::docker {

// --- Errors ---

enum class DockerErrorCode { unreachable, api, timeout, other };

struct DockerError {
  DockerErrorCode code = DockerErrorCode::other;
  std::string message;        // unreachable, other: the whole text; api: Docker's own message
  std::uint16_t status = 0;   // api only: Docker's HTTP status
  std::uint64_t seconds = 0;  // timeout only

  [[nodiscard]] static DockerError unreachable(std::string text);
  [[nodiscard]] static DockerError api(std::uint16_t status, std::string message);
  [[nodiscard]] static DockerError timeout(std::chrono::steady_clock::duration limit);
  [[nodiscard]] static DockerError other(std::string text);

  // "Docker: {message}" for api, "Docker did not answer within {} seconds." for timeout, else the text.
  [[nodiscard]] std::string text() const;
};

template <typename T>
using Result = std::expected<T, DockerError>;

// --- Where the Engine listens ---

enum class AddressKind { unix_socket, npipe, other };
struct EngineAddress {
  AddressKind kind = AddressKind::other;
  std::string text;  // the socket path, the pipe name, or the whole DOCKER_HOST text
  bool operator==(const EngineAddress&) const = default;
};

// A DOCKER_HOST value: "unix://<path>" a socket, "npipe://<name>" a pipe (slashes turned into backslashes),
// anything else (the empty text too) kind other. Prefixes are case-sensitive.
[[nodiscard]] EngineAddress parse_host(std::string_view host);

// The five places a local Engine keeps its socket, in the order they are tried.
[[nodiscard]] std::vector<std::filesystem::path> candidates(const std::filesystem::path& home);

// --- Responses ---

// The unread body of one answer. It owns the connection, which closes when the body is dropped. Read it
// from one coroutine at a time.
class Body {
 public:
  struct Impl;
  Body() = default;  // no body; reading it is a bug
  explicit Body(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  // The next piece of the body; nothing at its end. A broken connection gives Other "Docker's answer broke
  // off: {}". No time-out of its own.
  [[nodiscard]] asio::awaitable<Result<std::optional<std::string>>> next_chunk();
  // The whole body, at most `limit` bytes; past it Other "Docker's answer could not be read: length limit
  // exceeded". No time-out of its own.
  [[nodiscard]] asio::awaitable<Result<std::string>> read_limited(std::size_t limit);
  // The body's first `limit` bytes, and whether more followed (then the rest is left unread). A broken
  // connection gives Other "Docker's answer could not be read: {}". No time-out of its own.
  struct Prefix {
    std::string bytes;
    bool cut = false;
  };
  [[nodiscard]] asio::awaitable<Result<Prefix>> read_prefix(std::size_t limit);

 private:
  std::shared_ptr<Impl> impl_;
};

struct Response {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  Body body;
};

inline constexpr std::size_t kBodyLimit = 8 * 1024 * 1024;

// One request, fully formed, before it goes out.
struct Request {
  std::string method;
  std::string target;  // the bare API path with its query
  std::optional<std::string> content_type;
  std::string body;
};

// --- The client ---

struct Engine {
  std::string docker_host;     // DOCKER_HOST as set, not trimmed; empty when unset
  std::filesystem::path home;  // the person's home folder (the temporary folder when none is known)
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration pull_timeout = std::chrono::seconds(900);  // read by the pull tool

  // Where to connect: parse_host of DOCKER_HOST when set (the disk is not looked at), else the first
  // candidate path that exists. Looked up afresh for every request.
  [[nodiscard]] Result<EngineAddress> address() const;

  // One request; succeeds with the unread answer for a status 200-299 or 304, else Api with Docker's
  // message (the error body read under a fresh `limit`; of a body over 8 MiB, its first 8 MiB as text
  // followed by "…"). No head within `limit`: Timeout.
  [[nodiscard]] asio::awaitable<Result<Response>> send(std::string method, std::string path,
                                                       std::optional<std::string> content_type, std::string body,
                                                       std::chrono::steady_clock::duration limit) const;

  // A request whose answer is JSON (null for an empty body), with the Engine's time-out for the head and
  // again for the body (at most 8 MiB). `body` goes out as compact JSON when given.
  [[nodiscard]] asio::awaitable<Result<Json>> json(std::string method, std::string path) const;
  [[nodiscard]] asio::awaitable<Result<Json>> json(std::string method, std::string path, Json body) const;

 private:
  [[nodiscard]] asio::awaitable<Result<Json>> json_text(std::string method, std::string path,
                                                        std::optional<std::string> body) const;
};

// Refuses any address but a Unix socket (nothing is connected then), connects, and sends the request.
[[nodiscard]] asio::awaitable<Result<Response>> connect_and_send(EngineAddress address, Request request);

// The pairs as an application/x-www-form-urlencoded query, without the leading "?".
[[nodiscard]] std::string query(const std::vector<std::pair<std::string, std::string>>& pairs);

// Docker's message in an error body: its JSON "message" string trimmed, else the whole body as text, trimmed.
[[nodiscard]] std::string api_message(std::string_view body);

// --- Arguments and container facts ---

// The trimmed reference when it is a usable image reference (1-255 bytes, ASCII letters, digits and
// ". _ - / : @", starting with a letter or digit, no ".." or "//"); else nothing.
[[nodiscard]] std::optional<std::string_view> valid_image(std::string_view text);

// The trimmed name without leading "/" when it is a usable container name or id (1-128 of ASCII letters,
// digits, "_ . -", starting with a letter or digit); else nothing.
[[nodiscard]] std::optional<std::string_view> valid_container(std::string_view text);

// The two query values of a pull: the image name and its tag ("latest" when none, empty for a digest).
[[nodiscard]] std::pair<std::string, std::string> pull_parts(std::string_view reference);

struct ContainerFacts {
  std::string id;
  std::string name;       // without leading "/"
  bool terminal = false;  // Config.Tty: the log stream is raw text, not framed
};
[[nodiscard]] ContainerFacts container_facts(const Json& inspect);

// --- Log streams ---

// Splits a complete framed answer into standard output and standard error.
[[nodiscard]] std::pair<std::string, std::string> demux(std::string_view framed);

// A line's text: UTF-8 with invalid sequences replaced, one trailing carriage return dropped, at most
// 4000 characters followed by "…".
[[nodiscard]] std::string line_text(std::string_view bytes);

enum class Stream { out, err };
using LogLine = std::pair<Stream, std::string>;

// Cuts a live log stream into lines, chunk by chunk. Payload bytes go to the line buffers as they
// arrive, so a frame is never held whole, and an unfinished line keeps at most `kLineKeep` bytes: a
// container that writes no line feed for hours costs a fixed amount of memory. Belongs to one reader.
class LogLines {
 public:
  static constexpr std::size_t kLineKeep = 64 * 1024;
  explicit LogLines(bool tty) : tty_(tty) {}
  // The lines completed by this chunk, in the order they completed.
  [[nodiscard]] std::vector<LogLine> push(std::string_view chunk);
  // The unterminated lines at the end of the stream: standard output first, each only when not empty.
  [[nodiscard]] std::vector<LogLine> finish();
  // Appends payload bytes of one output to its line, handing on each line a line feed completes.
  void feed(Stream stream, std::string_view payload, std::vector<LogLine>& out);

 private:
  bool tty_;
  char header_[8] = {};
  std::size_t header_len_ = 0;   // bytes of the current frame's header received
  std::uint64_t remaining_ = 0;  // payload bytes of the current frame still to come
  Stream current_ = Stream::out;
  std::string out_line_;
  std::string err_line_;
};

// --- Container files ---
//
// The Engine moves files in and out of a container as tar streams. These work on one stream already in
// memory, hold no state and never wait.

// The JSON that the Engine sends base64-encoded in "X-Docker-Container-Path-Stat": the value trimmed,
// decoded strictly (standard alphabet, canonical padding) and parsed. Nothing when absent or unusable.
[[nodiscard]] std::optional<Json> path_stat(std::optional<std::string_view> header);

enum class EntryType { file, directory, symlink, other };

// One direct child of a listed folder.
struct ListEntry {
  std::string name;  // its last path component, as UTF-8 text
  EntryType type = EntryType::other;
  std::uint64_t size = 0;  // files only; 0 when the header's size cannot be read
  std::string target;      // symbolic links only; "" when the header holds none
  bool operator==(const ListEntry&) const = default;
};

struct Listing {
  std::vector<ListEntry> entries;  // in stream order
  bool incomplete = false;         // cut at the limit, or the stream broke off
};

// The direct children of the folder whose stream `bytes` is (its first entry is the folder itself), at most
// `limit` of them. Never fails: damage ends the listing early and marks it incomplete.
[[nodiscard]] Listing tar_children(std::string_view bytes, std::size_t limit);

// {name, type, size when a file, target when a symbolic link}, in that order.
[[nodiscard]] Json entry_json(const ListEntry& entry);

// The bytes of the first regular file in the stream; else the reader's error text, "the archive held no
// file", or, for a file whose header declares (or whose data runs to) more than `limit` bytes, "the file in
// the archive is {} bytes; files up to {} bytes can be read". Whatever the headers claim, it holds at most
// `limit` bytes and never reserves more than the stream itself could hold.
[[nodiscard]] std::expected<std::string, std::string> untar_file(std::string_view bytes, std::size_t limit);

// The permission bits, owner and group of a file as a tar header gives them.
struct FileMode {
  std::uint32_t perm = 0644;  // the low twelve bits: permissions, set-id and sticky bits
  std::int64_t uid = 0;
  std::int64_t gid = 0;
  bool operator==(const FileMode&) const = default;
};

// The mode of the first entry in the stream, read from its header alone (the stream may stop after it);
// else the reader's error text, or "the archive held no entry".
[[nodiscard]] std::expected<FileMode, std::string> first_mode(std::string_view bytes);

// A stream of one regular file `name` (a bare name, no folder part) holding `content`: mode `mode`,
// modification time `mtime`, GNU format. A name longer than the header's 100 bytes goes into a GNU
// long-name entry ahead of it, so that it arrives whole. Two zero blocks end the stream, and it is not
// padded further.
[[nodiscard]] std::string tar_one(std::string_view name, std::string_view content, std::uint64_t mtime,
                                  FileMode mode = {});

}  // namespace quorvia::docker
