// GET /api/v1/config/system-settings from eight clients at once over loopback to `quorvia-dev serve` (a
// child process on a data folder of its own): 100,000 requests on kept-alive connections. Prints the
// requests per second, the latency percentiles, and the server's anonymous memory before and after, each
// read once the server has been idle long enough to give freed memory back.
//
// Usage: load_bench [--server-cpus LIST] [--client-cpus LIST], LIST as "2,3". Pinned to separate CPUs,
// the clients no longer take the server's CPUs from it, and the percentiles are the server's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/app/dev_server.hpp"
#include "backend/common/memory.hpp"
#include "bench/loopback.hpp"
#include "tests/support/build_tree.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kClients = 8;
constexpr int kRequests = 100'000;
constexpr int kWarmUp = 2'000;

using quorvia::bench::Client;
using quorvia::bench::connect_to;
using quorvia::bench::free_port;

long anon_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
  }
  return -1;
}

// Waits out the server's idle time before its heap is trimmed.
void let_server_idle() { std::this_thread::sleep_for(quorvia::memory::kIdleTrimDelay + std::chrono::seconds(1)); }

// Pins the calling thread, and the threads and programs it starts after, to the CPUs of `list` ("2,3").
bool pin_to(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream in(list);
  std::string cpu;
  while (std::getline(in, cpu, ',')) {
    try {
      CPU_SET(std::stoi(cpu), &set);
    } catch (const std::exception&) {
      return false;
    }
  }
  return CPU_COUNT(&set) > 0 && ::sched_setaffinity(0, sizeof set, &set) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server_cpus, client_cpus;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--server-cpus" && i + 1 < argc) {
      server_cpus = argv[++i];
    } else if (arg == "--client-cpus" && i + 1 < argc) {
      client_cpus = argv[++i];
    } else {
      std::fprintf(stderr, "usage: load_bench [--server-cpus LIST] [--client-cpus LIST]\n");
      return 2;
    }
  }
  const auto dir =
      std::filesystem::temp_directory_path() / ("quorvia-load-bench-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  const int port = free_port();
  const std::string bin = quorvia::testing::dev_bin().string();
  int out[2];
  if (::pipe(out) != 0) return 1;
  const pid_t server = ::fork();
  if (server == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::setenv("QUORVIA_DATA_DIR", (dir / "data").c_str(), 1);
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("SPDLOG_LEVEL", "warn", 1);
    if (!server_cpus.empty() && !pin_to(server_cpus)) std::_Exit(126);
    const std::string port_text = std::to_string(port);
    ::execl(bin.c_str(), bin.c_str(), "serve", "--port", port_text.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  const auto stop_server = [&] {
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };

  // The server is up once it prints the address to open, whose key each request carries in its cookie.
  ::close(out[1]);
  std::string line;
  for (char c = 0; ::read(out[0], &c, 1) == 1 && c != '\n';) line += c;
  ::close(out[0]);
  const auto key_at = line.find("?dev_key=");
  if (!line.starts_with("Open ") || key_at == std::string::npos) {
    std::fprintf(stderr, "quorvia-dev serve did not start\n");
    stop_server();
    return 1;
  }
  const auto cookie =
      quorvia::dev_server::cookie_name(static_cast<std::uint16_t>(port)) + "=" + line.substr(key_at + 9);

  const std::string request = "GET /api/v1/config/system-settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nCookie: " + cookie + "\r\nConnection: keep-alive\r\n\r\n";
  if (!client_cpus.empty() && !pin_to(client_cpus)) {
    std::fprintf(stderr, "cannot pin the clients to CPUs %s\n", client_cpus.c_str());
    stop_server();
    return 1;
  }
  std::vector<Client> clients(kClients);
  for (auto& c : clients) {
    c.fd = connect_to(port);
    c.request = request;
  }
  for (int i = 0; i < kWarmUp; ++i) {
    if (!clients[i % kClients].exchange()) {
      std::fprintf(stderr, "warm-up request failed\n");
      stop_server();
      return 1;
    }
  }
  let_server_idle();
  const long anon_before = anon_kib(server);

  std::vector<std::vector<double>> latencies(kClients);
  std::vector<int> failures(kClients, 0);
  const auto began = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      auto& mine = latencies[t];
      mine.reserve(kRequests / kClients);
      for (int i = 0; i < kRequests / kClients; ++i) {
        const auto start = Clock::now();
        if (!clients[t].exchange()) {
          ++failures[t];
          return;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  let_server_idle();
  const long anon_after = anon_kib(server);

  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  int failed = 0;
  for (int f : failures) failed += f;
  const auto at = [&](double q) { return all.empty() ? 0.0 : all[static_cast<std::size_t>(q * (all.size() - 1))]; };
  std::printf("GET system-settings, %d clients over loopback: %zu requests (%d clients failed), %.0f per second\n",
              kClients, all.size(), failed, all.size() / seconds);
  if (!server_cpus.empty() || !client_cpus.empty()) {
    std::printf("server on CPUs %s, clients on CPUs %s\n", server_cpus.empty() ? "any" : server_cpus.c_str(),
                client_cpus.empty() ? "any" : client_cpus.c_str());
  }
  std::printf("latency: p50 %.1f us, p90 %.1f us, p99 %.1f us, max %.1f us\n", at(0.5), at(0.9), at(0.99),
              all.empty() ? 0.0 : all.back());
  std::printf("server anonymous memory: %ld KiB before, %ld KiB after (%+ld KiB)\n", anon_before, anon_after,
              anon_after - anon_before);
  for (auto& c : clients) ::close(c.fd);
  stop_server();
  return failed == 0 ? 0 : 1;
}
