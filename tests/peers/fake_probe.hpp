#pragma once
// A paired browser probe host on a loopback port, for the tests of what runs over probe links (browser
// tools, recordings, bookmarks, the configure request, side-panel calls). It speaks the host's side of the
// real link: TLS with a self-signed certificate made for it, a WebSocket at /ws, "hello" with a fresh nonce,
// the proof check, "ready" with a browser's info and a first "status"; then it answers each "req" with a
// "res" from a script, or never, or drops the connection, and relays side-panel calls as "call" frames,
// keeping the desktop's "reply" frames. `pair` connects a registry's link to it and returns once that link
// is connected (the host has received its first configure request).
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/browser/probe.hpp"
#include "backend/common/json.hpp"
#include "backend/recordings/browser_recording.hpp"
#include "tests/peers/script_peer.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::testing {

class FakeProbe {
 public:
  // Given the request frame, the reply frame, or nothing to leave it unanswered.
  using Script = std::function<std::optional<Json>(const Json& request)>;

  explicit FakeProbe(std::string machine);
  ~FakeProbe();
  FakeProbe(const FakeProbe&) = delete;
  FakeProbe& operator=(const FakeProbe&) = delete;

  void set_script(Script script);
  // Answers every request {"type": "res", "id", "ok": true, "result": result}.
  void answer_ok(Json result);
  // Answers every request with "ok" false and, when given, "error".
  void answer_error(std::optional<std::string> error);
  void never_answer();
  // Drops the connection, without a close frame, when the next request arrives.
  void drop_on_request();

  // Pairs `probes` with this host under the machine name and waits until its link is connected.
  void pair(probe::Probes& probes);
  // Pairs `probes` with a listener at another port that accepts and never answers, so that the link stays
  // "connecting".
  void pair_stalled(probe::Probes& probes);

  // Sends {"type": "call", "id", "op", "args"} on the current connection as the host relays a side-panel
  // call; false when no connection is up. Not from a script, which runs on the host's own thread.
  bool send_call(const std::string& id, const std::string& op, const Json& args);
  // Sends {"type": "cancel", "id"}: the extension gave the call up.
  bool send_cancel(const std::string& id);
  // The desktop's "reply" frame for that call id, waiting at most `limit` for it to arrive.
  [[nodiscard]] std::optional<Json> wait_reply(const std::string& id,
                                               std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // `send_call`, then `wait_reply`.
  [[nodiscard]] std::optional<Json> call(const std::string& id, const std::string& op, const Json& args,
                                         std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Every "reply" frame received, in arrival order.
  [[nodiscard]] std::vector<Json> replies() const;

  [[nodiscard]] const std::string& machine() const { return machine_; }
  // Where it serves and how it proves itself, for a probe identity that names this host.
  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] const std::string& fingerprint() const;
  [[nodiscard]] static std::string_view pairing_key();
  // CPU time the host's own thread has used, in seconds: what a benchmark of the desktop leaves out.
  [[nodiscard]] double host_cpu_seconds() const;
  // The "req" frames received other than "configure", in order.
  [[nodiscard]] std::vector<Json> requests() const;
  // The args of the configure requests received, in order.
  [[nodiscard]] std::vector<Json> configures() const;
  // Waits until `count` configure requests have arrived; false when they did not within a few seconds.
  bool wait_configures(std::size_t count) const;

  struct Server;

 private:
  void received(const Json& frame);
  std::optional<Json> reply_to(const Json& request, bool& drop);
  bool send_frame(const Json& frame);
  void keep_reply(Json frame);

  std::string machine_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Script script_;
  bool drop_next_ = false;
  std::vector<Json> requests_;
  std::vector<Json> configures_;
  std::vector<Json> replies_;
  std::unique_ptr<Server> server_;
};

// Several fake hosts paired with one registry of their own, by machine name.
class FakeProbes {
 public:
  FakeProbes();
  ~FakeProbes();
  // Starts a host and pairs the registry with it.
  FakeProbe& add(std::string machine);
  [[nodiscard]] const probe::Probes& probes() const { return *probes_; }
  [[nodiscard]] probe::Probes& probes() { return *probes_; }

 private:
  std::unique_ptr<probe::Probes> probes_;
  std::map<std::string, std::unique_ptr<FakeProbe>, std::less<>> by_name_;
};

// A recording that keeps what the browser tools feed it.
struct FakeRecording {
  std::mutex mutex;
  std::vector<std::string> machines;
  std::vector<std::pair<Json, Json>> frames;  // (image, mime)
  std::vector<Json> steps;
  [[nodiscard]] std::shared_ptr<recording::Recording> handle();
};

// A self-signed certificate and its key for a loopback test peer, in PEM, with the fingerprint the desktop
// pins (SHA-256 of the DER bytes, lowercase hex).
struct PeerCertificate {
  std::string certificate_pem;
  std::string key_pem;
  std::string fingerprint;
};
[[nodiscard]] PeerCertificate make_peer_certificate();

}  // namespace quorvia::testing

namespace quorvia::testing {

// tests/peers/fake_probe.py, a probe host written apart from the desktop, run with a certificate the
// openssl program makes. Each thing it saw comes back as one JSON event (see the script's notes).
class PythonProbe {
 public:
  struct Options {
    std::string mode = "good";
    std::string kind = "browser";
    bool ipv6 = false;
    std::string pairing_key = "python-probe-pairing-key-0123456789abcdefgh";
  };
  // Starts the script; throws when it does not announce its port.
  explicit PythonProbe(Options options);
  PythonProbe() : PythonProbe(Options{}) {}
  ~PythonProbe();
  PythonProbe(const PythonProbe&) = delete;
  PythonProbe& operator=(const PythonProbe&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const std::string& fingerprint() const { return fingerprint_; }
  [[nodiscard]] const std::string& pairing_key() const { return options_.pairing_key; }
  // The fingerprint of another certificate, made the same way.
  [[nodiscard]] static std::string other_fingerprint();

  // Reads events until one for which `match` is true, within `limit`; none when the time ran out.
  std::optional<Json> wait_event(const std::function<bool(const Json&)>& match,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The "frame" event whose frame is a "req" with this op.
  std::optional<Json> wait_request(std::string_view op);
  // Stops the script and answers every event it wrote, those already read included.
  std::vector<Json> stop();

 private:
  Options options_;
  TempDir dir_;
  std::unique_ptr<ScriptPeer> script_;
  std::uint16_t port_ = 0;
  std::string fingerprint_;
};

}  // namespace quorvia::testing
