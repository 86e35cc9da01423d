#pragma once
// The opened backend. The shell (or the developer tool) opens it once with `App::open`, hands every page
// request to `App::request`, and runs `App::shutdown` once on exit.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend/common/async.hpp"

namespace quorvia::api {
class Router;
}

namespace quorvia {

struct State;

struct Options {
  std::filesystem::path data_dir;
  std::filesystem::path probe_home;
  std::filesystem::path home;
  std::filesystem::path extensions_root;
  std::filesystem::path recordings_dir;
  std::filesystem::path skills_dir;
  std::string anthropic_url;
  std::string cloud_url;
  std::string docker_host;
  bool start_background = true;

  // Every folder and address from the process environment; creates nothing and cannot fail.
  [[nodiscard]] static Options defaults();
};

// The failing step's message.
struct OpenError {
  std::string message;
};

// Status and body text of one in-process request, named (`App::request` answers them as a pair).
struct Reply {
  int status = 0;
  std::string body;
  Reply() = default;
  Reply(int s, std::string b) : status(s), body(std::move(b)) {}
  Reply(std::pair<int, std::string> answer) : status(answer.first), body(std::move(answer.second)) {}  // NOLINT
};

class App {
 public:
  // Prepares the data folder and the database, builds the shared state and the route table, and (unless
  // `start_background` is false) starts the background work. Only the folder, database, install-id and
  // key steps can fail; everything built so far is released then.
  [[nodiscard]] static std::expected<std::shared_ptr<App>, OpenError> open(Options options);

  // Winds the outside-facing work down in order; never fails. Callers bound the whole call.
  asio::awaitable<void> shutdown();

  // Runs one request through the route table, as the page's bridge does. The method's ASCII letters are
  // upper-cased and a text that is no HTTP method runs as GET; a non-empty body is sent as JSON, unparsed.
  // A target that is no request target (empty, no leading "/", a blank or another character a target may
  // not hold) answers 400 {"detail":"Bad request: <reason>"}. Every outcome is a status and the whole
  // body as text, invalid UTF-8 replaced; an exception that escapes the table is logged and answered 500.
  // Only a request cut by a stop (the program quitting) ends with the stop's exception instead. The request takes its
  // place in line during this call, before the answer is awaited, so calls made one after another from one thread
  // arrive in that order.
  asio::awaitable<std::pair<int, std::string>> request(std::string method, std::string target, std::string body) const;

  // Hands a page event to the telemetry sender unchanged; false when it was refused.
  bool track_json(std::string_view name, std::string_view props_text);

  [[nodiscard]] const std::shared_ptr<State>& state() const { return state_; }
  [[nodiscard]] const api::Router& router() const { return *router_; }

  ~App();

 private:
  App(std::shared_ptr<State> state, std::unique_ptr<api::Router> router);
  std::shared_ptr<State> state_;
  std::unique_ptr<api::Router> router_;
};

}  // namespace quorvia
