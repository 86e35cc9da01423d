/*
 * Checks setting up, refreshing and removing a native messaging host and its unpacked browser
 * extension, using real files in temporary folders. The fixture builds a home, an extension source
 * and an extension root; its tests call setup or install, then read back the identity, launcher,
 * host manifest and staged copy from disk. Python and /bin/sh serve as outside judges of the
 * extension id, the JSON form and the launcher's quoting. The later tests pass paths and names
 * straight to the smaller functions, mostly as tables of input and expected result.
 */
#include "backend/host/install.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/sysinfo.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::host::install {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::output_of;
using testing::read_file;
using testing::write_file;

// The tests that run the two scripts below need an interpreter at exactly this path.
constexpr const char* kPython = "/usr/bin/python3";

// The extension id of a manifest's key, computed by Python from the manifest file alone.
constexpr const char* kPythonExtensionId = R"(
import base64, hashlib, json, sys
key = json.load(open(sys.argv[1]))["key"].strip()
digest = hashlib.sha256(base64.b64decode(key, validate=True)).hexdigest()[:32]
print("".join(chr(ord("a") + int(d, 16)) for d in digest))
)";
// A native host manifest as Python reads it and writes it back in the same pretty form.
constexpr const char* kPythonManifest = R"(
import json, sys
m = json.load(open(sys.argv[1]))
assert list(m) == ["name", "description", "path", "type", "allowed_origins"], list(m)
sys.stdout.write(json.dumps(m, indent=2, ensure_ascii=False))
)";

// Python's print ends the id with a newline, which would spoil the length check and the origin
// strings built from the id.
std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A probe home, a home folder, an extension source made from the source tree's extension, an extension
// root, and a stand-in executable that prints its arguments, one a line.
class InstallTest : public ::testing::Test {
 protected:
  // Mixes files that must be staged (the manifest, ui/panel.html, background.js) with files that
  // must not be (the two .test.mjs files and __pycache__). The folders come first because
  // fs::copy_file does not create the parents of its target.
  InstallTest() {
    fs::create_directories(source_ / "ui");
    fs::copy_file(testing::source_dir() / "extension" / "manifest.json", source_ / "manifest.json");
    write_file(source_ / "ui" / "panel.html", "<p>panel</p>");
    write_file(source_ / "ui" / "panel.test.mjs", "test");
    write_file(source_ / "background.js", "new background");
    write_file(source_ / "__pycache__" / "x.pyc", "cache");
    write_file(source_ / "probe.test.mjs", "test");
  }

