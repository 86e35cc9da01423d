/*
 * Floods whoever connects from a coroutine that writes piece after piece and leaves its loop only
 * when a write fails. Impl::answer sends the head and then the body, adding to an atomic counter
 * that a test reads without the lock, while the drop flag is set under the mutex and wakes
 * wait_for_drop. The two memory functions stand apart and work through procfs: reset_peak_memory
 * goes before the work to be measured, peak_memory after it.
 */
#include "tests/peers/flood_peer.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <atomic>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "tests/peers/peer_io.hpp"
#include "tests/peers/peer_server.hpp"

namespace quorvia::testing {
namespace {

namespace asio = boost::asio;
constexpr std::size_t kFloodPiece = 64 * 1024;
// At 64 KiB a piece, 32768 full pieces would be needed to reach this length.
constexpr std::uint64_t kFloodDeclared = std::uint64_t{1} << 31;

}  // namespace

struct FloodPeer::Impl {
  Flood how;
  std::string prefix;
  PeerServer server;
  std::atomic<std::uint64_t> written{0};
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool dropped = false;

  void note_drop() {
    std::lock_guard lock(mutex);
    dropped = true;
    changed.notify_all();
  }

  asio::awaitable<bool> answer(PeerServer::Socket socket) {
    const bool chunked = how == Flood::chunked;
    const std::string framing =
        chunked ? std::string("Transfer-Encoding: chunked\r\n") : fmt::format("Content-Length: {}\r\n", kFloodDeclared);
    const std::string head = head_text(200, {{"Content-Type", "application/json"}}, framing);
    auto [hec, hn] = co_await asio::async_write(*socket, asio::buffer(head), kTuple);
    (void)hn;
    if (hec) {
      note_drop();
      co_return false;
    }
    const std::string filler(kFloodPiece, 'x');
    // Fills the first piece up to 64 KiB: a prefix of 100 bytes takes 65436 bytes of filler. A
    // longer prefix goes out whole without filler, as the min keeps the unsigned subtraction from
    // wrapping.
    std::string first = prefix + filler.substr(0, kFloodPiece - std::min(kFloodPiece, prefix.size()));
    for (bool start = true;; start = false) {
      const std::string& body = start ? first : filler;
      const std::string piece = chunked ? fmt::format("{:x}\r\n{}\r\n", body.size(), body) : body;
      auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(piece), kTuple);
      (void)n;
      if (ec) {
        note_drop();
        co_return false;
      }
      // Chunk sizes and line ends are left out, and a piece whose write failed is not counted.
      written += body.size();
    }
  }
};

FloodPeer::FloodPeer(Flood how, std::string prefix) : impl_(std::make_shared<Impl>()) {
  // Both fields are set before the server starts, since answer reads them without a lock.
  impl_->how = how;
  impl_->prefix = std::move(prefix);
  impl_->server.start([impl = impl_.get()](PeerServer::Socket socket, IncomingRequest) -> asio::awaitable<bool> {
    co_return co_await impl->answer(std::move(socket));
  });
}

// The handler holds a bare pointer to Impl, so the server is stopped while Impl still exists.
FloodPeer::~FloodPeer() { impl_->server.stop(); }

std::string FloodPeer::url() const { return impl_->server.url(); }

std::uint64_t FloodPeer::bytes_written() const { return impl_->written.load(); }

bool FloodPeer::wait_for_drop(std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [this] { return impl_->dropped; });
}

bool reset_peak_memory() {
  // What earlier work freed but the allocator kept would count towards the next peak; it is given back first.
  malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  // Writing 5 here makes Linux reset VmHWM; the flush forces the write out, so that the stream's
  // state tells whether it was accepted.
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

std::uint64_t peak_memory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("VmHWM:")) continue;
    std::istringstream fields(line.substr(6));
    std::uint64_t kib = 0;
    fields >> kib;
    // The kernel reports KiB: a line with 12345 kB gives 12641280 bytes.
    return kib * 1024;
  }
  return 0;
}

}  // namespace quorvia::testing
