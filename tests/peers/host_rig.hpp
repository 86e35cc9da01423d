#pragma once
// A browser set up for the probe host, for the tests and benchmarks of the road from a desktop's probe link
// through the built program (as the browser starts it) to tests/peers/fake_ext.py, which plays the browser
// and its extension. `HostRig` makes the identity, the launcher and the native host manifest in a home
// folder of its own, and records the test process as the running desktop; `LinkedDesktop` is the desktop
// end, the program's own probe link.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "backend/browser/probe.hpp"
#include "backend/common/json.hpp"
#include "backend/host/identity.hpp"
#include "tests/peers/script_peer.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::testing {

struct HostRig {
  TempDir dir;
  std::filesystem::path home = dir / "home";
  std::filesystem::path probe_home = dir / "probe";
  host::identity::Identity identity;
  std::filesystem::path manifest;

  explicit HostRig(std::string browser = "chrome");
  // Starts fake_ext.py (see its notes for `script`, which it reads from a file in `dir`), run by
  // `interpreter`: a link to python3 named as a browser makes that browser the host's parent.
  [[nodiscard]] std::unique_ptr<ScriptPeer> extension(const Json& script = Json::object(),
                                                      const std::filesystem::path& interpreter = "/usr/bin/python3");

 private:
  int scripts_ = 0;
};

// Starts a link of `probes` to the host of `identity`, named after it, without waiting.
void link_to_host(probe::Probes& probes, const host::identity::Identity& identity);

struct LinkedDesktop {
  probe::Probes probes{probe::Configure{.extension_version = "9.9.9"}};
  std::string name;

  ~LinkedDesktop();
  // Starts the link to the host of `identity`.
  void connect(const host::identity::Identity& identity);
  probe::CallResult request(std::string op, Json args,
                            std::chrono::steady_clock::duration timeout = std::chrono::seconds(10));
};

// The resident size of process `pid` in KiB, from /proc; -1 when it cannot be read. It tells nothing under
// the address sanitizer, which holds freed memory back for a while.
[[nodiscard]] long resident_kib(pid_t pid);
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kResidentSizeTells = false;
#else
inline constexpr bool kResidentSizeTells = true;
#endif

// What the host passes on to the extension of the link's first configure: once it arrived, the link is
// connected.
inline constexpr std::string_view kLinkConfigured =
    R"({"type":"settings","language":"","theme":"","extension_version":"9.9.9"})";

}  // namespace quorvia::testing
