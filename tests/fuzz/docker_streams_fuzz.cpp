// What the Docker Engine sends back: multiplexed log streams (whole, and live in pieces of any size), tar
// streams of container files, and the base64 path-stat header. The first byte picks the reader; the rest
// is the stream.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json.hpp"
#include "backend/common/text.hpp"
#include "backend/docker/docker.hpp"
#include "tests/fuzz/check.hpp"

namespace {

using namespace quorvia;

// Lines as shown: at most this many characters and the ellipsis.
constexpr std::size_t kShownChars = 4001;

std::vector<docker::LogLine> all_lines(docker::LogLines& reader, const std::vector<std::string>& chunks) {
  std::vector<docker::LogLine> lines;
  for (const auto& chunk : chunks) {
    for (auto& line : reader.push(chunk)) lines.push_back(std::move(line));
  }
  for (auto& line : reader.finish()) lines.push_back(std::move(line));
  return lines;
}

// A live log read in the pieces the input names gives the lines it gives read in one piece.
void live_log(FuzzedDataProvider& input, bool tty) {
  std::vector<std::string> chunks;
  std::string whole;
  while (input.remaining_bytes() > 0) {
    chunks.push_back(input.ConsumeRandomLengthString(256));
    whole += chunks.back();
  }
  docker::LogLines pieces(tty);
  const auto lines = all_lines(pieces, chunks);
  docker::LogLines at_once(tty);
  FUZZ_CHECK(all_lines(at_once, {whole}) == lines);
  for (const auto& [stream, text] : lines) {
    FUZZ_CHECK(text::char_count(text) <= kShownChars);
    FUZZ_CHECK(!tty || stream == docker::Stream::out);
  }
}

void whole_log(std::string_view framed) {
  const auto [out, err] = docker::demux(framed);
  FUZZ_CHECK(out.size() + err.size() <= framed.size());
}

void tar(std::string_view bytes, std::size_t limit) {
  const docker::Listing listing = docker::tar_children(bytes, limit);
  FUZZ_CHECK(listing.entries.size() <= limit);
  for (const auto& entry : listing.entries) {
    FUZZ_CHECK(!entry.name.empty() && entry.name.find('/') == std::string::npos);
    (void)docker::entry_json(entry);
  }
  // A sparse entry may hold more than the stream; the read limit still caps what is kept.
  constexpr std::size_t kReadLimit = 1 << 20;
  if (auto file = docker::untar_file(bytes, kReadLimit)) {
    FUZZ_CHECK(file->size() <= kReadLimit);
  } else {
    FUZZ_CHECK(!file.error().empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  switch (input.ConsumeIntegralInRange(0, 4)) {
    case 0:
      live_log(input, false);
      break;
    case 1:
      live_log(input, true);
      break;
    case 2:
      whole_log(input.ConsumeRemainingBytesAsString());
      break;
    case 3: {
      const auto limit = input.ConsumeIntegralInRange<std::size_t>(0, 64);
      tar(input.ConsumeRemainingBytesAsString(), limit);
      break;
    }
    default:
      (void)docker::path_stat(input.ConsumeRemainingBytesAsString());
      break;
  }
  return 0;
}
