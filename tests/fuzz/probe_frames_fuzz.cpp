// A WebSocket text message between the desktop and a probe host, from either side. Decoding takes any
// text and answers a frame or one of its two sentences; a frame goes through what both ends read from it
// before acting on its type (its id, its outcome, the proof of the first frame) and writes back out to
// text that decodes to the same frame.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/browser/probe.hpp"
#include "backend/browser/protocol.hpp"
#include "backend/common/json.hpp"
#include "tests/fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvia;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto frame = protocol::decode(text);
  if (!frame) {
    FUZZ_CHECK(frame.error() == protocol::kNotJson || frame.error() == protocol::kNoType);
    return 0;
  }
  FUZZ_CHECK(frame->is_object() && (*frame)["type"].is_string());

  const std::string written = protocol::encode(*frame);
  auto again = protocol::decode(written);
  FUZZ_CHECK(again && protocol::encode(*again) == written);

  (void)probe::id_of(*frame);
  (void)protocol::outcome_of(*frame, "failed");
  if (auto proof = json::string_at(*frame, "proof")) (void)protocol::verify_proof("pairing-key", "nonce", *proof);
  if (auto name = json::string_at(*frame, "name")) {
    if (auto normal = protocol::normalize_name(*name)) FUZZ_CHECK(protocol::is_machine_name(*normal));
  }
  return 0;
}
