#pragma once
// What the program asks the operating system about itself and its processes: the system's names, the
// running executable, and the process table. This is the one place that knows how a system answers; the
// rest of the backend asks here. Every function is total (a failure gives an empty or absent answer) and
// may run on any thread.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvia::sysinfo {

// The name that the `_on` path rules take for this system: "macos" on macOS, "linux" elsewhere.
[[nodiscard]] std::string_view os_name();

// The computer's host name; empty when the system gives none.
[[nodiscard]] std::string host_name();

// The kernel's own names (`uname`): "Linux" or "Darwin", its release, and the machine ("x86_64", "arm64").
// Empty texts when the system call fails.
struct Kernel {
  std::string name;
  std::string release;
  std::string machine;
};
[[nodiscard]] Kernel kernel();

// The path of the running executable, links resolved; absent when the system cannot tell.
[[nodiscard]] std::optional<std::filesystem::path> executable_path();

// Whether a process with this id exists, whatever it runs and whoever owns it. 0 and ids that do not fit
// the system's process id answer false.
[[nodiscard]] bool process_exists(std::uint32_t pid);

// The name the system gives process `pid` (invalid UTF-8 replaced); absent when there is no such process.
// On Linux this is the process's `comm`; when the kernel cut it at 15 bytes, it is completed from the
// first word of the command line, so that "chromium-browser" is not read as "chromium-browse".
[[nodiscard]] std::optional<std::string> process_name(pid_t pid);

// The parent of process `pid`; absent when the process is not there or has no parent.
[[nodiscard]] std::optional<pid_t> parent_of(pid_t pid);

// The names of at most `count` ancestors of process `pid`, nearest first (parent, grandparent, ...).
// Stops early at the top of the tree or at an ancestor that has gone.
[[nodiscard]] std::vector<std::string> ancestor_names(pid_t pid, std::size_t count);

}  // namespace quorvia::sysinfo
