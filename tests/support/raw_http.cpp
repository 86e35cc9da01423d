/*
 * Speaks HTTP/1.1 byte by byte over one loopback connection, so a test controls exactly what is
 * sent. Bytes received beyond the current answer stay in pending_ and begin the next one, so
 * answers must be read in order.
 */
#include "tests/support/raw_http.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "backend/common/text.hpp"

namespace quorvia::testing {

namespace asio = boost::asio;

RawConnection::RawConnection(std::uint16_t port) { socket_.connect({asio::ip::make_address("127.0.0.1"), port}); }

void RawConnection::write(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

std::optional<RawConnection::Answer> RawConnection::read() {
  boost::system::error_code ec;
  // This may read past the blank line; head_end counts only up to and including it.
  const std::size_t head_end = asio::read_until(socket_, asio::dynamic_buffer(pending_), "\r\n\r\n", ec);
  if (ec) return std::nullopt;
  Answer a;
  a.head = pending_.substr(0, head_end);
  pending_.erase(0, head_end);
  // In "HTTP/1.1 200 OK" the three characters after the first space are "200".
  a.status = std::stoi(a.head.substr(a.head.find(' ') + 1, 3));
  std::size_t length = 0;
  const std::string lower = text::ascii_lower(a.head);
  // The header's name and colon are 15 characters; without the header the body is taken as empty.
  if (auto at = lower.find("content-length:"); at != std::string::npos) length = std::stoul(lower.substr(at + 15));
  if (pending_.size() < length) {
    asio::read(socket_, asio::dynamic_buffer(pending_), asio::transfer_exactly(length - pending_.size()), ec);
    if (ec) return std::nullopt;
  }
  a.body = pending_.substr(0, length);
  pending_.erase(0, length);
  return a;
}

bool RawConnection::closed_by_server() {
  char c = 0;
  boost::system::error_code ec;
  // Blocks until a byte or the close arrives; a byte means the connection is still open.
  asio::read(socket_, asio::buffer(&c, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

}  // namespace quorvia::testing
