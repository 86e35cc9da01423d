// Which browsers are installed, and which one started this process.
#include <unistd.h>

#include <algorithm>

#include "backend/common/sysinfo.hpp"
#include "backend/common/text.hpp"
#include "backend/host/install.hpp"

namespace quorvia::host::install {
namespace {

namespace fs = std::filesystem;

// Limits both how many ancestors `parent_names` asks for and how many names `foreign_browser`
// looks at, so a longer list from another caller is cut to the same depth.
constexpr std::size_t kParentsLooked = 4;

// `names` must be in lower case, because `browsers_named` lowers the name it looks for and then
// compares exactly.
struct ProcessNames {
  std::string_view browser;
  std::vector<std::string_view> names;
};

const std::vector<ProcessNames>& process_names() {
  // The order matters: "chrome" stands under both chrome and chromium, and `foreign_browser`
  // reports the first match. The views point at string literals, so they stay valid after a
  // caller's own strings are gone.
  static const std::vector<ProcessNames> kNames = {
      {"chrome", {"google chrome", "chrome.exe", "chrome", "google-chrome"}},
      {"edge", {"microsoft edge", "msedge.exe", "msedge"}},
      {"chromium", {"chromium", "chromium.exe", "chromium-browser", "chrome"}},
      {"brave", {"brave browser", "brave.exe", "brave"}},
  };
  return kNames;
}

std::vector<std::string> split_path_list(std::string_view list) {
  std::vector<std::string> folders;
  std::size_t start = 0;
  for (;;) {
    const auto colon = list.find(':', start);
    // Empty parts are kept because they mean the current folder: "/bin::/opt" gives "/bin", "" and
    // "/opt", and an empty list gives one empty part. At the last part `colon` is npos, and
    // `substr` cuts the oversized count to the end of the list.
    folders.emplace_back(list.substr(start, colon - start));
    if (colon == std::string_view::npos) return folders;
    start = colon + 1;
  }
}

}  // namespace

bool browser_installed(std::string_view browser) {
  // Only variables whose name and value are valid UTF-8 count.
  const paths::Lookup env = [](std::string_view name) -> std::optional<std::string> {
    auto value = paths::process_env(name);
    if (!value || !text::valid_utf8(name) || !text::valid_utf8(*value)) return std::nullopt;
    return value;
  };
  return browser_installed_on(sysinfo::os_name(), browser, paths::home(), env);
}

bool browser_installed_on(std::string_view os, std::string_view browser, const fs::path& home,
                          const paths::Lookup& env) {
  // A PATH folder may hold a folder with a command's name, so there a regular file is required,
  // with links followed. A macOS application is itself a folder, so elsewhere mere existence has
  // to do.
  const bool unix_commands = os != "macos" && os != "windows";
  return std::ranges::any_of(install_candidates(os, browser, home, env), [&](const fs::path& candidate) {
    std::error_code ec;
    return unix_commands ? fs::is_regular_file(candidate, ec) : fs::exists(candidate, ec);
  });
}

std::vector<fs::path> install_candidates(std::string_view os, std::string_view browser, const fs::path& home,
                                         const paths::Lookup& env) {
  const bool edge = browser == "edge";
  const bool chromium = browser == "chromium";
  std::vector<fs::path> candidates;
  if (os == "macos") {
    const std::string_view bundle = edge ? "Microsoft Edge.app" : chromium ? "Chromium.app" : "Google Chrome.app";
    candidates.push_back(fs::path("/Applications") / bundle);
    candidates.push_back(home / "Applications" / bundle);
  } else if (os == "windows") {
    const std::string_view program = edge       ? "Microsoft\\Edge\\Application\\msedge.exe"
                                     : chromium ? "Chromium\\Application\\chrome.exe"
                                                : "Google\\Chrome\\Application\\chrome.exe";
    for (std::string_view root : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"}) {
      // An unset variable adds no candidate; treating it as empty would turn the program into a
      // path relative to the current folder.
      if (auto value = env(root)) candidates.push_back(fs::path(*value) / program);
    }
  } else {
    const std::vector<std::string_view> commands =
        edge       ? std::vector<std::string_view>{"microsoft-edge", "microsoft-edge-stable"}
        : chromium ? std::vector<std::string_view>{"chromium", "chromium-browser"}
                   : std::vector<std::string_view>{"google-chrome", "google-chrome-stable", "chromium"};
    for (const auto& folder : split_path_list(env("PATH").value_or(""))) {
      // An empty folder joined with a command gives the bare command, which is looked up in the
      // current folder.
      for (std::string_view command : commands) candidates.push_back(fs::path(folder) / command);
    }
  }
  return candidates;
}

std::vector<std::string> parent_names() { return sysinfo::ancestor_names(::getpid(), kParentsLooked); }

std::vector<std::string_view> browsers_named(std::string_view name) {
  // Every process name is ASCII without a "k", and the only other characters whose Unicode lower case is
  // ASCII lower to "k" (KELVIN SIGN) or to more than one character, so lowering ASCII letters is enough.
  const std::string lowered = text::ascii_lower(name);
  std::vector<std::string_view> found;
  for (const auto& entry : process_names()) {
    if (std::ranges::find(entry.names, lowered) != entry.names.end()) found.push_back(entry.browser);
  }
  return found;
}

std::optional<std::string_view> foreign_browser(std::string_view browser,
                                                const std::vector<std::string>& parent_names) {
  // Names that belong to no known browser, such as a shell's, are skipped below but still use up
  // one of these places.
  const std::size_t looked = std::min(parent_names.size(), kParentsLooked);
  for (std::size_t i = 0; i < looked; ++i) {
    const auto named = browsers_named(parent_names[i]);
    if (named.empty()) continue;
    // A name shared by several browsers gets the benefit of the doubt. The parent "chrome" matches
    // chrome and chromium, so a host for "chromium" sees no foreign browser, while a host for
    // "edge" gets "chrome", the first match. The nearest known browser decides, and ancestors
    // beyond it are not consulted.
    if (std::ranges::find(named, browser) != named.end()) return std::nullopt;
    return named.front();
  }
  return std::nullopt;
}

}  // namespace quorvia::host::install
