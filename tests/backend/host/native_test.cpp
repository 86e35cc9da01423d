/*
 * Checks the framing of native messages, a four-byte length followed by a JSON object, over real
 * pipes. read_of sends raw bytes from a second thread and turns each outcome of native::read into
 * a string, so values, errors and the end of input fit one table. The other tests pin the size
 * limits for reading and writing, and the splitting of long call results into chunks.
 */
#include "backend/host/native.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "backend/common/json.hpp"
#include "backend/common/text.hpp"

namespace quorvia::host {
namespace {

// Copies the number in the machine's own byte order, which is what native messaging uses. On a
// little-endian machine prefix(2) is 02 00 00 00.
std::string prefix(std::uint32_t length) {
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &length, 4);
  return bytes;
}

// What `native::read` makes of `bytes` followed by the end of the input.
std::string read_of(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // A pipe buffers a limited amount, so writing a large message before reading would block for
  // ever. Closing the write end is what gives the reader its end of input.
  std::thread writer([&] {
    (void)native::write_bytes(fds[1], bytes);
    ::close(fds[1]);
  });
  auto got = native::read(fds[0]);
  ::close(fds[0]);
  // The read end is closed before this join: if read gave up early, the writer may still be
  // blocked on a full pipe, and the close releases it.
  writer.join();
  if (!got) return "error: " + got.error().message;
  // An empty optional means that the input ended before the first byte of a message, which is not
  // an error.
  if (!*got) return "end";
  return json::dump(**got);
}

TEST(NativeMessages, ReadTakesOneObjectOrSaysWhyNot) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  // The length 67108865 is one byte over 64 MiB and is refused from the prefix, although just two
  // bytes follow. The last object is 13 bytes long, so a prefix of 14 makes it truncated. Its b
  // stays ahead of its a, so key order survives reading.
  const Case cases[] = {
      {"", "end"},
      {"\x01", "error: Truncated length prefix."},
      {std::string("\x01\x00\x00", 3), "error: Truncated length prefix."},
      {prefix(0), "error: Message is not valid JSON."},
      {prefix(67108865) + "{}", "error: Message of 67108865 bytes is too large."},
      {prefix(10) + "{}", "error: Truncated message body."},
      {prefix(2) + "[]", "error: Message must be a JSON object."},
      {prefix(3) + "\"a\"", "error: Message must be a JSON object."},
      {prefix(14) + R"({"b":1,"a":2})", "error: Truncated message body."},
      {prefix(13) + R"({"b":1,"a":2})", R"({"b":1,"a":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(read_of(c.bytes), c.want);
  }
}

// {"a":[0,0,...]} holds the object, the array and the zeros.
TEST(NativeMessages, AMessageOfTooManyValuesIsRefused) {
  const auto message = [](std::size_t zeros) {
    std::string text = R"({"a":[0)";
    for (std::size_t i = 1; i < zeros; ++i) text += ",0";
    text += "]}";
    return prefix(static_cast<std::uint32_t>(text.size())) + text;
  };
  // The object and the array count as values too: 999998 zeros make exactly 1000000 and pass, and
  // one more zero is refused.
  EXPECT_TRUE(read_of(message(native::kMaxReadValues - 2)).starts_with(R"({"a":[0,0,)"));
  // Only the start of a read message, so that a failure does not print megabytes.
  EXPECT_EQ(read_of(message(native::kMaxReadValues - 1)).substr(0, 100),
            "error: Message holds more than 1000000 values.");
}

TEST(NativeMessages, TheLargestBodyIsReadWhole) {
  // Spaces between the braces are legal JSON, so the body fills kMaxRead exactly and still parses
  // to an empty object.
  const std::string text = "{" + std::string(native::kMaxRead - 2, ' ') + "}";
  EXPECT_EQ(read_of(prefix(static_cast<std::uint32_t>(text.size())) + text), "{}");
}

TEST(NativeMessages, WritesUpToOneMebibyte) {
  // {"a":"xxx..."} is 8 bytes plus the string.
  const Json fits{{"a", std::string(native::kMaxWrite - 8, 'x')}};
  auto bytes = native::encode(fits);
  ASSERT_TRUE(bytes);
  // The limit applies to the body alone; the four prefix bytes come on top.
  EXPECT_EQ(bytes->size(), 4 + native::kMaxWrite);
  EXPECT_EQ(bytes->substr(0, 4), prefix(static_cast<std::uint32_t>(native::kMaxWrite)));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const Json over{{"a", std::string(native::kMaxWrite - 7, 'x')}};
  auto refused = native::write(fds[1], over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Message to Chrome exceeds 1 MiB.");
  // This message is small enough for the pipe's buffer, so no writer thread is needed.
  ASSERT_TRUE(native::write(fds[1], Json{{"n", 1}}));
  ::close(fds[1]);
  auto next = native::read(fds[0]);  // nothing of the refused message was written
  ::close(fds[0]);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(json::dump(**next), R"({"n":1})");
}

TEST(NativeMessages, LongCallResultsGoInPiecesOfWholeCharacters) {
  // {"type":"call_result","id":"7","data":"..."} around a text of n characters.
  const std::string head = R"({"type":"call_result","id":"7","data":")";
  auto message_of = [&](std::size_t chars, std::string_view unit) {
    std::string text;
    // The 2 stands for the closing quote and brace, so the dump has exactly chars characters,
    // however many bytes the unit takes.
    for (std::size_t i = head.size() + 2; i < chars; ++i) text += unit;
    return Json{{"type", "call_result"}, {"id", "7"}, {"data", text}};
  };
  const Json exact = message_of(kChunkChars, "a");
  ASSERT_EQ(text::char_count(json::dump(exact)), kChunkChars);
  // A message exactly at the limit goes out unchanged, not wrapped as a single chunk.
  EXPECT_EQ(chunked(exact, "7"), std::vector<Json>{exact});

  // The units take one, two and four bytes in UTF-8 yet give the same two pieces, so the limit
  // counts characters, not bytes.
  for (std::string_view unit : {"a", "é", "😀"}) {
    SCOPED_TRACE(std::string(unit));
    const Json longer = message_of(kChunkChars + 1, unit);
    const auto pieces = chunked(longer, "7");
    ASSERT_EQ(pieces.size(), 2u);
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i]["type"], "call_chunk");
      EXPECT_EQ(pieces[i]["id"], "7");
      EXPECT_EQ(pieces[i]["index"], i);
      EXPECT_EQ(pieces[i]["total"], 2);
      const auto data = pieces[i]["data"].get<std::string>();
      EXPECT_TRUE(text::valid_utf8(data));
      joined += data;
    }
    // One character over the limit leaves just the closing brace for the second piece.
    EXPECT_EQ(text::char_count(pieces[1]["data"].get<std::string>()), 1u);
    EXPECT_EQ(joined, json::dump(longer));
  }
}

}  // namespace
}  // namespace quorvia::host