  // Printing one argument a line shows exactly how the shell split the launcher's command line.
  // The file needs its execute bits because the launcher starts it with exec.
  fs::path make_stand_in(const fs::path& folder) {
    const fs::path exe = folder / "quorvia";
    write_file(exe, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\n");
    fs::permissions(exe, fs::perms(0755));
    return exe;
  }

  // Fixes the folders to the fixture's own, so that tests vary just the browser and the program.
  std::expected<identity::Identity, IoError> set_up(std::string_view browser, const fs::path& exe) {
    return setup(browser, probe_home_, home_, exe, source_, extension_root_);
  }

  // Must stay the first member: the paths below are initialised from it, and members are
  // initialised in the order of their declaration.
  testing::TempDir tmp_;
  fs::path probe_home_ = tmp_ / "home" / ".quorvia-browser-probe";
  fs::path home_ = tmp_ / "home";
  fs::path source_ = tmp_ / "source";
  fs::path extension_root_ = tmp_ / "home" / "Quorvia" / "extension";
};

// The rows run in one shared home. Both edge rows use the same identity folder, launcher and
// staged copy, so the third row also sets up over the result of the second.
TEST_F(InstallTest, SetUpWritesTheLauncherManifestAndStagedExtension) {
  struct Case {
    std::string browser, folder, native_folder;
    std::uint16_t port;
  };
  // Between them the folder names hold a space, double quotes, a command substitution, backticks
  // and a backslash. Apart from the space, sh gives these a meaning even inside double quotes, so
  // the launcher must escape them.
  const std::vector<Case> cases = {
      {"chrome", "bin", "google-chrome", 8766},
      {"edge", "a \"b\" $(c) `d`", "microsoft-edge", 8767},
      {"edge", "back\\slash", "microsoft-edge", 8767},
  };
  // The id is worked out apart from the C++ code, so a mistake there cannot confirm itself. It
  // takes the first 32 hex digits of the SHA-256 and maps 0 to a and f to p, hence the length
  // check.
  const std::string extension_id =
      trimmed(output_of(kPython, {"-c", kPythonExtensionId, (source_ / "manifest.json").string()}));
  ASSERT_EQ(extension_id.size(), 32u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.browser + " from " + c.folder);
    const fs::path exe = make_stand_in(tmp_ / c.folder);
    // An old staged copy: its `ui` goes, a file beside it stays.
    write_file(extension_root_ / c.browser / "ui" / "old.html", "old");
    write_file(extension_root_ / c.browser / "kept.js", "kept");
    write_file(extension_root_ / c.browser / "background.js", "old background");
    // A marker from an earlier removal makes presence::stop_reason tell the host to stop, so
    // set-up has to delete it.
    write_file(identity::dir_for(probe_home_, c.browser) / "removed", "");

    auto made = set_up(c.browser, exe);
    ASSERT_TRUE(made.has_value()) << made.error().text();
    const fs::path dir = identity::dir_for(probe_home_, c.browser);
    EXPECT_EQ(made->port, c.port);
    EXPECT_EQ(made->name, default_name_on(sysinfo::host_name(), c.browser));
    // The identity that set-up returns must equal the one a later process would load from disk.
    EXPECT_EQ(identity::load(dir), made.value());
    EXPECT_FALSE(fs::exists(dir / "removed"));

    const fs::path launcher = dir / "launcher.sh";
    EXPECT_EQ(mode_of(launcher), 0755u);
    // The literal text is compared for the plain path alone. For the awkward folders, running the
    // launcher below is the test of the escaping.
    if (c.folder == "bin") {
      EXPECT_EQ(read_file(launcher), "#!/bin/sh\nexec \"" + exe.string() +
                                         "\" \"--browser-probe-host\" \"--browser\" \"" + c.browser + "\" \"$@\"\n");
    }
    EXPECT_EQ(
        output_of("/bin/sh", {launcher.string(), "chrome-extension://" + extension_id + "/", "--parent-window=0"}),
        "--browser-probe-host\n--browser\n" + c.browser + "\nchrome-extension://" + extension_id +
            "/\n--parent-window=0\n");

    // This spells out the .config layout that manifest_path_on gives for Linux; the layouts of
    // other systems have their own table further down.
    const fs::path manifest = home_ / ".config" / c.native_folder / "NativeMessagingHosts" / "io.quorvia.probe.json";
    ASSERT_TRUE(is_registered(c.browser, dir, home_));
    const std::string manifest_text = read_file(manifest);
    // The script's assert pins the order of the five keys, and its output must match byte for
    // byte: an indent of two, non-ASCII text left unescaped and no newline at the end.
    EXPECT_EQ(manifest_text, output_of(kPython, {"-c", kPythonManifest, manifest.string()}));
    EXPECT_EQ(manifest_text,
              "{\n  \"name\": \"io.quorvia.probe\",\n  \"description\": \"Quorvia browser probe\",\n"
              "  \"path\": " +
                  json::dump(launcher.string()) +
                  ",\n  \"type\": \"stdio\",\n"
                  "  \"allowed_origins\": [\n    \"chrome-extension://" +
                  extension_id + "/\"\n  ]\n}");

    const fs::path staged = extension_root_ / c.browser;
    EXPECT_EQ(read_file(staged / "manifest.json"), read_file(source_ / "manifest.json"));
    EXPECT_EQ(read_file(staged / "ui" / "panel.html"), "<p>panel</p>");
    EXPECT_EQ(read_file(staged / "background.js"), "new background");
    EXPECT_EQ(read_file(staged / "kept.js"), "kept");
    EXPECT_FALSE(fs::exists(staged / "ui" / "old.html"));
    // Test files are left out both inside ui and at the top level.
    EXPECT_FALSE(fs::exists(staged / "ui" / "panel.test.mjs"));
    EXPECT_FALSE(fs::exists(staged / "probe.test.mjs"));
    EXPECT_FALSE(fs::exists(staged / "__pycache__"));
  }
}

