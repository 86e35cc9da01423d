/*
 * Turns JSON objects into length-prefixed frames on a descriptor and back, and cuts long messages
 * into numbered pieces. Reading takes the 4-byte prefix, checks it, takes exactly that many bytes,
 * then parses them. Writing builds the whole frame in memory first, so a value over the limit
 * fails before any byte goes out. Failures come back as FramingError values, and no state is kept
 * between calls.
 */
#include "backend/host/native.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "backend/common/fd.hpp"
#include "backend/common/json.hpp"
#include "backend/common/text.hpp"

namespace quorvia::host::native {
namespace {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

FramingError system_error(int err) { return FramingError{std::generic_category().message(err)}; }

// Reads until `out` is full or the input ends; answers how many bytes came.
std::expected<std::size_t, FramingError> read_full(int fd, char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    // A pipe may hand over fewer bytes than asked for, so each pass continues at out + got. A
    // signal that interrupts the call loses nothing and is retried.
    const ssize_t n = ::read(fd, out + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

std::expected<std::optional<Json>, FramingError> read(int fd) {
  char prefix[4];
  auto got = read_full(fd, prefix, sizeof prefix);
  if (!got) return std::unexpected(std::move(got).error());
  // Zero bytes here means the input ended between messages, which is a normal end; one to three
  // bytes means it ended inside a prefix.
  if (*got == 0) return std::optional<Json>();
  if (*got < sizeof prefix) return std::unexpected(FramingError{"Truncated length prefix."});
  std::uint32_t length = 0;
  std::memcpy(&length, prefix, sizeof length);  // native byte order, as the browser writes it
  // Checked before the body is allocated, so a bad prefix cannot ask for up to 4 GiB. A length of
  // exactly 67108864 still passes.
  if (length > kMaxRead) return std::unexpected(FramingError{fmt::format("Message of {} bytes is too large.", length)});

  std::string body(length, '\0');
  got = read_full(fd, body.data(), body.size());
  if (!got) return std::unexpected(std::move(got).error());
  if (*got < body.size()) return std::unexpected(FramingError{"Truncated message body."});
  auto value = json::read(body, {}, {.max_values = kMaxReadValues});
  // Tested before the general failure below, which would otherwise report an oversized message as
  // invalid JSON.
  if (!value && value.error().code == json::ParseErrorCode::too_many) {
    return std::unexpected(FramingError{fmt::format("Message holds more than {} values.", kMaxReadValues)});
  }
  if (!value) return std::unexpected(FramingError{"Message is not valid JSON."});
  if (!value->is_object()) return std::unexpected(FramingError{"Message must be a JSON object."});
  return std::optional<Json>(std::move(*value));
}

std::expected<std::string, FramingError> encode(const Json& value) {
  const std::string text = json::dump(value);
  // The limit counts the JSON text without its prefix. It also keeps the narrowing to 32 bits
  // below lossless.
  if (text.size() > kMaxWrite) return std::unexpected(FramingError{std::string(kTooLarge)});
  const auto length = static_cast<std::uint32_t>(text.size());
  std::string bytes(sizeof length, '\0');
  std::memcpy(bytes.data(), &length, sizeof length);
  bytes += text;
  return bytes;
}

std::expected<void, FramingError> write_bytes(int fd, std::string_view bytes) {
  if (!write_all(fd, bytes)) return std::unexpected(system_error(errno));
  return {};  // a descriptor has nothing buffered to flush
}

std::expected<void, FramingError> write(int fd, const Json& value) {
  auto bytes = encode(value);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return write_bytes(fd, *bytes);
}

}  // namespace quorvia::host::native

namespace quorvia::host {

std::vector<Json> chunked(const Json& message, std::string_view id) {
  const std::string text = json::dump(message);
  std::vector<std::string_view> pieces;
  // The pieces are views into `text`, which must stay alive and unchanged until they are copied
  // into the chunks. For example, 320000 characters give pieces of 150000, 150000 and 20000, sent
  // with index 0, 1 and 2 and total 3.
  for (std::string_view rest = text; !rest.empty();) {
    const std::string_view piece = text::first_chars(rest, kChunkChars);
    pieces.push_back(piece);
    rest.remove_prefix(piece.size());
  }
  if (pieces.size() <= 1) return {message};
  std::vector<Json> out;
  out.reserve(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    Json chunk = Json::object();
    chunk["type"] = "call_chunk";
    chunk["id"] = std::string(id);
    chunk["index"] = i;
    chunk["total"] = pieces.size();
    chunk["data"] = std::string(pieces[i]);
    out.push_back(std::move(chunk));
  }
  return out;
}

}  // namespace quorvia::host
