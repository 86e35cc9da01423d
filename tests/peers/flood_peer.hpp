#pragma once
// A loopback HTTP/1.1 peer whose answers never end, for tests of how much of an answer a reader takes.
// Every request is answered 200 with `prefix` and then filler bytes for as long as the client reads:
// either under a declared Content-Length of 2^31 bytes, or as a chunked body without a last chunk. The
// peer counts the body bytes it wrote and notices when the client drops the connection.
//
// Also the process's peak memory, which such a test checks.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace quorvia::testing {

enum class Flood {
  declared,  // "Content-Length: 2147483648", then bytes until the client goes
  chunked,   // "Transfer-Encoding: chunked", then 64 KiB chunks until the client goes
};

class FloodPeer {
 public:
  explicit FloodPeer(Flood how, std::string prefix = {});
  ~FloodPeer();
  FloodPeer(const FloodPeer&) = delete;
  FloodPeer& operator=(const FloodPeer&) = delete;

  [[nodiscard]] std::string url() const;              // "http://127.0.0.1:<port>"
  [[nodiscard]] std::uint64_t bytes_written() const;  // body bytes, over all connections
  // Blocks until the client has dropped a connection the peer was writing to, or `limit` passed.
  bool wait_for_drop(std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Resets the process's peak resident memory (VmHWM) to what it holds now, once the allocator has given
// back what it keeps of freed memory; false where the system cannot.
bool reset_peak_memory();
// The process's peak resident memory (VmHWM) in bytes; 0 when it cannot be read.
[[nodiscard]] std::uint64_t peak_memory();

}  // namespace quorvia::testing
