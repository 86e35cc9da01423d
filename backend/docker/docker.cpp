/*
 * Covers the parts of the Docker client that need no connection: choosing the socket address,
 * building query strings, checking names, wording errors and taking log streams apart. Failures
 * are carried as a DockerError whose code decides how its text is worded. Log bytes take one of
 * two paths: a complete answer is split in one pass, while a live stream goes through a LogLines
 * object that carries header bytes, payload counts and unfinished lines from chunk to chunk. That
 * object must get its chunks in arrival order and be finished at the end, or a last line without a
 * line feed is lost.
 */
#include "backend/docker/docker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "backend/common/json.hpp"
#include "backend/common/text.hpp"

namespace quorvia::docker {
namespace {

using text::is_ascii_alnum;

// Counted in characters, not bytes. The 65536 bytes that LogLines keeps of a line hold at least
// 16384 characters of up to four bytes, so the byte cap never shortens what this limit would show.
constexpr std::size_t kLineChars = 4000;

}  // namespace

// --- Errors ---

DockerError DockerError::unreachable(std::string text) {
  return {.code = DockerErrorCode::unreachable, .message = std::move(text)};
}
DockerError DockerError::api(std::uint16_t status, std::string message) {
  return {.code = DockerErrorCode::api, .message = std::move(message), .status = status};
}
DockerError DockerError::timeout(std::chrono::steady_clock::duration limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  // The cast drops fractions, so a limit of 1500 ms reads as 1 second. A negative limit becomes 0,
  // since as an unsigned number it would turn huge.
  return {.code = DockerErrorCode::timeout, .seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(seconds, 0))};
}
DockerError DockerError::other(std::string text) {
  return {.code = DockerErrorCode::other, .message = std::move(text)};
}

// The api text leaves out the HTTP status, so a caller that must tell a 404 from a 409 reads
// `status` instead.
std::string DockerError::text() const {
  switch (code) {
    case DockerErrorCode::api:
      return "Docker: " + message;
    case DockerErrorCode::timeout:
      return fmt::format("Docker did not answer within {} seconds.", seconds);
    case DockerErrorCode::unreachable:
    case DockerErrorCode::other:
      break;
  }
  return message;
}

// --- Addresses ---

EngineAddress parse_host(std::string_view host) {
  if (host.size() > 6 && host.starts_with("unix://")) return {AddressKind::unix_socket, std::string(host.substr(7))};
  if (host.size() >= 8 && host.starts_with("npipe://")) {
    std::string name(host.substr(8));
    std::replace(name.begin(), name.end(), '/', '\\');
    return {AddressKind::npipe, std::move(name)};
  }
  return {AddressKind::other, std::string(host)};
}

std::vector<std::filesystem::path> candidates(const std::filesystem::path& home) {
  return {"/var/run/docker.sock", home / ".docker/run/docker.sock", home / ".colima/default/docker.sock",
          home / ".orbstack/run/docker.sock", home / ".rd/docker.sock"};
}

Result<EngineAddress> Engine::address() const {
  if (!docker_host.empty()) return parse_host(docker_host);
  for (const auto& path : candidates(home)) {
    // The error code keeps exists() from throwing, so a folder that cannot be read counts as
    // holding no socket and the search goes on.
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return EngineAddress{AddressKind::unix_socket, path.string()};
  }
  return std::unexpected(DockerError::unreachable(
      "Docker is not running, or not installed: no Docker socket was found on this computer. Start Docker "
      "Desktop (or your Docker engine) and try again."));
}