TEST_F(InstallTest, SetUpAgainKeepsTheIdentity) {
  const fs::path exe = make_stand_in(tmp_ / "bin");
  auto first = set_up("chrome", exe);
  ASSERT_TRUE(first.has_value());
  auto again = set_up("chrome", exe);
  ASSERT_TRUE(again.has_value());
  // A second run must reuse the stored identity; one created afresh would differ from the first.
  EXPECT_EQ(again.value(), first.value());
}

// The rows fail in different ways: no key, a key that is a number, characters outside base64,
// base64 without its padding (the letter A encodes as QQ==, not QQ), and text that is not JSON.
// They share one error code and message.
TEST_F(InstallTest, AManifestWithoutAUsableKeyFailsAfterTheLauncher) {
  const std::vector<std::string> manifests = {
      R"({"version":"1"})", R"({"key":7})", R"({"key":"not base64!"})", R"({"key":"QQ"})", "not json",
  };
  const fs::path exe = make_stand_in(tmp_ / "bin");
  for (const auto& text : manifests) {
    SCOPED_TRACE(text);
    // A fresh folder for each row proves that the launcher found below was written by this very
    // call, while home_ is shared, so a manifest written by one row would show up in the next.
    testing::TempDir dir;
    auto installed = install("edge", dir.path(), home_, exe, text);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().code, IoErrorCode::invalid_data);
    EXPECT_EQ(installed.error().text(), kNoKey);
    // install writes the launcher before it looks at the key, so a bad key leaves the launcher
    // behind but no registration.
    EXPECT_TRUE(fs::exists(dir / "launcher.sh"));
    EXPECT_FALSE(is_registered("edge", dir.path(), home_));
  }
  // Through set-up, read from the source.
  write_file(source_ / "manifest.json", R"({"version":"1"})");
  auto made = set_up("chrome", exe);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().text(), kNoKey);
}

// An absent manifest is reported as an io error that names the file, whereas a manifest with an
// unusable key gives invalid_data and kNoKey.
TEST_F(InstallTest, SetUpFailsWhenTheSourceHasNoManifest) {
  fs::remove(source_ / "manifest.json");
  auto made = set_up("chrome", make_stand_in(tmp_ / "bin"));
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().code, IoErrorCode::io);
  EXPECT_NE(made.error().text().find("manifest.json"), std::string::npos);
}

TEST(Launcher, RefusesALineBreakInThePath) {
  // Line feed and carriage return are refused, not escaped, so a caller must be ready for
  // launcher_text to fail.
  for (std::string_view path : {"/opt/a\nb/quorvia", "/opt/a\rb/quorvia"}) {
    auto text = launcher_text(path, "chrome");
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().code, IoErrorCode::invalid_data);
  }
  // Each dollar sign, backtick, double quote and backslash gains one backslash. The path's \w, for
  // example, is written as \\w, which sh reads back as \w.
  EXPECT_EQ(
      launcher_text("/a/$x`y`\"z\"\\w", "chrome").value(),
      "#!/bin/sh\nexec \"/a/\\$x\\`y\\`\\\"z\\\"\\\\w\" \"--browser-probe-host\" \"--browser\" \"chrome\" \"$@\"\n");
}

