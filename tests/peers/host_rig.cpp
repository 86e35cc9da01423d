/*
 * Sets up one browser's probe host on disk and gives a test both ends of the road. The rig's
 * constructor works in a fixed order, because installing the manifest needs the folder of the
 * identity made just before. That identity also supplies the port, fingerprint and key with which
 * link_to_host connects, so the desktop end matches the host by construction.
 */
#include "tests/peers/host_rig.hpp"

#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <string>

#include "backend/common/runtime.hpp"
#include "backend/host/install.hpp"
#include "backend/host/presence.hpp"

namespace quorvia::testing {

HostRig::HostRig(std::string browser) {
  identity = host::identity::init(host::identity::dir_for(probe_home, browser), "road-" + browser, free_port()).value();
  manifest = host::install::install(browser, identity.dir, home, build_dir() / "desktop" / "quorvia",
                                    read_file(source_dir() / "extension" / "manifest.json"))
                 .value();
  if (!host::presence::announce(probe_home, static_cast<std::uint32_t>(::getpid())))
    throw std::runtime_error("desktop.pid could not be written");
}

std::unique_ptr<ScriptPeer> HostRig::extension(const Json& script, const std::filesystem::path& interpreter) {
  // A file, because a script may carry whole pictures, more than one argument may hold.
  const auto file = dir / ("script-" + std::to_string(++scripts_) + ".json");
  // The counter gives script-1.json, then script-2.json, so a second extension of the same rig
  // leaves the first one's file alone.
  write_file(file, json::dump(script));
  return std::make_unique<ScriptPeer>(
      "fake_ext.py",
      std::vector<std::string>{"--manifest", manifest.string(), "--script-file", file.string(), "--env",
                               "QUORVIA_BROWSER_PROBE_HOME=" + probe_home.string()},
      interpreter);
}

void link_to_host(probe::Probes& probes, const host::identity::Identity& identity) {
  probes.connect(probe::Machine{.name = identity.name,
                                .host = "127.0.0.1",
                                .port = identity.port,
                                .fingerprint = identity.fingerprint,
                                .credential_id = "c"},
                 identity.key);
}

// Ends the links before the members they may still use are destroyed.
LinkedDesktop::~LinkedDesktop() { probes.stop_all(); }

void LinkedDesktop::connect(const host::identity::Identity& identity) {
  name = identity.name;
  link_to_host(probes, identity);
}

// Sends to the name that connect stored, so connect has to come first; the calling thread blocks
// until the result is there.
probe::CallResult LinkedDesktop::request(std::string op, Json args, std::chrono::steady_clock::duration timeout) {
  return runtime::block_on(probes.request(name, std::move(op), std::move(args), timeout));
}

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // stol skips the leading blanks and stops at the unit, so "2048 kB" gives 2048. A process that
    // has gone has no file to read, and the loop ends at once.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace quorvia::testing
