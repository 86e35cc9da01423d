/*
 * Checks two decisions of the install code: which browser started the running process, and which
 * browsers are installed. For the first, process names go from the nearest ancestor outwards into
 * `foreign_browser`, given by hand or read from live processes. For the second,
 * `install_candidates` builds paths from a system name, a home folder and a fake environment, and
 * `browser_installed_on` tells whether one counts as installed. Because the system is an argument,
 * one run covers the rules of Linux, macOS and Windows.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backend/common/sysinfo.hpp"
#include "backend/host/install.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::host::install {
namespace {

namespace fs = std::filesystem;

TEST(BrowserDetection, TheFirstAncestorThatNamesABrowserDecides) {
  using Names = std::vector<std::string>;
  struct Case {
    std::string name, browser;
    Names parents;
    std::optional<std::string_view> foreign;
  };
  // Names are compared whole, without regard to case or a trailing .exe, so chrome_crashpad is
  // passed over and not taken for chrome. The plain name chrome fits both chrome and chromium: it
  // is not foreign to chromium, and for edge it is reported as chrome, the first of the two.
  const std::vector<Case> cases = {
      {"its own browser", "chrome", {"Google Chrome"}, std::nullopt},
      {"brave", "chrome", {"Brave Browser"}, "brave"},
      {"chromium for chrome", "chrome", {"Chromium"}, "chromium"},
      {"a name two browsers share", "chromium", {"chrome"}, std::nullopt},
      {"shared name for edge", "edge", {"chrome"}, "chrome"},
      {"capitals", "chrome", {"MICROSOFT EDGE"}, "edge"},
      {"the nearest decides", "edge", {"Brave Browser", "msedge"}, "brave"},
      {"helpers passed over", "edge", {"sh", "systemd", "msedge.exe"}, std::nullopt},
      {"helpers then a foreign one", "edge", {"chrome_crashpad", "launcher", "chromium-browser"}, "chromium"},
      {"the fifth is never looked at", "chrome", {"a", "b", "c", "d", "brave"}, std::nullopt},
      {"the fourth is", "chrome", {"a", "b", "c", "brave.exe"}, "brave"},
      {"no ancestors", "chrome", {}, std::nullopt},
      {"none known", "chrome", {"bash", "login"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(foreign_browser(c.browser, c.parents), c.foreign);
  }
  EXPECT_EQ(browsers_named("chrome"), (std::vector<std::string_view>{"chrome", "chromium"}));
  EXPECT_EQ(browsers_named("MSEdge.EXE"), std::vector<std::string_view>{"edge"});
  EXPECT_TRUE(browsers_named("chrom").empty());
}

TEST(BrowserDetection, ARealParentStartedThroughABrowserNameIsRecognised) {
  testing::TempDir tmp;
  {
    const fs::path brave = tmp / "brave";
    // A process started through this link goes by the link's name although the program is the
    // shell, so no real browser is needed.
    fs::create_symlink("/bin/sh", brave);
    testing::ShellChain chain(brave, tmp.path());
    const auto names = sysinfo::ancestor_names(chain.child(), 4);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names[0], "brave");
    EXPECT_EQ(foreign_browser("chrome", names), "brave");
  }
  // Both chains use the same folder. The first has ended with its block, and its fifo is cleared
  // away before the second starts.
  fs::remove(tmp / "chain.fifo");
  {
    const fs::path chromium = tmp / "chromium-browser";
    fs::create_symlink("/bin/sh", chromium);
    testing::ShellChain chain(chromium, tmp.path());
    const auto names = sysinfo::ancestor_names(chain.child(), 4);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names[0], "chromium-browser");
    EXPECT_EQ(foreign_browser("chromium", names), std::nullopt);
    EXPECT_EQ(foreign_browser("edge", names), "chromium");
  }
}

TEST(BrowserDetection, ParentNamesAreThisProcessesAncestors) {
  const auto names = parent_names();
  ASSERT_FALSE(names.empty());
  EXPECT_LE(names.size(), 4u);
  EXPECT_EQ(names, sysinfo::ancestor_names(::getpid(), 4));
}

TEST(BrowserDetection, InstalledOnLinuxMeansACommandFileOnPath) {
  testing::TempDir tmp;
  const fs::path first = tmp / "first";
  const fs::path second = tmp / "second";
  fs::create_directories(first / "google-chrome");  // a folder does not count
  testing::write_file(second / "chromium", "");
  testing::write_file(second / "microsoft-edge-stable", "");
  const testing::FakeEnv env{{{"PATH", first.string() + ":" + second.string()}}};

  // Each PATH entry is paired with all of the browser's command names before the next entry, and a
  // path is listed whether or not it exists.
  EXPECT_EQ(install_candidates("linux", "chrome", "/u", env),
            (std::vector<fs::path>{first / "google-chrome", first / "google-chrome-stable", first / "chromium",
                                   second / "google-chrome", second / "google-chrome-stable", second / "chromium"}));
  // The google-chrome folder in `first` is passed over, and the empty file chromium in `second` is
  // enough.
  EXPECT_TRUE(browser_installed_on("linux", "chrome", "/u", env)) << "chromium counts for chrome";
  EXPECT_TRUE(browser_installed_on("linux", "chromium", "/u", env));
  EXPECT_TRUE(browser_installed_on("linux", "edge", "/u", env));

  const testing::FakeEnv only_folder{{{"PATH", first.string()}}};
  EXPECT_FALSE(browser_installed_on("linux", "chrome", "/u", only_folder));

  // An empty entry, or no PATH at all, is the current folder.
  EXPECT_EQ(install_candidates("linux", "edge", "/u", testing::FakeEnv{}),
            (std::vector<fs::path>{"microsoft-edge", "microsoft-edge-stable"}));
  EXPECT_EQ(install_candidates("linux", "chromium", "/u", testing::FakeEnv{{{"PATH", ":/bin"}}}),
            (std::vector<fs::path>{"chromium", "chromium-browser", "/bin/chromium", "/bin/chromium-browser"}));
}

TEST(BrowserDetection, InstalledOnMacosMeansABundleInEitherApplicationsFolder) {
  testing::TempDir home;
  fs::create_directories(home / "Applications" / "Google Chrome.app");
  // A plain file, unlike the folder above: for a bundle it is enough that the path exists.
  testing::write_file(home / "Applications" / "Chromium.app", "");
  const testing::FakeEnv env;
  EXPECT_EQ(install_candidates("macos", "edge", home.path(), env),
            (std::vector<fs::path>{"/Applications/Microsoft Edge.app", home / "Applications" / "Microsoft Edge.app"}));
  EXPECT_TRUE(browser_installed_on("macos", "chrome", home.path(), env));
  EXPECT_TRUE(browser_installed_on("macos", "chromium", home.path(), env));
  // /Applications is the machine's real folder, so this expectation needs a machine without Edge
  // in it.
  EXPECT_FALSE(browser_installed_on("macos", "edge", home.path(), env));
}

TEST(BrowserDetection, InstalledOnWindowsLooksUnderEachProgramRoot) {
  testing::TempDir tmp;
  const testing::FakeEnv env{{{"ProgramFiles", (tmp / "pf").string()}, {"LOCALAPPDATA", (tmp / "local").string()}}};
  EXPECT_EQ(install_candidates("windows", "chrome", "/u", env),
            (std::vector<fs::path>{tmp / "pf" / "Google\\Chrome\\Application\\chrome.exe",
                                   tmp / "local" / "Google\\Chrome\\Application\\chrome.exe"}));
  EXPECT_FALSE(browser_installed_on("windows", "edge", "/u", env));
  // Where the backslash is no separator, this makes one folder whose name holds the whole tail,
  // the same path as the candidate. That it is a folder does not matter here, unlike on Linux.
  fs::create_directories(tmp / "local" / "Microsoft\\Edge\\Application\\msedge.exe");
  EXPECT_TRUE(browser_installed_on("windows", "edge", "/u", env));
  // A root whose variable is unset gives no candidate, whereas a missing PATH on Linux still gives
  // paths in the current folder.
  EXPECT_TRUE(install_candidates("windows", "edge", "/u", testing::FakeEnv{}).empty());
  EXPECT_FALSE(browser_installed_on("windows", "edge", "/u", testing::FakeEnv{}));
}

}  // namespace
}  // namespace quorvia::host::install