// The byte FF never occurs in UTF-8, yet a Linux path may hold it. The manifest is JSON and must
// be valid text, so the byte becomes U+FFFD there (EF BF BD), while the launcher keeps the raw
// byte because exec needs the real path.
TEST(Install, PathsThatAreNotUtf8AreWrittenAsText) {
  testing::TempDir tmp;
  const std::string manifest = read_file(testing::source_dir() / "extension" / "manifest.json");
  // The literal is split because b and e are hex digits: written in one piece, \xffbe would be
  // read as a single escape.
  const fs::path dir = tmp /
                       "pro\xff"
                       "be";
  auto installed = install("chrome", dir, tmp / "home", "/opt/\xff/quorvia", manifest);
  ASSERT_TRUE(installed.has_value()) << installed.error().text();
  EXPECT_NE(read_file(*installed)
                .find("pro\xef\xbf\xbd"
                      "be/launcher.sh"),
            std::string::npos);
  EXPECT_NE(read_file(dir / "launcher.sh").find("\"/opt/\xff/quorvia\""), std::string::npos);
}

// Chrome's identity lies directly in the probe home and edge's in a subfolder of it. Removing
// chrome therefore has to delete its files by name and leave the folder standing for edge.
TEST(Install, RemovesTheBrowserButKeepsTheHomeWhileAnotherIsSetUp) {
  testing::TempDir tmp;
  const fs::path probe_home = tmp / "probe";
  const fs::path home = tmp / "home";
  const fs::path root = tmp / "Quorvia" / "extension";
  const std::string manifest = read_file(testing::source_dir() / "extension" / "manifest.json");
  for (std::string_view browser : {"chrome", "edge"}) {
    const fs::path dir = identity::dir_for(probe_home, browser);
    ASSERT_TRUE(identity::init(dir, browser, identity::default_port(browser)).has_value());
    ASSERT_TRUE(install(browser, dir, home, "/opt/quorvia", manifest).has_value());
    write_file(dir / "removed", "");
    write_file(dir / "launcher.bat", "");
    // Empty folders play the staged copies here, since install, unlike setup, stages nothing. The
    // two folders made after the loop play the legacy places.
    fs::create_directories(root / browser);
  }
  fs::create_directories(tmp / "Quorvia" / "browser-extension");
  fs::create_directories(probe_home / "extension");

  // The legacy folders already exist but are not reported while edge is still registered; they
  // appear in the answer once the last browser goes.
  EXPECT_EQ(remove("chrome", probe_home, home, root), std::vector<fs::path>{root / "chrome"});
  for (const char* name : {"probe.json", "probe.key", "probe.crt", "launcher.sh", "launcher.bat", "removed"}) {
    EXPECT_FALSE(fs::exists(probe_home / name)) << name;
  }
  EXPECT_FALSE(is_registered("chrome", probe_home, home));
  EXPECT_TRUE(is_registered("edge", probe_home / "edge", home));
  EXPECT_TRUE(fs::is_directory(probe_home));

  // A junk file like this must not keep edge's folder alive.
  write_file(probe_home / "edge" / ".DS_Store", "");
  // The order is part of the check: the browser's staged folder, then the legacy folder beside the
  // root, then the one in the probe home. These folders are reported to the caller, not deleted.
  EXPECT_EQ(remove("edge", probe_home, home, root),
            (std::vector<fs::path>{root / "edge", tmp / "Quorvia" / "browser-extension", probe_home / "extension"}));
  EXPECT_FALSE(fs::exists(probe_home / "edge"));
  EXPECT_TRUE(fs::is_directory(probe_home)) << "it still holds the legacy extension folder";
  EXPECT_TRUE(fs::is_directory(root / "edge")) << "a staged extension is never deleted";

  // Removing what was never set up changes nothing and answers no folder that is not there.
  EXPECT_EQ(remove("chromium", probe_home, home, root),
            (std::vector<fs::path>{tmp / "Quorvia" / "browser-extension", probe_home / "extension"}));
}

