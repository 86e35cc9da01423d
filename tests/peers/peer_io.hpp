#pragma once
// Socket helpers shared by the loopback peers (only their .cpp files include this).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>

namespace quorvia::testing {

// Completes an operation with its error code in a tuple instead of throwing it.
inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// Waits `d` on the socket's executor; true when the client closed the connection meanwhile. Early bytes of
// a next request do not end the pause.
inline boost::asio::awaitable<bool> pause(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds d) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  using tcp = asio::ip::tcp;
  if (d.count() <= 0) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto won = co_await (timer.async_wait(kTuple) || socket.async_wait(tcp::socket::wait_read, kTuple));
  if (won.index() == 0) co_return false;
  char c = 0;
  boost::system::error_code ec;
  const std::size_t n = socket.receive(asio::buffer(&c, 1), tcp::socket::message_peek, ec);
  if (ec || n == 0) co_return true;
  co_await timer.async_wait(kTuple);
  co_return false;
}

}  // namespace quorvia::testing
