/*
 * Gives tests real database clusters and two fakes that never answer a query. A Cluster builds
 * itself in its constructor by running openssl, initdb and pg_ctl in turn through run(), and
 * reports a failed step in info().error. Each accessor keeps its cluster in a function-local
 * static, so it is built on the first call and torn down at exit. The stalling fake serves clients
 * on its own thread until a byte on a pipe ends it.
 */
#include "tests/peers/postgres_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

namespace quorvia::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBin = "/usr/lib/postgresql/15/bin";
constexpr const char* kUser = "quorvia_test";
constexpr const char* kPassword = "s3cret-Pass";
constexpr const char* kServiceUser = "nobody";  // who runs the server when the tests run as root

// A socket bound to 127.0.0.1 on a port the system chose.
int bound_socket(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Runs a program (argv[0] looked up on PATH) with its output appended to `log`; its exit status, or -1.
int run(std::vector<std::string> argv, const fs::path& log) {
  // Only the server's programs change user: chown has to stay root, and openssl writes to the
  // folder before it is handed over.
  if (::geteuid() == 0 && argv.front().starts_with(kBin)) {
    argv.insert(argv.begin(), {"runuser", "-u", kServiceUser, "--"});
  }
  // Everything the child needs is made before the fork: the test process has other threads, so the
  // child may only make async-signal-safe calls.
  std::vector<char*> args;
  // These pointers reach into argv's strings, so argv must not change from here on.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    const int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, 0);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A program that could not be run gives 127 and one killed by a signal gives -1; callers treat
  // both as failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Cluster {
 public:
  // base_ stays empty if no folder could be made, which tells the destructor there is nothing to
  // remove. Otherwise the account details are filled in even when start() fails, so they do not
  // show that the server runs.
  explicit Cluster(std::string encoding) : encoding_(std::move(encoding)) {
    char pattern[] = "/tmp/quorvia-pg-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      info_.error = "no temporary folder";
      return;
    }
    base_ = pattern;
    info_.user = kUser;
    info_.password = kPassword;
    info_.database = "postgres";
    info_.error = start();
    if (!info_.error.empty()) info_.error += " (see " + (base_ / "log").string() + ")";
  }

  ~Cluster() {
    if (started_) run({std::string(kBin) + "/pg_ctl", "-D", data().string(), "-m", "immediate", "-w", "stop"}, log());
    std::error_code ignored;
    // After a failed start the folder stays, because the error text points to the log in it.
    if (!base_.empty() && info_.error.empty()) fs::remove_all(base_, ignored);
  }

  [[nodiscard]] const PostgresServer& info() const { return info_; }

 private:
  [[nodiscard]] fs::path data() const { return base_ / "data"; }
  [[nodiscard]] fs::path log() const { return base_ / "log"; }

  // The order matters: the password file, key and certificate must exist before chown gives them
  // to the server's user, and initdb must create the data folder before its configuration can be
  // extended. An empty result means the server runs.
  std::string start() {
    const fs::path bin = kBin;
    if (!fs::exists(bin / "initdb")) return "PostgreSQL 15 server programs are not installed";
    { std::ofstream(base_ / "pw") << kPassword << "\n"; }
    if (run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
             "-keyout", (base_ / "server.key").string(), "-out", (base_ / "server.crt").string()},
            log()) != 0) {
      return "openssl could not make the server certificate";
    }
    ::chmod((base_ / "server.key").c_str(), 0600);
    if (::geteuid() == 0) {
      // The server's user owns its folder, its password file and its key.
      if (run({"chown", "-R", kServiceUser, base_.string()}, log()) != 0) return "chown failed";
    }
    if (run({(bin / "initdb").string(), "--no-sync", "--no-locale", "-E", encoding_, "-U", kUser,
             "--pwfile=" + (base_ / "pw").string(), "--auth-local=trust", "--auth-host=scram-sha-256", "-D",
             data().string()},
            log()) != 0) {
      return "initdb failed";
    }
    std::uint16_t port = 0;
    const int probe = bound_socket(port);
    if (probe < 0) return "no free port";
    ::close(probe);
    {
      // Appending keeps initdb's file and its owner, and where a setting occurs twice the last one
      // counts. The enclosing block closes the file before pg_ctl reads it.
      std::ofstream conf(data() / "postgresql.conf", std::ios::app);
      conf << "listen_addresses = '127.0.0.1'\n"
           << "port = " << port << "\n"
           << "unix_socket_directories = '" << base_.string() << "'\n"
           << "ssl = on\n"
           << "ssl_cert_file = '" << (base_ / "server.crt").string() << "'\n"
           << "ssl_key_file = '" << (base_ / "server.key").string() << "'\n"
           << "fsync = off\n"
           << "lc_messages = 'C'\n";
    }
    if (run({(bin / "pg_ctl").string(), "-D", data().string(), "-l", (base_ / "server.log").string(), "-w", "-t", "60",
             "start"},
            log()) != 0) {
      return "the server did not start";
    }
    // Set only now, so the destructor does not try to stop a server that never came up.
    started_ = true;
    info_.port = port;
    return "";
  }

  std::string encoding_;
  fs::path base_;
  PostgresServer info_;
  bool started_ = false;
};

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a vanished client into a
// failed call instead of a SIGPIPE, which would end the test process.
bool write_bytes(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

const PostgresServer& postgres_server() {
  static const std::unique_ptr<Cluster> cluster = std::make_unique<Cluster>("UTF8");
  return cluster->info();
}

const PostgresServer& postgres_ascii_server() {
  static const std::unique_ptr<Cluster> cluster = std::make_unique<Cluster>("SQL_ASCII");
  return cluster->info();
}

SilentPostgres::SilentPostgres() {
  fd_ = bound_socket(port_);
  if (fd_ >= 0) ::listen(fd_, 16);
}

SilentPostgres::~SilentPostgres() {
  if (fd_ >= 0) ::close(fd_);
}

StallingPostgres::StallingPostgres() {
  fd_ = bound_socket(port_);
  if (fd_ < 0 || ::listen(fd_, 16) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) return;
  thread_ = std::thread([this] { serve(); });
}

StallingPostgres::~StallingPostgres() {
  // The byte wakes the poll in serve(), which has no timeout. The descriptors are closed only
  // after the join, since the thread uses them until then.
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

// One connection at a time: wait for the connection or the wake pipe, read messages, never answer a query.
void StallingPostgres::serve() {
  int conn = -1;
  std::vector<char> in;
  bool started = false;
  for (;;) {
    // While a client is connected the listening socket is not watched, so further clients wait in
    // its queue.
    std::array<pollfd, 2> fds = {pollfd{conn >= 0 ? conn : fd_, POLLIN, 0}, pollfd{wake_[0], POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[1].revents != 0) break;
    if (conn < 0) {
      conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      in.clear();
      started = false;
      continue;
    }
    char buffer[4096];
    const ssize_t n = ::recv(conn, buffer, sizeof(buffer), 0);
    if (n <= 0) {
      ::close(conn);
      conn = -1;
      continue;
    }
    in.insert(in.end(), buffer, buffer + n);
    // Before start-up, messages are a 4-byte length (itself included) and a 4-byte code.
    while (!started && in.size() >= 8) {
      // Going through unsigned char keeps bytes from 128 up from being sign-extended. The bytes 0
      // 0 0 8 4 210 22 47 give length 8 and code 4<<24 | 210<<16 | 22<<8 | 47 = 80877103, the TLS
      // request.
      const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])); };
      const std::uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
      const std::uint32_t code = byte(4) << 24 | byte(5) << 16 | byte(6) << 8 | byte(7);
      // A message may arrive in pieces: with length 84 and 50 bytes here, the rest is left to the
      // next recv.
      if (in.size() < length) break;
      in.erase(in.begin(), in.begin() + length);
      if (code == 80877103 || code == 80877104) {  // TLS or GSS encryption request: refused
        write_bytes(conn, "N", 1);
      } else if (code == 196608) {  // protocol 3.0 start-up: AuthenticationOk, ReadyForQuery (idle)
        // Each length counts itself but not the type letter: 8 is 4 plus a 4-byte zero status, 5
        // is 4 plus the state letter, so 15 bytes go out.
        const char reply[] = {'R', 0, 0, 0, 8, 0, 0, 0, 0, 'Z', 0, 0, 0, 5, 'I'};
        write_bytes(conn, reply, sizeof(reply));
        started = true;
      }
    }
  }
  if (conn >= 0) ::close(conn);
}

}  // namespace quorvia::testing
