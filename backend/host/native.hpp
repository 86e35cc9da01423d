#pragma once
// The native-messaging connection between the probe host and the browser extension: on the host's
// standard input and output, each message a 4-byte length in this machine's byte order followed by that
// many bytes of UTF-8 JSON text, which must be an object. Also the splitting of a long side-panel answer
// into `call_chunk` messages. Both roads match messages by the id text of `probe::id_of`.
//
// The functions hold no state and may run on any thread; one descriptor must not be read (or written) by
// two threads at once.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json_fwd.hpp"

namespace quorvia::host::native {

// The largest body read from the extension and the largest written to it, in bytes.
inline constexpr std::size_t kMaxRead = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxWrite = 1024 * 1024;
// The most JSON values a message read may hold. The extension's large messages are page text and images,
// a few values of long strings; a message of short values past this is refused before it is built.
inline constexpr std::size_t kMaxReadValues = 1'000'000;

inline constexpr std::string_view kTooLarge = "Message to Chrome exceeds 1 MiB.";

// The failure of reading or writing one message; `message` is one of the sentences below or the system's
// description of a failed read or write.
struct FramingError {
  std::string message;
};

// One message from `fd`: the object, nothing when the input ended before the first byte of a message, or
// "Truncated length prefix.", "Message of N bytes is too large." (nothing of the body is read), "Truncated
// message body.", "Message is not valid JSON.", "Message holds more than N values." or "Message must be a
// JSON object.". Blocks until a whole message is in.
[[nodiscard]] std::expected<std::optional<Json>, FramingError> read(int fd);

// The bytes of one message (length prefix and compact JSON); `kTooLarge` when the text is over `kMaxWrite`.
[[nodiscard]] std::expected<std::string, FramingError> encode(const Json& value);

// Writes bytes made by `encode` whole, retrying short writes.
[[nodiscard]] std::expected<void, FramingError> write_bytes(int fd, std::string_view bytes);
// `encode`, then `write_bytes`; nothing is written when the value is too large.
[[nodiscard]] std::expected<void, FramingError> write(int fd, const Json& value);

}  // namespace quorvia::host::native

namespace quorvia::host {

// A `call_result` whose compact JSON is longer than this many characters goes out in pieces.
inline constexpr std::size_t kChunkChars = 150000;

// The messages that carry `message`: itself when its compact JSON has at most `kChunkChars` characters;
// else {"type": "call_chunk", "id", "index", "total", "data"} pieces of `kChunkChars` characters (the last
// holds the rest) whose "data" joined in order give back that text. No character is split.
[[nodiscard]] std::vector<Json> chunked(const Json& message, std::string_view id);

}  // namespace quorvia::host
