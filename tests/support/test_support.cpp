/*
 * Gives tests control over file size limits, scratch files and loopback ports through POSIX calls
 * and std::filesystem. The size cap and the temporary folder undo themselves in their destructors;
 * the free functions share no state with them. The two port helpers complement each other:
 * free_port picks a number before a server starts, and listens_on tells whether this very process
 * came to hold it.
 */
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace quorvia::testing {

FileSizeCap::FileSizeCap(std::uint64_t bytes) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::system_error(errno, std::generic_category(), "getrlimit");
  before_cur_ = limit.rlim_cur;
  before_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  // Just the soft limit moves. The hard one stays as it was, so that even an unprivileged process
  // may raise the soft one again in the destructor.
  limit.rlim_cur = bytes;
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::system_error(errno, std::generic_category(), "setrlimit");
}

FileSizeCap::~FileSizeCap() {
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = before_cur_;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  // The handler comes back last, once the old limit holds again, so that no write in between meets
  // the cap with the signal's default action.
  std::signal(SIGXFSZ, before_handler_);
}

TempDir::TempDir() {
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto candidate = base / ("quorvia-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    // For a folder that already exists this gives false, so a clash of names leads to a new draw
    // rather than to a shared folder.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& file, std::string_view content) {
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << content;
  // Short content may still sit in the stream's buffer, so a failed write can first show at this
  // flush; a failed open shows here too.
  if (!out.flush()) throw std::runtime_error("could not write " + file.string());
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "no such file: " << path;
    return 0;
  }
  // Drops the file type bits: 0100644 becomes 0644.
  return st.st_mode & 07777;
}

std::uint16_t free_port() {
  constexpr std::uint16_t kLowest = 20000, kHighest = 32767;  // Linux lends 32768-60999 to outgoing connections
  thread_local std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> port(kLowest, kHighest);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port(pick)));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (bound) return ntohs(address.sin_port);
  }
  throw std::runtime_error("no free loopback port");
}

bool listens_on(std::uint16_t port) {
  // The socket inodes among this process's descriptors ("socket:[<inode>]").
  std::set<std::string> own;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code read_ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), read_ec).string();
    // "socket:[" is 8 characters and the closing bracket one more: "socket:[12345]" has 14, so
    // substr(8, 5) gives "12345".
    if (!read_ec && target.starts_with("socket:[") && target.ends_with(']'))
      own.insert(target.substr(8, target.size() - 9));
  }
  // Rows of "sl local_address rem_address st ... inode": the local port in hexadecimal after the colon,
  // state 0A for a listener, the inode tenth.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::vector<std::string> fields{std::istream_iterator<std::string>(row), std::istream_iterator<std::string>()};
      if (fields.size() < 10 || fields[3] != "0A") continue;
      const auto colon = fields[1].rfind(':');
      // For example "0100007F:1F90" gives 0x1F90, port 8080.
      if (colon == std::string::npos || std::stoul(fields[1].substr(colon + 1), nullptr, 16) != port) continue;
      if (own.contains(fields[9])) return true;
    }
  }
  return false;
}

}  // namespace quorvia::testing
