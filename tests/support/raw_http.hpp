#pragma once
// A client that writes exactly the bytes it is given: framing mistakes, missing or odd headers and chunked
// bodies are what some tests need, and a real client would not produce them.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvia::testing {

class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);

  void write(std::string_view bytes);

  struct Answer {
    int status = 0;
    std::string head;  // status line and header fields, ending with the blank line
    std::string body;
  };
  // The next answer (its body by Content-Length); nothing when the server closed the connection instead.
  std::optional<Answer> read();

  // True once the server has closed its side.
  bool closed_by_server();

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
  std::string pending_;
};

}  // namespace quorvia::testing
