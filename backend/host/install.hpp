#pragma once
// Registers the probe host with a browser of the Chromium family and unregisters it again, and tells
// which browsers are installed and which one started this process.
//
// Setting a browser up creates its identity (identity.hpp), writes `launcher.sh`, which starts this
// executable in probe-host mode for that browser, writes the browser's native host manifest naming the
// launcher and admitting only the extension's origin, and stages a copy of the extension for the person
// to load. The supported browsers are "chrome", "edge" and "chromium"; where a rule is keyed by browser,
// any other name takes Chrome's row. "brave" is only recognised, as a browser that may start a host.
//
// Functions whose names end in `_on` take the system's name ("macos", "windows", anything else for the
// Linux layout); the others use this system's (`sysinfo::os_name`). No function here holds state or
// locks; two set-ups of one browser at once write the same files and the last one wins.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json_fwd.hpp"
#include "backend/core/paths.hpp"
#include "backend/host/files.hpp"
#include "backend/host/identity.hpp"

namespace quorvia::host::install {

inline constexpr std::string_view kHostName = "io.quorvia.probe";
inline constexpr std::string_view kManifestFile = "io.quorvia.probe.json";
inline constexpr std::string_view kLauncherFile = "launcher.sh";
inline constexpr std::string_view kNoKey = "The extension's manifest has no key.";

// The browsers this installer has a layout for, in the order every walk over them takes.
inline constexpr std::string_view kSupported[] = {"chrome", "edge", "chromium"};
// The browsers recognised as a host's parent, in order.
inline constexpr std::string_view kKnown[] = {"chrome", "edge", "chromium", "brave"};

// --- set-up and removal ---

// Sets `browser` up and answers its identity (an existing one is kept): identity, launcher and manifest
// (`install`), the extension staged from `source` into `extension_root`/<browser>, and the `removed`
// marker cleared. Stops at the first failing step with its error; what earlier steps wrote stays.
[[nodiscard]] std::expected<identity::Identity, IoError> setup(std::string_view browser,
                                                               const std::filesystem::path& probe_home,
                                                               const std::filesystem::path& home,
                                                               const std::filesystem::path& executable,
                                                               const std::filesystem::path& source,
                                                               const std::filesystem::path& extension_root);

// Writes `launcher.sh` (mode 0755) in `identity_dir` and then the native host manifest, whose origin is
// the extension id of `manifest_text` (an extension's manifest.json); answers the manifest's path. A
// manifest text without a usable key fails with `kNoKey` (`invalid_data`) after the launcher was written.
[[nodiscard]] std::expected<std::filesystem::path, IoError> install(std::string_view browser,
                                                                    const std::filesystem::path& identity_dir,
                                                                    const std::filesystem::path& home,
                                                                    const std::filesystem::path& executable,
                                                                    std::string_view manifest_text);

// Removes `browser`'s set-up: its manifest, identity, launcher and marker, its identity folder when only
// junk is left in it, and the probe home once no supported browser is set up and only junk is left.
// Never deletes a staged extension; answers those still on disk (the legacy ones only once the last
// browser is gone). Never fails.
[[nodiscard]] std::vector<std::filesystem::path> remove(std::string_view browser,
                                                        const std::filesystem::path& probe_home,
                                                        const std::filesystem::path& home,
                                                        const std::filesystem::path& extension_root);

// Deletes the native host manifest; answers whether there was one.
bool uninstall(std::string_view browser, const std::filesystem::path& identity_dir, const std::filesystem::path& home);
// Whether the native host manifest exists: the browser counts as set up.
[[nodiscard]] bool is_registered(std::string_view browser, const std::filesystem::path& identity_dir,
                                 const std::filesystem::path& home);

// --- texts and places ---

// "<host name before its first dot, lower case>-<browser>" by the machine-name rule; the browser's name
// when the rule refuses it.
[[nodiscard]] std::string default_name_on(std::string_view host_name, std::string_view browser);

// The two lines of `launcher.sh`. The path and browser are passed as data: inside their double quotes
// each `\`, `"`, `$` and backquote gets a `\` before it. A line break in either cannot be passed and is
// refused (`invalid_data`).
[[nodiscard]] std::expected<std::string, IoError> launcher_text(const std::filesystem::path& executable,
                                                                std::string_view browser);

// The native host manifest: name, description, path (the launcher), type, allowed_origins.
[[nodiscard]] Json host_manifest(const std::filesystem::path& launcher, std::string_view extension_id);

// <home>/<Library/Application Support | .config>/<browser's folder>/NativeMessagingHosts.
[[nodiscard]] std::filesystem::path manifest_dir_on(std::string_view os, std::string_view browser,
                                                    const std::filesystem::path& home);
// The manifest file: in `identity_dir` on "windows", else in `manifest_dir_on`.
[[nodiscard]] std::filesystem::path manifest_path_on(std::string_view os, std::string_view browser,
                                                     const std::filesystem::path& identity_dir,
                                                     const std::filesystem::path& home);

// The extension id of a public key (standard base64, white space around it ignored): the first 16 bytes
// of the key's SHA-256 in hex, each digit 0-f written as a letter a-p. Absent when the key does not decode.
[[nodiscard]] std::optional<std::string> extension_id(std::string_view key_text);
// The extension id of a manifest.json text's string `key`; absent when there is none.
[[nodiscard]] std::optional<std::string> manifest_extension_id(std::string_view manifest_text);

// QUORVIA_EXTENSIONS_DIR when set (unchanged, even when empty), else "Quorvia/extension" in the home
// folder. Creates nothing.
[[nodiscard]] std::filesystem::path extensions_root();

// Where the extension's files are copied from: QUORVIA_EXTENSION_SOURCE when set; else, beside the running
// executable, the first of "../Resources/extension" and "extension" that holds a manifest.json file; else
// the development extension folder of the source tree.
[[nodiscard]] std::filesystem::path bundled_extension_dir();
[[nodiscard]] std::filesystem::path bundled_extension_dir_from(const std::optional<std::filesystem::path>& override_dir,
                                                               const std::optional<std::filesystem::path>& executable);
// Whether two paths name one folder, compared part by part: "home", "home/" and "./home/." are the same.
[[nodiscard]] bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);
// The development extension folder, fixed when the program was built.
[[nodiscard]] std::filesystem::path development_extension_dir();

