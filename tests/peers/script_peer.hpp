#pragma once
// A test peer written in Python that reports what it sees as one JSON line per event on its standard output
// and takes JSON commands, one per line, on its standard input (fake_ext.py, fake_desktop.py).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/common/json.hpp"

namespace quorvia::testing {

class ScriptPeer {
 public:
  // Runs `interpreter` (the system's python3, which has python3-websockets; or a link to it, whose name the
  // system then gives the process) on tests/peers/`script` with `args`, in process group of its own.
  ScriptPeer(std::string_view script, std::vector<std::string> args,
             std::filesystem::path interpreter = "/usr/bin/python3");
  ~ScriptPeer();
  ScriptPeer(const ScriptPeer&) = delete;
  ScriptPeer& operator=(const ScriptPeer&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Writes one command line.
  void send(const Json& command);
  // Closes the script's standard input.
  void close_input();
  // The next event, within `limit`; none when the time ran out or the script ended.
  std::optional<Json> next_event(std::chrono::milliseconds limit);
  // Reads events until one for which `match` is true, within `limit`.
  std::optional<Json> wait_event(const std::function<bool(const Json&)>& match,
                                 std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Every event read so far.
  [[nodiscard]] const std::vector<Json>& seen() const { return seen_; }
  // Ends the script (SIGTERM to its group) and answers every event it wrote.
  std::vector<Json> stop();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
  std::vector<Json> seen_;
};

}  // namespace quorvia::testing
