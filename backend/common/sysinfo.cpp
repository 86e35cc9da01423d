/*
 * Answers questions about the host and its processes by asking the kernel anew on each call, so an
 * answer is a snapshot that a starting or ending process may outdate. The platform is chosen at
 * compile time: system calls on macOS, mostly files under /proc elsewhere. The ancestor walk is
 * common to both and alternates the platform's parent and name lookups, one process at a time.
 * Host and process names arrive as raw bytes and are made valid UTF-8 before they are returned.
 */
#include "backend/common/sysinfo.hpp"

#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include "backend/common/text.hpp"

#if defined(__APPLE__)
#include <libproc.h>
#include <mach-o/dyld.h>
#include <sys/sysctl.h>
#endif

namespace quorvia::sysinfo {
namespace {

namespace fs = std::filesystem;

#if !defined(__APPLE__)
// The kernel keeps at most this many bytes of a command name (TASK_COMM_LEN less its terminator).
constexpr std::size_t kCommBytes = 15;

std::optional<std::string> read_proc(pid_t pid, std::string_view file) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return content;
}
#endif

}  // namespace

std::string_view os_name() {
#if defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

std::string host_name() {
  // The buffer starts zeroed and its last byte is never offered to the call, so the name ends in
  // NUL even when it fills the space.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return {};
  return text::to_valid_utf8(name);
}

Kernel kernel() {
  struct utsname names {};
  if (::uname(&names) != 0) return {};
  return Kernel{names.sysname, names.release, names.machine};
}

std::optional<fs::path> executable_path() {
#if defined(__APPLE__)
  // With no room given, the first call fails but stores the size needed, terminator included; the
  // second call fills a string of that size, which is then cut at its first NUL.
  std::uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::string raw(size, '\0');
  if (::_NSGetExecutablePath(raw.data(), &size) != 0) return std::nullopt;
  raw.resize(raw.find('\0') == std::string::npos ? raw.size() : raw.find('\0'));
  std::error_code ec;
  auto resolved = fs::canonical(raw, ec);
  if (ec) return std::nullopt;
  return resolved;
#else
  std::error_code ec;
  auto target = fs::read_symlink("/proc/self/exe", ec);
  if (ec || target.empty()) return std::nullopt;
  return target;
#endif
}

bool process_exists(std::uint32_t pid) {
  // To `kill`, 0 means the caller's own process group and a negative id a group or more:
  // 4294967295 would turn into -1, every process that may be signalled. Such ids must be turned
  // away before the cast.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  // Signal 0 only checks: EPERM means the process is there but belongs to someone else.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

#if defined(__APPLE__)

std::optional<std::string> process_name(pid_t pid) {
  char name[2 * MAXCOMLEN + 1] = {};
  if (::proc_name(pid, name, sizeof(name)) <= 0) return std::nullopt;
  return text::to_valid_utf8(name);
}

std::optional<pid_t> parent_of(pid_t pid) {
  struct kinfo_proc info {};
  std::size_t size = sizeof(info);
  int request[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  // For an id that no process has, the call can succeed and write nothing, so a size of 0 also
  // means absent.
  if (::sysctl(request, 4, &info, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
  const pid_t parent = info.kp_eproc.e_ppid;
  if (parent <= 0) return std::nullopt;
  return parent;
}

#else

std::optional<std::string> process_name(pid_t pid) {
  auto comm = read_proc(pid, "comm");
  if (!comm) return std::nullopt;
  if (!comm->empty() && comm->back() == '\n') comm->pop_back();
  if (comm->size() == kCommBytes) {
    // The name was cut. The command line's first word is what the process was started as; its last path
    // component completes the name when it begins with what the kernel kept.
    if (auto cmdline = read_proc(pid, "cmdline")) {
      // An empty command line, as kernel threads have, gives an empty word here, and the kept name
      // stands.
      std::string first = cmdline->substr(0, cmdline->find('\0'));
      const auto slash = first.rfind('/');
      if (slash != std::string::npos) first.erase(0, slash + 1);
      if (first.size() > comm->size() && first.starts_with(*comm)) *comm = std::move(first);
    }
  }
  // Repair comes last because the comparison above needs the raw bytes: the kernel's cut may fall
  // inside a character.
  return text::to_valid_utf8(std::move(*comm));
}

std::optional<pid_t> parent_of(pid_t pid) {
  auto stat = read_proc(pid, "stat");
  if (!stat) return std::nullopt;
  // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so read after the last ')'.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const char* p = stat->c_str() + close + 1;
  char state = 0;
  long parent = 0;
  // For "42 (a) b) S 7 ..." the text left is " S 7 ...", which gives state S and parent 7. A
  // parent of 0, as the first process has, counts as none and ends an ancestor walk.
  if (std::sscanf(p, " %c %ld", &state, &parent) != 2 || parent <= 0) return std::nullopt;
  return static_cast<pid_t>(parent);
}

#endif

std::vector<std::string> ancestor_names(pid_t pid, std::size_t count) {
  std::vector<std::string> names;
  pid_t current = pid;
  while (names.size() < count) {
    auto parent = parent_of(current);
    if (!parent) break;
    auto name = process_name(*parent);
    if (!name) break;
    names.push_back(std::move(*name));
    current = *parent;
  }
  return names;
}

}  // namespace quorvia::sysinfo
