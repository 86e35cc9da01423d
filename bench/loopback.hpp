#pragma once
// Plain blocking HTTP/1.1 clients over loopback for the load benchmarks: one kept-alive connection per
// client, one whole answer read per request (by Content-Length or chunked framing).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvia::bench {

// A port nothing listens on now.
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t size = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A connected socket with Nagle off, or -1.
inline int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One kept-alive client: sends `request` and reads one whole answer into `buffer`.
struct Client {
  int fd = -1;
  std::string request;
  std::string buffer;

  // True when the answer came whole with status 200.
  bool exchange() {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    buffer.clear();
    std::size_t head_end = std::string::npos;
    std::size_t want = std::string::npos;
    bool chunked = false;
    char chunk[16384];
    for (;;) {
      if (head_end != std::string::npos) {
        if (!chunked && buffer.size() >= want) break;
        if (chunked && buffer.size() >= head_end + 9 && buffer.ends_with("\r\n0\r\n\r\n")) break;
      }
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      if (head_end == std::string::npos) {
        head_end = buffer.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        std::string head = buffer.substr(0, head_end);
        std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
        if (const auto at = head.find("content-length: "); at != std::string::npos) {
          want = head_end + 4 + std::stoul(head.substr(at + 16));
        } else if (head.find("transfer-encoding: chunked") != std::string::npos) {
          chunked = true;
        } else {
          return false;
        }
      }
    }
    return buffer.starts_with("HTTP/1.1 200");
  }
};

}  // namespace quorvia::bench