TEST(Install, RemovingTheLastBrowserDropsAHomeOfJunk) {
  testing::TempDir tmp;
  const fs::path probe_home = tmp / "probe";
  // An identity alone, without install, also covers removal when there is no launcher or host
  // manifest. Once the identity files are gone the home holds nothing but junk, so the folder goes
  // too.
  ASSERT_TRUE(identity::init(probe_home, "x", 8766).has_value());
  write_file(probe_home / ".DS_Store", "");
  write_file(probe_home / "Thumbs.db", "");
  EXPECT_TRUE(remove("chrome", probe_home, tmp / "home", tmp / "root").empty());
  EXPECT_FALSE(fs::exists(probe_home));
}

TEST(Install, RmdirIfEmptyKeepsAnyRealFile) {
  struct Case {
    std::vector<std::string> files;
    bool deleted;
  };
  // Junk is matched by exact name: .ds_store in lower case counts as a real file, and one real
  // file beside junk is enough to keep the folder.
  const std::vector<Case> cases = {
      {{}, true},
      {{".DS_Store"}, true},
      {{".DS_Store", "Thumbs.db", "desktop.ini"}, true},
      {{"desktop.pid"}, false},
      {{".DS_Store", "notes.txt"}, false},
      {{".ds_store"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files.size());
    testing::TempDir tmp;
    const fs::path folder = tmp / "f";
    fs::create_directory(folder);
    for (const auto& name : c.files) write_file(folder / name, "");
    rmdir_if_empty(folder);
    EXPECT_EQ(!fs::exists(folder), c.deleted);
  }
  // A folder that does not exist is accepted quietly; the call passes by not throwing.
  rmdir_if_empty("/nonexistent/folder");
}

TEST(Install, NativeHostManifestPlacesBySystemAndBrowser) {
  struct Case {
    std::string os, browser, path;
  };
  // The freebsd and opera row shows both fallbacks: an unlisted system gets the .config layout and
  // an unlisted browser gets Chrome's folder. On Windows the manifest sits in the identity folder
  // /p/edge and the home is not used.
  const std::vector<Case> cases = {
      {"macos", "chromium", "/u/Library/Application Support/Chromium/NativeMessagingHosts/io.quorvia.probe.json"},
      {"macos", "chrome", "/u/Library/Application Support/Google/Chrome/NativeMessagingHosts/io.quorvia.probe.json"},
      {"macos", "edge", "/u/Library/Application Support/Microsoft Edge/NativeMessagingHosts/io.quorvia.probe.json"},
      {"linux", "chromium", "/u/.config/chromium/NativeMessagingHosts/io.quorvia.probe.json"},
      {"linux", "edge", "/u/.config/microsoft-edge/NativeMessagingHosts/io.quorvia.probe.json"},
      {"freebsd", "opera", "/u/.config/google-chrome/NativeMessagingHosts/io.quorvia.probe.json"},
      {"windows", "edge", "/p/edge/io.quorvia.probe.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os + " " + c.browser);
    EXPECT_EQ(manifest_path_on(c.os, c.browser, "/p/edge", "/u"), c.path);
  }
}

TEST(Install, ExtensionIdsFollowTheKey) {
  // The key need not be a complete public key, since just its decoded bytes are hashed. These 44
  // characters decode to 33 bytes without padding.
  const std::string key = "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA";
  auto id = extension_id(key);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("abcdefghijklmnop"), std::string::npos);
  // Whitespace around the key is stripped before decoding, and the manifest route must lead to the
  // same id.
  EXPECT_EQ(extension_id(" \n" + key + "\t "), id);
  EXPECT_EQ(manifest_extension_id(R"({"key":")" + key + R"("})"), id);
  // The minus sign belongs to the URL-safe base64 alphabet, not the standard one. The text is 12
  // characters long, so its length is fine and the sign alone makes it fail.
  EXPECT_EQ(extension_id("MIIBIjAN-gkq"), std::nullopt);
}

TEST(Install, DefaultNames) {
  struct Case {
    std::string host, browser, name;
  };
  // The host is cut at its first dot and lowercased, so Work-Laptop.local with chrome gives
  // work-laptop-chrome. An empty host, one of 70 characters or one with a space is dropped, not
  // shortened or repaired, which leaves the browser's name alone.
  const std::vector<Case> cases = {
      {"Work-Laptop.local", "chrome", "work-laptop-chrome"},
      {"STUDIO", "edge", "studio-edge"},
      {"", "chrome", "chrome"},
      {std::string(70, 'h'), "edge", "edge"},
      {"host with space", "chrome", "chrome"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(default_name_on(c.host, c.browser), c.name);
  }
}

TEST(Install, ExtensionSourceIsTheOverrideTheShippedCopyOrTheSourceTree) {
  testing::TempDir tmp;
  const fs::path bin = tmp / "app" / "MacOS";
  fs::create_directories(bin);
  // The override is taken as it stands, even though this folder does not exist.
  EXPECT_EQ(bundled_extension_dir_from(tmp / "anything", bin / "quorvia"), tmp / "anything");
  EXPECT_EQ(bundled_extension_dir_from(std::nullopt, bin / "quorvia"), development_extension_dir());
  EXPECT_EQ(bundled_extension_dir_from(std::nullopt, std::nullopt), development_extension_dir());
  EXPECT_TRUE(fs::is_regular_file(development_extension_dir() / "manifest.json"));

  // Copies are added from the weaker place to the stronger, so each step shows the new one taking
  // over: first the source tree, then a folder beside the program, then Resources.
  write_file(bin / "extension" / "manifest.json", "{}");
  EXPECT_EQ(bundled_extension_dir_from(std::nullopt, bin / "quorvia"), bin / "extension");
  write_file(bin / ".." / "Resources" / "extension" / "manifest.json", "{}");
  // The expected path keeps its dot-dot element because fs::path compares element by element and
  // does not normalise.
  EXPECT_EQ(bundled_extension_dir_from(std::nullopt, bin / "quorvia"), bin / ".." / "Resources" / "extension");

  EXPECT_EQ(legacy_extension_dirs("/u/Quorvia/extension", "/u/.probe").beside_root, "/u/Quorvia/browser-extension");
  EXPECT_EQ(legacy_extension_dirs("/u/Quorvia/extension", "/u/.probe").in_probe_home, "/u/.probe/extension");
  // A bare relative root has no parent folder, so there is no place beside it and the path stays
  // empty.
  EXPECT_EQ(legacy_extension_dirs("extension", "/u/.probe").beside_root, fs::path());
}

// Writes `folder`/manifest.json as the source's manifest with another version, or none.
void write_version(const fs::path& folder, const fs::path& source, std::optional<std::string> version) {
  // The manifest is read whole before anything is written, so folder and source may be the same,
  // as in the calls that change the source's own version.
  Json manifest = json::parse(read_file(source / "manifest.json")).value();
  if (version)
    manifest["version"] = *version;
  else
    manifest.erase("version");
  write_file(folder / "manifest.json", json::dump(manifest));
}

TEST_F(InstallTest, StagedCopiesWhoseVersionDiffersAreStagedAgain) {
  write_version(source_, source_, "0.1.54");
  const LegacyDirs legacy = legacy_extension_dirs(extension_root_, probe_home_);
  struct Case {
    fs::path place;
    std::optional<std::string> version;  // none: a manifest without a version
    bool restaged, forced;               // re-staged normally, and when forced
  };
  // With the source at 0.1.54, the older 0.1.53 and the newer 0.1.55 are both replaced: versions
  // are compared for being equal, not for order. A copy without a version is left alone even when
  // forced. The rows stand in the order in which the log events must arrive.
  const std::vector<Case> cases = {
      {extension_root_ / "chrome", "0.1.53", true, true},
      {extension_root_ / "edge", "0.1.55", true, true},
      {extension_root_ / "chromium", "0.1.54", false, true},
      {legacy.beside_root, std::nullopt, false, false},
  };
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "by version");
    for (const auto& c : cases) {
      // Clears what the previous pass staged; otherwise its ui/panel.html would pass for a new
      // copy.
      fs::remove_all(c.place);
      write_version(c.place, source_, c.version);
    }
    log::Capture capture;
    EXPECT_TRUE(refresh_staged_extensions(source_, extension_root_, probe_home_, force));
    const auto logged = capture.named("browser_extension_refreshed");
    // Moves on just for rows that were staged again, so the final size check also rules out extra
    // events: two are expected by version and three when forced.
    std::size_t at = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.place.string());
      const bool restaged = force ? c.forced : c.restaged;
      EXPECT_EQ(fs::exists(c.place / "ui" / "panel.html"), restaged);
      EXPECT_EQ(extension_version(c.place), restaged ? std::optional<std::string>("0.1.54") : c.version);
      if (!restaged) continue;
      ASSERT_LT(at, logged.size());
      EXPECT_EQ(logged[at].field("staged"), *c.version);
      EXPECT_EQ(logged[at].field("bundled"), "0.1.54");
      EXPECT_EQ(logged[at].field("path"), c.place.string());
      ++at;
    }
    EXPECT_EQ(logged.size(), at);
    EXPECT_FALSE(fs::exists(legacy.in_probe_home)) << "no copy is staged where none was";
  }
}

