// Bringing the browsers set up earlier in line with this program at start: staged extension copies with
// another version than the one shipped, and launchers that name another executable.
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/host/install.hpp"

namespace quorvia::host::install {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kModule = "quorvia::host::install";

}  // namespace

// The refresh uses the result in two ways: as the version to compare and as the sign that a copy
// is there at all.
std::optional<std::string> extension_version(const fs::path& folder) {
  auto text = read_file(folder / "manifest.json");
  if (!text) return std::nullopt;
  auto manifest = json::parse(*text);
  if (!manifest) return std::nullopt;
  return json::string_at(*manifest, "version");
}

bool refresh_staged_extensions(const fs::path& source, const fs::path& extension_root, const fs::path& probe_home,
                               bool force) {
  const auto bundled = extension_version(source);
  // Not even `force` gets past this: a source without a readable version must not overwrite
  // working copies.
  if (!bundled) return false;
  std::vector<fs::path> places;
  for (std::string_view browser : kSupported) places.push_back(extension_root / browser);
  auto legacy = legacy_extension_dirs(extension_root, probe_home);
  for (fs::path* place : {&legacy.beside_root, &legacy.in_probe_home}) {
    // An empty place would make `extension_version` read manifest.json from the current folder.
    if (!place->empty()) places.push_back(std::move(*place));
  }

  bool restaged = false;
  for (const fs::path& place : places) {
    const auto staged = extension_version(place);
    if (!staged) continue;  // nothing is staged where no copy is
    // Versions are compared as plain text with no sense of newer or older, so "1.0" and "1.0.0"
    // count as different.
    if (!force && *staged == *bundled) continue;
    if (auto done = stage_extension(source, place); !done) {
      log::event(log::Level::warn, kModule, "browser_extension_refresh_failed",
                 {{"path", place.string()}, {"error", done.error().text()}});
      continue;
    }
    log::event(log::Level::info, kModule, "browser_extension_refreshed",
               {{"staged", log::Quoted{*staged}}, {"bundled", log::Quoted{*bundled}}, {"path", place.string()}});
    restaged = true;
  }
  return restaged;
}

std::vector<std::string> refresh_launchers(const fs::path& probe_home, const fs::path& home, const fs::path& executable,
                                           std::string_view manifest_text) {
  std::vector<std::string> rewritten;
  for (std::string_view browser : kSupported) {
    const fs::path dir = identity::dir_for(probe_home, browser);
    // Both signs are required because `install` would otherwise create a launcher and a manifest
    // for a browser that was removed or only half set up.
    if (!identity::load(dir) || !is_registered(browser, dir, home)) continue;
    const auto expected = launcher_text(executable, browser);
    const auto current = read_file(dir / kLauncherFile);
    // An unreadable launcher also leads to a rewrite. If the expected text cannot be built,
    // `install` runs into the same error before writing the launcher, and the failure is logged
    // below.
    if (expected && current && *current == *expected) continue;
    if (auto installed = install(browser, dir, home, executable, manifest_text); !installed) {
      log::event(log::Level::warn, kModule, "browser_launcher_refresh_failed",
                 {{"browser", browser}, {"error", installed.error().text()}});
      continue;
    }
    // Reached only after both the launcher and the manifest were written; the identity is left as
    // it was.
    rewritten.emplace_back(browser);
  }
  return rewritten;
}

}  // namespace quorvia::host::install
