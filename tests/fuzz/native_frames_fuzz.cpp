// The extension's side of native messaging: any bytes on the probe host's standard input. Reading them
// message by message must end in an error sentence or at the end of the input, and every message read
// must be written out and read back to the same text.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/common/fd.hpp"
#include "backend/common/json.hpp"
#include "backend/host/native.hpp"
#include "tests/fuzz/check.hpp"

namespace {

using namespace quorvia;

// A descriptor that reads back `bytes` from the start.
Fd holding(std::string_view bytes) {
  Fd fd(::memfd_create("frames", MFD_CLOEXEC));
  FUZZ_CHECK(fd.get() >= 0);
  FUZZ_CHECK(write_all(fd.get(), bytes));
  FUZZ_CHECK(::lseek(fd.get(), 0, SEEK_SET) == 0);
  return fd;
}

void round_trip(const Json& message) {
  auto bytes = host::native::encode(message);
  if (!bytes) {
    FUZZ_CHECK(bytes.error().message == host::native::kTooLarge);
    return;
  }
  Fd fd = holding(*bytes);
  auto again = host::native::read(fd.get());
  FUZZ_CHECK(again && *again && json::dump(**again) == json::dump(message));
  auto end = host::native::read(fd.get());
  FUZZ_CHECK(end && !*end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fd fd = holding(std::string_view(reinterpret_cast<const char*>(data), size));
  // Each message takes at least its 4-byte prefix, so the loop ends within size / 4 + 1 reads.
  for (std::size_t reads = 0; reads <= size / 4; ++reads) {
    auto message = host::native::read(fd.get());
    if (!message) {
      FUZZ_CHECK(!message.error().message.empty());
      return 0;
    }
    if (!*message) return 0;
    FUZZ_CHECK((*message)->is_object());
    round_trip(**message);
  }
  FUZZ_CHECK(!"more messages than the input can hold");
  return 0;
}
