#pragma once
// One line per event: UTC time (RFC 3339, microseconds), level right-aligned in five characters, the
// module path and a colon, the snake_case event name, then `name=value` fields. Lines go to standard
// error (coloured unless NO_COLOR is set) and, once `log::to_file` is called, to the log file. The level
// filter comes from SPDLOG_LEVEL: comma-separated directives, each a default level (trace, debug, info,
// warn, error, off) or `module=level` for a module path and the modules under it, as in
// "warn,quorvia_desktop::shell=debug". Absent or unparseable: "info".
//
// Log ids and sizes, never tokens, keys or message bodies.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvia::log {

enum class Level { trace, debug, info, warn, error };

// Text always written in double quotes with escapes (names and versions), where a plain string is quoted
// only when it has to be.
struct Quoted {
  std::string text;
};

struct Field {
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, Quoted>;
  std::string_view name;
  Value value;

  Field(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, bool v) : name(n), value(v) {}
  Field(std::string_view n, Quoted v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, double v) : name(n), value(v) {}
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Field(std::string_view n, I v) : name(n) {
    if constexpr (std::is_signed_v<I>)
      value = static_cast<std::int64_t>(v);
    else
      value = static_cast<std::uint64_t>(v);
  }
};

void event(Level level, std::string_view module, std::string_view name, std::initializer_list<Field> fields = {});
// Same, with fields built at run time.
void event_fields(Level level, std::string_view module, std::string_view name, const std::vector<Field>& fields);

// Whether some module (the first form) or `module` (the second) writes events of `level`.
[[nodiscard]] bool enabled(Level level);
[[nodiscard]] bool enabled(Level level, std::string_view module);
// Whether an event of `level` from `module` goes anywhere: a sink writes it, or a `Capture` records it. For
// callers whose fields cost something to build.
[[nodiscard]] bool wanted(Level level, std::string_view module);

// Replaces the filter with `directives` (the SPDLOG_LEVEL syntax). False, with the filter "info", when
// they do not parse.
bool set_filter(std::string_view directives);

// Adds the append-only log file (created 0600 when missing). Safe to call once per process; later calls
// replace the file.
void to_file(const std::filesystem::path& file);

// The desktop's sinks: the standard-error sink off, plain or coloured (before any call: on, coloured on a
// terminal unless NO_COLOR is set), and a log file begun empty (created 0600) in place of any earlier file
// sink. False, with no file sink, when the file cannot be opened.
enum class Stderr { off, plain, colour };
void set_stderr(Stderr mode);
[[nodiscard]] bool to_new_file(const std::filesystem::path& file);

// Renders one event as its line, without the time and the line break (used by tests and the sinks).
[[nodiscard]] std::string render(Level level, std::string_view module, std::string_view name,
                                 const std::vector<Field>& fields);

// One captured event, fields rendered as text.
struct Captured {
  Level level;
  std::string module;
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;
  [[nodiscard]] std::string field(std::string_view key) const;  // "" when absent
};

// While alive, records every event (of any level, regardless of the filter) for the test that owns it.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  [[nodiscard]] std::vector<Captured> events() const;
  [[nodiscard]] std::vector<Captured> named(std::string_view name) const;
  // Waits until an event named `name` has been recorded (by any thread) or `limit` passed; whether it was.
  bool wait_for(std::string_view name, std::chrono::milliseconds limit) const;
};

}  // namespace quorvia::log
