/*
 * Connects a browser to this program and takes the connection apart again. Set-up flows from the
 * identity through the launcher and the native host manifest to the staged extension, while
 * `remove` works backwards and ends with the folders still on disk. Writing, deleting and checking
 * a manifest all find its place through `manifest_path_on`, so they agree as long as they are
 * given the same browser, identity folder and home. Nothing is remembered between calls: the files
 * themselves are the state. Set-up steps hand failures back as values, while clean-up swallows
 * them and carries on.
 */
#include "backend/host/install.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "backend/browser/protocol.hpp"
#include "backend/common/base64.hpp"
#include "backend/common/json.hpp"
#include "backend/common/sysinfo.hpp"
#include "backend/common/text.hpp"
#include "backend/crypto/digest.hpp"
#include "backend/host/presence.hpp"

#ifndef QUORVIA_DEV_EXTENSION_DIR
#error "QUORVIA_DEV_EXTENSION_DIR names the source tree's extension folder (set by backend/CMakeLists.txt)"
#endif

namespace quorvia::host::install {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kJunkNames[] = {".DS_Store", "Thumbs.db", "desktop.ini"};
constexpr std::string_view kDescription = "Quorvia browser probe";

bool skipped_when_staging(std::string_view name) { return name.ends_with(".test.mjs") || name == "__pycache__"; }

// Asks about the entry itself, not what a link points to, so a dangling link still counts as
// present and can be deleted. An error reads as absent.
bool exists_entry(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Unlike `exists_entry` this follows links, so a link to a folder counts as a folder. An error
// reads as no.
bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// `fs::remove` takes a file, a link or an empty folder, never a folder with entries in it;
// `rmdir_if_empty` relies on that.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Inside double quotes the shell still reads these four characters; a backslash makes each plain data.
std::string shell_quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    // The backslash must itself be escaped, or one already in the value would join with the
    // character after it. For example, a$b comes out as "a\$b".
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

IoError invalid_data(std::string detail) {
  return IoError{IoErrorCode::invalid_data, std::make_error_code(std::errc::invalid_argument), std::move(detail)};
}

}  // namespace

// --- set-up and removal ---

std::expected<identity::Identity, IoError> setup(std::string_view browser, const fs::path& probe_home,
                                                 const fs::path& home, const fs::path& executable,
                                                 const fs::path& source, const fs::path& extension_root) {
  const fs::path dir = identity::dir_for(probe_home, browser);
  const std::string name = default_name_on(sysinfo::host_name(), browser);
  // The identity comes first because its folder also receives the launcher, and on "windows" the
  // manifest too.
  auto made = identity::init(dir, name, identity::default_port(browser));
  if (!made) return std::unexpected(made.error());
  const fs::path source_manifest = source / "manifest.json";
  // The manifest is read from the source, not the staged copy, because staging happens later. A
  // missing source therefore fails before the launcher or the native host manifest is touched.
  auto manifest_text = read_file(source_manifest);
  if (!manifest_text) return std::unexpected(manifest_text.error());
  if (auto installed = install(browser, dir, home, executable, *manifest_text); !installed) {
    return std::unexpected(installed.error());
  }
  if (auto staged = stage_extension(source, extension_root / browser); !staged) return std::unexpected(staged.error());
  // Cleared last, so a set-up that fails at an earlier step leaves the marker in place.
  remove_quietly(dir / presence::kRemovedFile);
  return *made;
}

std::expected<fs::path, IoError> install(std::string_view browser, const fs::path& identity_dir, const fs::path& home,
                                         const fs::path& executable, std::string_view manifest_text) {
  if (auto made = create_folders(identity_dir, 0700); !made) return std::unexpected(made.error());
  auto launcher = launcher_text(executable, browser);
  if (!launcher) return std::unexpected(launcher.error());
  const fs::path launcher_path = identity_dir / kLauncherFile;
  // The launcher is written before the manifest that points at it, so a newly registered browser
  // does not find a path with no file behind it.
  if (auto written = replace_file(launcher_path, *launcher, 0755); !written) return std::unexpected(written.error());

  auto id = manifest_extension_id(manifest_text);
  if (!id) return std::unexpected(invalid_data(std::string(kNoKey)));

  const fs::path manifest_path = manifest_path_on(sysinfo::os_name(), browser, identity_dir, home);
  const fs::path manifest_dir = manifest_path.has_parent_path() ? manifest_path.parent_path() : identity_dir;
  std::error_code ec;
  fs::create_directories(manifest_dir, ec);
  if (ec) return std::unexpected(io_error(ec, "creating", manifest_dir));
  // With the `replace` handler, bytes in the launcher's path that are not valid UTF-8 become
  // replacement characters. The default handler would throw, out of a function that otherwise
  // reports failures by value.
  if (auto written = replace_file(
          manifest_path, host_manifest(launcher_path, *id).dump(2, ' ', false, Json::error_handler_t::replace), 0644);
      !written) {
    return std::unexpected(written.error());
  }
  return manifest_path;
}

std::vector<fs::path> remove(std::string_view browser, const fs::path& probe_home, const fs::path& home,
                             const fs::path& extension_root) {
  const fs::path dir = identity::dir_for(probe_home, browser);
  (void)uninstall(browser, dir, home);
  // Files are deleted by name instead of clearing the folder, so anything unknown in it survives
  // and also keeps the folder alive in `rmdir_if_empty`. Names that are not there are passed over
  // quietly.
  for (std::string_view name : {identity::kJsonFile, identity::kKeyFile, identity::kCertFile, kLauncherFile,
                                std::string_view("launcher.bat"), kManifestFile, presence::kRemovedFile}) {
    remove_quietly(dir / name);
  }
  // When the identity folder is the probe home itself, its removal is left to the step below,
  // which first makes sure that no supported browser is set up.
  if (!same_folder(dir, probe_home)) rmdir_if_empty(dir);

  std::vector<fs::path> left = {extension_root / browser};
  bool any_set_up = false;
  // The walk includes the browser just removed. If its identity file could not be deleted, it
  // still counts as set up, and the probe home and legacy folders are left out of consideration.
  for (std::string_view other : kSupported) {
    any_set_up = any_set_up || exists_entry(identity::dir_for(probe_home, other) / identity::kJsonFile);
  }
  if (!any_set_up) {
    auto legacy = legacy_extension_dirs(extension_root, probe_home);
    left.push_back(std::move(legacy.beside_root));
    left.push_back(std::move(legacy.in_probe_home));
    rmdir_if_empty(probe_home);
  }
  // The list held candidates until here. This drops the places that do not exist, and the empty
  // path that stands for an extension root without a parent.
  std::erase_if(left, [](const fs::path& folder) { return folder.empty() || !is_folder(folder); });
  return left;
}

bool uninstall(std::string_view browser, const fs::path& identity_dir, const fs::path& home) {
  const fs::path path = manifest_path_on(sysinfo::os_name(), browser, identity_dir, home);
  // The answer is settled before the deletion, whose own failure is ignored: true means that a
  // manifest was found, not that it is gone.
  if (!exists_entry(path)) return false;
  remove_quietly(path);
  return true;
}

bool is_registered(std::string_view browser, const fs::path& identity_dir, const fs::path& home) {
  // Presence alone decides; the manifest's content and the launcher it names are not looked at.
  return exists_entry(manifest_path_on(sysinfo::os_name(), browser, identity_dir, home));
}

// --- texts and places ---

std::string default_name_on(std::string_view host_name, std::string_view browser) {
  // Without a dot, `find` gives npos and `substr` keeps the whole name. "Studio.local" with "edge"
  // gives "studio-edge", which then goes through `normalize_name`.
  const std::string cut = text::ascii_lower(host_name.substr(0, host_name.find('.')));
  return protocol::normalize_name(fmt::format("{}-{}", cut, browser)).value_or(std::string(browser));
}

std::expected<std::string, IoError> launcher_text(const fs::path& executable, std::string_view browser) {
  const std::string path = executable.string();
  for (std::string_view value : {std::string_view(path), browser}) {
    if (value.find_first_of("\r\n") != std::string_view::npos) {
      return std::unexpected(invalid_data(fmt::format("The launcher cannot start a path with a line break: {}", path)));
    }
  }
  // `exec` replaces the shell with the program, so no shell stays between the browser and the
  // host, and "$@" passes on the arguments the browser adds. `refresh_launchers` compares this
  // text byte for byte, so any change to it causes existing launchers to be rewritten at the next
  // refresh.
  return fmt::format("#!/bin/sh\nexec {} \"--browser-probe-host\" \"--browser\" {} \"$@\"\n", shell_quoted(path),
                     shell_quoted(browser));
}

Json host_manifest(const fs::path& launcher, std::string_view extension_id) {
  Json manifest = Json::object();
  // The browser looks a host up by this name and expects the file to be called the same plus
  // ".json", so `kHostName` and `kManifestFile` must change together.
  manifest["name"] = kHostName;
  manifest["description"] = kDescription;
  manifest["path"] = launcher.string();
  manifest["type"] = "stdio";
  // The browser matches the origin exactly and wants the trailing slash. Wildcards are not allowed
  // here, so the id has to be the real one.
  manifest["allowed_origins"] = Json::array({fmt::format("chrome-extension://{}/", extension_id)});
  return manifest;
}

fs::path manifest_dir_on(std::string_view os, std::string_view browser, const fs::path& home) {
  const bool mac = os == "macos";
  const fs::path base = mac ? fs::path("Library") / "Application Support" : fs::path(".config");
  fs::path folder;
  if (browser == "edge") {
    folder = mac ? "Microsoft Edge" : "microsoft-edge";
  } else if (browser == "chromium") {
    folder = mac ? "Chromium" : "chromium";
  } else {
    folder = mac ? fs::path("Google") / "Chrome" : fs::path("google-chrome");
  }
  // For "macos" and "edge" this gives <home>/Library/Application Support/Microsoft
  // Edge/NativeMessagingHosts; for a Linux system and "chrome",
  // <home>/.config/google-chrome/NativeMessagingHosts.
  return home / base / folder / "NativeMessagingHosts";
}

fs::path manifest_path_on(std::string_view os, std::string_view browser, const fs::path& identity_dir,
                          const fs::path& home) {
  if (os == "windows") return identity_dir / kManifestFile;
  return manifest_dir_on(os, browser, home) / kManifestFile;
}

std::optional<std::string> extension_id(std::string_view key_text) {
  auto key = base64::decode(text::trim(key_text));
  if (!key) return std::nullopt;
  const auto digest = digest::sha256(*key);
  std::string id;
  id.reserve(32);
  // Sixteen bytes give 32 letters, high half first. A byte 0x3f becomes "dp": 3 steps after 'a' is
  // 'd', and 15 steps after is 'p'.
  for (std::size_t i = 0; i < 16; ++i) {
    id += static_cast<char>('a' + (digest[i] >> 4));
    id += static_cast<char>('a' + (digest[i] & 0x0f));
  }
  return id;
}

std::optional<std::string> manifest_extension_id(std::string_view manifest_text) {
  auto manifest = json::parse(manifest_text);
  if (!manifest) return std::nullopt;
  auto key = json::string_at(*manifest, "key");
  if (!key) return std::nullopt;
  return extension_id(*key);
}

fs::path extensions_root() {
  if (auto value = paths::process_env("QUORVIA_EXTENSIONS_DIR")) return fs::path(*value);
  return paths::home() / "Quorvia" / "extension";
}

fs::path bundled_extension_dir() {
  std::optional<fs::path> override_dir;
  if (auto value = paths::process_env("QUORVIA_EXTENSION_SOURCE")) override_dir = fs::path(*value);
  return bundled_extension_dir_from(override_dir, sysinfo::executable_path());
}

fs::path bundled_extension_dir_from(const std::optional<fs::path>& override_dir,
                                    const std::optional<fs::path>& executable) {
  // An override is taken as it stands, without checking for a manifest.json; a wrong one shows up
  // later, when its files are read.
  if (override_dir) return *override_dir;
  if (executable && executable->has_parent_path()) {
    const fs::path folder = executable->parent_path();
    // The first candidate fits a macOS application bundle, where the executable lies in
    // Contents/MacOS and its data in Contents/Resources. The second fits a plain folder with the
    // extension next to the program.
    for (const fs::path& candidate : {folder / ".." / "Resources" / "extension", folder / "extension"}) {
      std::error_code ec;
      if (fs::is_regular_file(candidate / "manifest.json", ec)) return candidate;
    }
  }
  return development_extension_dir();
}

bool same_folder(const fs::path& a, const fs::path& b) {
  auto parts = [](const fs::path& path) {
    std::vector<fs::path> out;
    for (const auto& part : path) {
      // A trailing slash yields an empty last part, dropped here along with ".". The comparison
      // never touches the disk: ".." and links are not resolved, and a relative path differs from
      // its absolute form.
      if (!part.empty() && part != ".") out.push_back(part);
    }
    return out;
  };
  return parts(a) == parts(b);
}

fs::path development_extension_dir() { return fs::path(QUORVIA_DEV_EXTENSION_DIR); }

LegacyDirs legacy_extension_dirs(const fs::path& extension_root, const fs::path& probe_home) {
  const fs::path parent = extension_root.parent_path();
  return LegacyDirs{parent.empty() ? fs::path() : parent / "browser-extension", probe_home / "extension"};
}

std::expected<fs::path, IoError> stage_extension(const fs::path& source, const fs::path& destination) {
  std::error_code ignored;
  // `copy_tree` adds and overwrites but deletes nothing, so without this step files dropped from
  // the source's `ui` would linger in the copy.
  fs::remove_all(destination / "ui", ignored);
  if (auto copied = copy_tree(source, destination); !copied) return std::unexpected(copied.error());
  return destination;
}

std::expected<void, IoError> copy_tree(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return std::unexpected(io_error(ec, "creating", destination));
  fs::directory_iterator entries(source, ec);
  if (ec) return std::unexpected(io_error(ec, "listing", source));
  // A failed `increment` turns the iterator into the end iterator, so the loop simply stops; the
  // check of `ec` after it tells a broken listing from a finished one.
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    const fs::directory_entry& entry = *entries;
    const std::string name = text::to_valid_utf8(entry.path().filename().string());
    if (skipped_when_staging(name)) continue;
    // Using the entry's own type keeps the recursion from following links to folders, which could
    // lead out of the tree or round in circles. Such a link goes to `copy_file`, which fails
    // because its target is no regular file.
    const bool folder = entry.symlink_status(ec).type() == fs::file_type::directory;
    if (ec) return std::unexpected(io_error(ec, "reading", entry.path()));
    const fs::path target = destination / name;
    if (folder) {
      if (auto copied = copy_tree(entry.path(), target); !copied) return copied;
    } else {
      fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected(io_error(ec, "copying", entry.path()));
    }
  }
  if (ec) return std::unexpected(io_error(ec, "listing", source));
  return {};
}

void rmdir_if_empty(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return;
  std::vector<fs::path> junk;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    const std::string name = entries->path().filename().string();
    // The first entry that is not junk ends the work before anything was deleted, so a folder that
    // stays keeps its junk files too.
    if (std::ranges::find(kJunkNames, name) == std::end(kJunkNames)) return;
    junk.push_back(entries->path());
  }
  if (ec) return;  // an entry that could not be read may be anything
  for (const auto& path : junk) remove_quietly(path);
  // An entry created since the listing makes this removal fail, and the folder stays with it.
  remove_quietly(folder);
}

}  // namespace quorvia::host::install
