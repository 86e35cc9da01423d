#pragma once
// PostgreSQL peers for the tests.
//
// `postgres_server()` is a real, throw-away PostgreSQL 15 cluster (Debian's server binaries): created in a
// temporary folder on first use, listening on a free 127.0.0.1 port with TLS on (a self-signed
// certificate made for the fixture, so "require" connects and "verify" does not), one superuser that
// signs in with a SCRAM password, and messages in English. It is started at most once per test
// executable and stopped, with its folder removed, when the executable exits. As root the server runs as
// the user "nobody" (PostgreSQL refuses to run as root).
//
// `SilentPostgres` accepts connections and never says a word. `StallingPostgres` speaks just enough of the
// protocol to let a client in (it refuses TLS, accepts any user without a password) and then never
// answers a query.
#include <cstdint>
#include <string>
#include <thread>

namespace quorvia::testing {

struct PostgresServer {
  std::uint16_t port = 0;
  std::string user;
  std::string password;
  std::string database;  // one that exists
  std::string error;     // why the server could not be started ("" when it runs)
};

// The shared server, its databases in UTF8; check `error` first.
[[nodiscard]] const PostgresServer& postgres_server();
// A second cluster like it whose databases are SQL_ASCII (what a C or POSIX locale gives): the server
// stores whatever bytes it is sent and counts characters as bytes.
[[nodiscard]] const PostgresServer& postgres_ascii_server();

// A listening socket on 127.0.0.1 whose connections are never accepted: the TCP handshake completes,
// nothing is ever read or answered.
class SilentPostgres {
 public:
  SilentPostgres();
  ~SilentPostgres();
  SilentPostgres(const SilentPostgres&) = delete;
  SilentPostgres& operator=(const SilentPostgres&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Answers TLS requests with "N", a start-up with AuthenticationOk and ReadyForQuery, then only reads.
class StallingPostgres {
 public:
  StallingPostgres();
  ~StallingPostgres();
  StallingPostgres(const StallingPostgres&) = delete;
  StallingPostgres& operator=(const StallingPostgres&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  void serve();
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace quorvia::testing