std::string query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto encode = [](std::string_view s, std::string& out) {
    // Bytes are taken as unsigned so that those above 0x7F format as two hex digits: "é" becomes
    // "%C3%A9". A literal "+" becomes "%2B", which keeps it apart from an encoded space.
    for (const unsigned char c : s) {
      if (is_ascii_alnum(static_cast<char>(c)) || c == '*' || c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    encode(name, out);
    out += '=';
    encode(value, out);
  }
  return out;
}

std::string api_message(std::string_view body) {
  if (auto parsed = json::parse(body); parsed && parsed->is_object()) {
    if (auto message = json::string_at(*parsed, "message")) return std::string(text::trim(*message));
  }
  const std::string valid = text::to_valid_utf8(std::string(body));
  return std::string(text::trim(valid));
}

// --- Arguments and container facts ---

std::optional<std::string_view> valid_image(std::string_view input) {
  const std::string_view s = text::trim(input);
  // Slashes are legal in a reference, so the sequences that could change which path a request
  // reaches are refused separately. The result is a view into `input` and must not outlive it.
  if (s.empty() || s.size() >= 256 || s.find("..") != std::string_view::npos || s.find("//") != std::string_view::npos)
    return std::nullopt;
  if (!is_ascii_alnum(s.front())) return std::nullopt;
  const bool ok = std::all_of(s.begin(), s.end(), [](char c) {
    return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-' || c == '/' || c == ':' || c == '@';
  });
  if (!ok) return std::nullopt;
  return s;
}

std::optional<std::string_view> valid_container(std::string_view input) {
  std::string_view s = text::trim(input);
  while (s.starts_with('/')) s.remove_prefix(1);
  // The length is measured after trimming and after the slashes are gone, so "/web" passes as
  // "web", and "/" alone is empty and refused. Here too the result views the caller's text.
  if (s.empty() || s.size() > 128 || !is_ascii_alnum(s.front())) return std::nullopt;
  const bool ok =
      std::all_of(s.begin(), s.end(), [](char c) { return is_ascii_alnum(c) || c == '_' || c == '.' || c == '-'; });
  if (!ok) return std::nullopt;
  return s;
}

std::pair<std::string, std::string> pull_parts(std::string_view reference) {
  // A digest has a colon of its own, as in "app@sha256:…", so this test must come before the
  // search for a tag.
  if (reference.find('@') != std::string_view::npos) return {std::string(reference), ""};
  const auto slash = reference.rfind('/');
  // A colon before the last slash belongs to a registry port, not a tag. In "localhost:5000/app"
  // the colon is at 9 and the name starts at 15, so the tag is "latest"; in
  // "localhost:5000/app:1.2" the last colon is at 18 and the tag is "1.2".
  const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const auto colon = reference.rfind(':');
  if (colon != std::string_view::npos && colon >= name_start) {
    return {std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
  }
  return {std::string(reference), "latest"};
}

ContainerFacts container_facts(const Json& inspect) {
  ContainerFacts facts;
  facts.id = json::string_at(inspect, "Id").value_or("");
  std::string_view name;
  const auto raw_name = json::string_at(inspect, "Name");
  if (raw_name) name = *raw_name;
  while (name.starts_with('/')) name.remove_prefix(1);
  facts.name = std::string(name);
  if (const Json* config = json::find(inspect, "Config")) {
    // A missing or non-boolean Tty leaves `terminal` false, so the log stream is then read as
    // framed.
    if (const Json* tty = json::find(*config, "Tty"); tty && tty->is_boolean()) facts.terminal = tty->get<bool>();
  }
  return facts;
}

// --- Log streams ---

std::pair<std::string, std::string> demux(std::string_view framed) {
  std::string out, err;
  std::size_t at = 0;
  // `at` never passes the end, so the subtraction cannot wrap. Fewer than 8 bytes left over cannot
  // form a header and are dropped.
  while (framed.size() - at >= 8) {
    const auto* h = reinterpret_cast<const unsigned char*>(framed.data() + at);
    // Bytes 4 to 7 are the payload length, highest byte first: 00 00 01 05 is 261. The top byte is
    // widened before its shift because 0x80 or more, shifted by 24, would not fit an int.
    const std::uint64_t length = (std::uint64_t{h[4]} << 24) | (h[5] << 16) | (h[6] << 8) | h[7];
    // A frame cut short yields what is there: a declared length of 100 with 20 bytes left appends
    // 20.
    const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(at + 8 + length, framed.size()));
    (h[0] == 2 ? err : out).append(framed.substr(at + 8, end - at - 8));
    at = end;
  }
  return {std::move(out), std::move(err)};
}

std::string line_text(std::string_view bytes) {
  std::string text = text::to_valid_utf8(std::string(bytes));
  // The carriage return goes before counting, so a line of exactly 4000 characters ending in CR LF
  // is shown uncut.
  if (text.ends_with('\r')) text.pop_back();
  if (text::char_count(text) <= kLineChars) return text;
  return std::string(text::first_chars(text, kLineChars)) + "…";
}

void LogLines::feed(Stream stream, std::string_view payload, std::vector<LogLine>& out) {
  // Each output has its own buffer, so interleaved frames do not mix: out "ab", err "x\n", out
  // "c\n" gives err "x", then out "abc".
  std::string& line = stream == Stream::err ? err_line_ : out_line_;
  while (!payload.empty()) {
    const auto lf = payload.find('\n');
    const std::string_view part = payload.substr(0, lf);
    // Bytes past the kept prefix can never be shown (a line shows at most 4000 characters), so they are
    // dropped instead of held until a line feed that may never come.
    if (line.size() < kLineKeep) line.append(part.substr(0, kLineKeep - line.size()));
    // Without a line feed the text waits in the buffer for a later call or for finish().
    if (lf == std::string_view::npos) return;
    out.emplace_back(stream, line_text(line));
    line.clear();
    payload.remove_prefix(lf + 1);
  }
}

std::vector<LogLine> LogLines::push(std::string_view chunk) {
  std::vector<LogLine> lines;
  if (tty_) {
    feed(Stream::out, chunk, lines);
    return lines;
  }
  while (!chunk.empty()) {
    if (header_len_ < 8) {
      // A header may be split between chunks, say 3 bytes and then 5, so its bytes gather in
      // `header_` until all 8 are there.
      const std::size_t take = std::min(8 - header_len_, chunk.size());
      std::copy_n(chunk.data(), take, header_ + header_len_);
      header_len_ += take;
      chunk.remove_prefix(take);
      if (header_len_ < 8) break;
      const auto* h = reinterpret_cast<const unsigned char*>(header_);
      remaining_ = (std::uint64_t{h[4]} << 24) | (h[5] << 16) | (h[6] << 8) | h[7];
      current_ = h[0] == 2 ? Stream::err : Stream::out;
    }
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, chunk.size()));
    feed(current_, chunk.substr(0, take), lines);
    remaining_ -= take;
    chunk.remove_prefix(take);
    // Clearing the count makes the next byte start a new header; a frame of length 0 ends here at
    // once. If the chunk ends inside a payload, the count stays 8 and the next push resumes that
    // payload.
    if (remaining_ == 0) header_len_ = 0;
  }
  return lines;
}

std::vector<LogLine> LogLines::finish() {
  std::vector<LogLine> lines;
  if (!out_line_.empty()) lines.emplace_back(Stream::out, line_text(out_line_));
  if (!err_line_.empty()) lines.emplace_back(Stream::err, line_text(err_line_));
  out_line_.clear();
  err_line_.clear();
  // Resetting the frame state also drops a half-received header, so the object can start on a new
  // stream.
  header_len_ = 0;
  remaining_ = 0;
  return lines;
}

}  // namespace quorvia::docker
