#pragma once
// A paired browser probe on the far end of a link, for the browser tools' tests: it takes the desktop's
// `req` frames and answers `res` frames ({"type": "res", "id", "ok", "result" | "error"}) from a script,
// or never answers. The link side behaves as the desktop's link does: request ids counted from 1, the
// failures and their sentences for a link that is down, lost, or whose probe does not answer in time.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/browser/probe.hpp"
#include "backend/common/json.hpp"
#include "backend/recordings/browser_recording.hpp"

namespace quorvia::testing {

class FakeProbe {
 public:
  // Given the request frame, the reply frame, or nothing to leave it unanswered.
  using Script = std::function<std::optional<Json>(const Json& request)>;

  explicit FakeProbe(std::string machine) : machine_(std::move(machine)) {}

  void set_script(Script script);
  // Answers every request {"type": "res", "id", "ok": true, "result": result}.
  void answer_ok(Json result);
  // Answers every request with "ok" false and, when given, "error".
  void answer_error(std::optional<std::string> error);
  void never_answer();
  // The link's state ("connected", "reconnecting", ...) and last error.
  void set_state(std::string state, std::optional<std::string> last_error = std::nullopt);
  // The next request's frame cannot be written.
  void lose_connection();

  [[nodiscard]] std::vector<Json> requests() const;  // the `req` frames received, in order
  [[nodiscard]] std::shared_ptr<probe::Link> link();

 private:
  asio::awaitable<probe::RequestResult> request(std::string op, Json args, runtime::Clock::duration timeout);

  std::string machine_;
  mutable std::mutex mutex_;
  Script script_;
  std::string state_ = "connected";
  std::optional<std::string> last_error_;
  bool lost_ = false;
  std::uint64_t next_id_ = 1;
  std::vector<Json> requests_;
};

// The links of several fake probes, by machine name. Each re-send of the configure request is recorded
// with the theme it would carry.
class FakeProbes {
 public:
  FakeProbe& add(std::string machine);
  [[nodiscard]] const probe::Probes& probes() const { return probes_; }
  // The themes of the configure re-sends so far, oldest first.
  [[nodiscard]] std::vector<std::string> configure_resends() const;

 private:
  std::map<std::string, std::unique_ptr<FakeProbe>, std::less<>> by_name_;
  mutable std::mutex resends_mutex_;
  std::vector<std::string> resends_;
  probe::Probes probes_ = make();
  probe::Probes make();
};

// A recording that keeps what the browser tools feed it.
struct FakeRecording {
  std::mutex mutex;
  std::vector<std::string> machines;
  std::vector<std::pair<Json, Json>> frames;  // (image, mime)
  std::vector<Json> steps;
  [[nodiscard]] std::shared_ptr<recording::Recording> handle();
};

}  // namespace quorvia::testing
