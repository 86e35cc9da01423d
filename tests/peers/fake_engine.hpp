#pragma once
// A stand-in for the Docker Engine, for tests: an HTTP/1.1 peer on a Unix socket of the test's own that
// answers the Engine API paths a test scripts (`on`) and records every request it reads. Unscripted paths
// answer 404 with Docker's {"message": ...} shape. An answer may carry extra headers (the archive's path
// stat), be chunked (progress and log streams), be made piece by piece as it goes out, stream pieces as the test hands
// them over for as long as it likes (a followed log), wait before it starts, or never come at all. The peer runs on a
// thread of its own.
//
//   testing::FakeEngine engine;                                      // listening at engine.socket()
//   engine.on("GET", "/info", {.body = R"({"ServerVersion":"27.1.1"})"});
//   docker::Engine client{.docker_host = engine.host()};
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvia::testing {

struct EngineRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::string path;    // the bare path
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A body that goes out piece by piece as the test pushes them, to every connection that answers with it,
// and ends only when the test ends it. Thread-safe.
class LiveBody {
 public:
  LiveBody();
  void push(std::string piece);
  void end();

  struct State;
  [[nodiscard]] const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

struct EngineAnswer {
  std::uint16_t status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // further header fields
  std::string body;
  std::shared_ptr<LiveBody> live;   // when set, the body goes out chunked as it is pushed
  std::vector<std::string> chunks;  // when set, the body goes out chunked, one HTTP chunk each
  // When set, the body goes out chunked, one HTTP chunk per call, until a call gives the empty text: for a
  // body too large to hold. Each request calls its own copy, so state captured by value starts afresh.
  std::function<std::string()> source;
  std::chrono::milliseconds delay{0};  // pause before anything is written
  bool silent = false;                 // never answer; the connection stays open
};

class FakeEngine {
 public:
  FakeEngine();  // listening on a fresh socket in a temporary folder of its own
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  [[nodiscard]] const std::filesystem::path& socket() const;
  [[nodiscard]] std::string host() const { return "unix://" + socket().string(); }  // for DOCKER_HOST

  // Answers every later request of that method and bare path; a `path` with a query ("/x?path=%2Fetc")
  // answers only that exact target, ahead of the bare path's answer.
  void on(std::string method, std::string path, EngineAnswer answer);
  [[nodiscard]] std::vector<EngineRequest> requests() const;
  [[nodiscard]] std::size_t connections() const;  // connections accepted

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// One frame of Docker's multiplexed stream: type (1 standard output, 2 standard error), big-endian length,
// payload.
[[nodiscard]] std::string log_frame(std::uint8_t type, std::string_view payload);

// The archive stat header's value: base64 of {"name","size","mode","mtime","linkTarget"}.
[[nodiscard]] std::string path_stat_header(std::string_view name, std::uint64_t size, std::uint64_t mode,
                                           std::string_view link_target = "");
inline constexpr std::uint64_t kStatDirectory = 1ull << 31;
inline constexpr std::uint64_t kStatLink = 1ull << 27;

}  // namespace quorvia::testing