// Older staging places: "browser-extension" beside the extension root (empty when the root has no
// parent), and "extension" in the probe home.
struct LegacyDirs {
  std::filesystem::path beside_root;
  std::filesystem::path in_probe_home;
};
[[nodiscard]] LegacyDirs legacy_extension_dirs(const std::filesystem::path& extension_root,
                                               const std::filesystem::path& probe_home);

// Clears the folder `ui` of `destination` and copies `source` over it; answers `destination`. Files of an
// older copy outside `ui` stay; files of the same name are overwritten.
[[nodiscard]] std::expected<std::filesystem::path, IoError> stage_extension(const std::filesystem::path& source,
                                                                            const std::filesystem::path& destination);
// Copies `source` into `destination` (created when missing), leaving out names that end in ".test.mjs"
// and "__pycache__"; folders by their own type, files with their permission bits and links followed. The
// first failure ends the copy; what was copied stays.
[[nodiscard]] std::expected<void, IoError> copy_tree(const std::filesystem::path& source,
                                                     const std::filesystem::path& destination);

// Deletes `folder` when it holds nothing but ".DS_Store", "Thumbs.db" or "desktop.ini" (which go with
// it). Every failure is ignored.
void rmdir_if_empty(const std::filesystem::path& folder);

// --- refresh at start ---

// The string "version" of `folder`'s manifest.json; absent when the file cannot be read, is no JSON or
// has no string "version".
[[nodiscard]] std::optional<std::string> extension_version(const std::filesystem::path& folder);

// Re-stages from `source` every staged copy whose version differs from the source's (any difference, an
// older source included), or every staged copy when `force`. The places, in order: `extension_root`'s
// "chrome", "edge" and "chromium", then the two legacy folders; a place without a version is never
// written. A source without a version re-stages nothing. Each failure is logged and passed over; answers
// whether any place was re-staged.
bool refresh_staged_extensions(const std::filesystem::path& source, const std::filesystem::path& extension_root,
                               const std::filesystem::path& probe_home, bool force);

// Rewrites the launcher and native host manifest (`install` with `manifest_text`) of every set-up browser
// (an identity and a registered manifest) whose `launcher.sh` is not, byte for byte, the launcher of
// `executable`; answers those rewritten, in the order chrome, edge, chromium. Failures are logged and
// passed over; a browser that was never set up is left alone.
[[nodiscard]] std::vector<std::string> refresh_launchers(const std::filesystem::path& probe_home,
                                                         const std::filesystem::path& home,
                                                         const std::filesystem::path& executable,
                                                         std::string_view manifest_text);

// --- detection ---

// Whether `browser`'s application is installed on this computer.
[[nodiscard]] bool browser_installed(std::string_view browser);
[[nodiscard]] bool browser_installed_on(std::string_view os, std::string_view browser,
                                        const std::filesystem::path& home, const paths::Lookup& env);
// Where the application would be: bundles in /Applications and ~/Applications ("macos"), the executable
// under ProgramFiles, ProgramFiles(x86) and LOCALAPPDATA ("windows"), the browser's commands in each PATH
// folder (others; an empty entry or no PATH means the current folder).
[[nodiscard]] std::vector<std::filesystem::path> install_candidates(std::string_view os, std::string_view browser,
                                                                    const std::filesystem::path& home,
                                                                    const paths::Lookup& env);

// The names of up to four ancestors of this process, nearest first.
[[nodiscard]] std::vector<std::string> parent_names();
// The known browsers, in order, one of whose process names is `name` lower-cased.
[[nodiscard]] std::vector<std::string_view> browsers_named(std::string_view name);
// The known browser that started a host for `browser`, when it is another one: decided by the first of
// the first four `parent_names` that names a known browser. Absent when none does or it names `browser`.
[[nodiscard]] std::optional<std::string_view> foreign_browser(std::string_view browser,
                                                              const std::vector<std::string>& parent_names);

}  // namespace quorvia::host::install