TEST_F(InstallTest, NothingIsStagedFromASourceWithoutAVersion) {
  write_version(source_, source_, std::nullopt);
  write_version(extension_root_ / "chrome", source_, "0.0.1");
  log::Capture capture;
  // Force overrides an equal version but not a source that has no version or does not exist. The
  // staged 0.0.1 stays and nothing is logged.
  EXPECT_FALSE(refresh_staged_extensions(source_, extension_root_, probe_home_, true));
  EXPECT_FALSE(refresh_staged_extensions(tmp_ / "missing", extension_root_, probe_home_, true));
  EXPECT_EQ(extension_version(extension_root_ / "chrome"), "0.0.1");
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(InstallTest, LaunchersNamingAnotherProgramAreWrittenAgain) {
  const fs::path old_exe = make_stand_in(tmp_ / "old");
  const fs::path new_exe = make_stand_in(tmp_ / "new");
  const std::string manifest_text = read_file(source_ / "manifest.json");
  {
    // The inner scope ends this capture before the set-ups below begin.
    log::Capture capture;
    EXPECT_TRUE(refresh_launchers(probe_home_, home_, new_exe, manifest_text).empty()) << "nothing is set up";
    EXPECT_TRUE(capture.events().empty());
    EXPECT_FALSE(fs::exists(probe_home_));
  }
  ASSERT_TRUE(set_up("chrome", old_exe).has_value());
  ASSERT_TRUE(set_up("edge", old_exe).has_value());
  const fs::path edge_dir = identity::dir_for(probe_home_, "edge");
  // uninstall takes away the host manifest but leaves launcher.sh, which still names old_exe. Its
  // unchanged text further down proves that the refresh passed edge by.
  ASSERT_TRUE(uninstall("edge", edge_dir, home_));  // an identity without a manifest is left alone
  const fs::path chrome_manifest = manifest_path_on(sysinfo::os_name(), "chrome", probe_home_, home_);
  const std::string registered = read_file(chrome_manifest);
  // The file still exists, which is enough for chrome to count as registered, but its content is
  // spoiled. The refresh therefore has to rewrite the manifest as well as the launcher.
  write_file(chrome_manifest, "{}");

  EXPECT_EQ(refresh_launchers(probe_home_, home_, new_exe, manifest_text), std::vector<std::string>{"chrome"});
  EXPECT_EQ(read_file(probe_home_ / "launcher.sh"), launcher_text(new_exe, "chrome").value());
  EXPECT_EQ(read_file(chrome_manifest), registered);
  EXPECT_EQ(read_file(edge_dir / "launcher.sh"), launcher_text(old_exe, "edge").value());
  EXPECT_FALSE(is_registered("edge", edge_dir, home_));

  EXPECT_TRUE(refresh_launchers(probe_home_, home_, new_exe, manifest_text).empty()) << "the launcher matches now";
}

}  // namespace
}  // namespace quorvia::host::install
