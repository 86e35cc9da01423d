/*
 * Turns events into single text lines and sends them to a coloured standard-error sink and, when
 * one is set, a file sink, while tests can record the same events in memory. Both event entry
 * points go through one function, which first hands the event to an active capture, then asks the
 * module filter, and then adds the UTC time and passes the line to the logger. Logger, sinks and
 * filter live in one object built on first use, with separate locks for the filter and for
 * changing sinks. Captured events have their own lock and condition variable, so a test can wait
 * for an event from another thread.
 */
#include "backend/common/log.hpp"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "backend/common/text.hpp"

namespace quorvia::log {
namespace {

spdlog::level::level_enum to_spd(Level level) {
  switch (level) {
    case Level::trace:
      return spdlog::level::trace;
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warn:
      return spdlog::level::warn;
    case Level::error:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warn:
      return "WARN";
    case Level::error:
      return "ERROR";
  }
  return "INFO";
}

// Reads one level word, ignoring case and surrounding blanks, so " Warning " and "warn" both give
// warn. Nothing comes back for an unknown word, which makes the whole filter text fail to parse.
std::optional<spdlog::level::level_enum> level_of(std::string_view word) {
  std::string text = text::ascii_lower(text::trim(word));
  if (text == "warning") text = "warn";
  const auto level = spdlog::level::from_str(text);
  // from_str answers `off` for unknown words; only take `off` when it was asked for.
  if (level == spdlog::level::off && text != "off") return std::nullopt;
  return level;
}

// A default level and levels per module path; the longest module that is the event's module, or one of
// its parents ("a::b" covers "a::b::c" but not "a::bc"), decides.
struct Filter {
  spdlog::level::level_enum fallback = spdlog::level::info;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> modules;

  [[nodiscard]] spdlog::level::level_enum for_module(std::string_view module) const {
    // Tracks the length of the longest covering name so far. With "a=warn,a::b=debug", module
    // "a::b::c" is covered by both names, and "a::b" (4 characters) beats "a" (1), giving debug.
    // On equal lengths the `>=` below lets the later directive win, so "a=debug,a=warn" gives
    // warn.
    std::size_t best = 0;
    auto level = fallback;
    for (const auto& [name, l] : modules) {
      const bool covers = module == name || (module.starts_with(name) && module.substr(name.size()).starts_with("::"));
      if (covers && name.size() >= best) {
        best = name.size();
        level = l;
      }
    }
    return level;
  }
  // The lowest level that the default or a module's directive lets through; lower values are more
  // verbose. For "warn,a=debug" this is debug. The logger takes it as its own level, since a
  // stricter one would drop lines that a module's directive allows.
  [[nodiscard]] spdlog::level::level_enum most_verbose() const {
    auto level = fallback;
    for (const auto& [name, l] : modules) level = std::min(level, l);
    return level;
  }
};

// Parses all or nothing: one bad directive rejects the whole text, so a typo never leaves half a
// filter in force. Empty directives are skipped ("warn,,a=debug" is fine), but a text with no
// directive at all also fails. Of several default levels the last one counts.
std::optional<Filter> parse_filter(std::string_view text) {
  Filter filter;
  bool any = false;
  while (!text.empty()) {
    const auto comma = std::min(text.find(','), text.size());
    const auto directive = text::trim(text.substr(0, comma));
    // Without a further comma, `comma` equals the text's size, so stepping past it must be capped:
    // for "warn" that is min(5, 4) = 4, which empties the text and ends the loop.
    text.remove_prefix(std::min(comma + 1, text.size()));
    if (directive.empty()) continue;
    const auto eq = directive.find('=');
    if (eq == std::string_view::npos) {
      auto level = level_of(directive);
      if (!level) return std::nullopt;
      filter.fallback = *level;
    } else {
      const auto module = text::trim(directive.substr(0, eq));
      auto level = level_of(directive.substr(eq + 1));
      if (module.empty() || !level) return std::nullopt;
      filter.modules.emplace_back(std::string(module), *level);
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return filter;
}

Filter filter_from_env() {
  const char* value = std::getenv("SPDLOG_LEVEL");
  if (value == nullptr) return {};
  return parse_filter(value).value_or(Filter{});
}

// `file` and `err` repeat entries of the logger's sink list so that a later call can find and
// erase them there. `file_mutex` is held while either of the two is replaced, not just the file;
// `filter_mutex` covers `filter`.
struct Sinks {
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<spdlog::sinks::sink> file;
  std::shared_ptr<spdlog::sinks::sink> err;
  std::mutex file_mutex;
  mutable std::shared_mutex filter_mutex;
  Filter filter;

  [[nodiscard]] bool should_log(Level level, std::string_view module) const {
    std::shared_lock lock(filter_mutex);
    return to_spd(level) >= filter.for_module(module);
  }

  void set(Filter f) {
    std::unique_lock lock(filter_mutex);
    filter = std::move(f);
    // Set while the lock is still held, so two concurrent calls cannot leave the logger with the
    // level of one filter and `filter` with the other.
    logger->set_level(filter.most_verbose());
  }

  Sinks() {
    if (std::getenv("NO_COLOR") != nullptr) {
      err = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(spdlog::color_mode::never);
    } else {
      err = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(spdlog::color_mode::automatic);
    }
    // The message arrives as a finished line with its time and level, so the pattern adds nothing
    // but the colour range around it.
    err->set_pattern("%^%v%$");
    // The logger must exist before the filter is set, because `set` also writes the logger's
    // level.
    logger = std::make_shared<spdlog::logger>("quorvia", err);
    set(filter_from_env());
    // Trace is the lowest level, so every line is flushed as it is written.
    logger->flush_on(spdlog::level::trace);
  }
};

// Built on the first call, which is when the environment is read; later changes to SPDLOG_LEVEL or
// NO_COLOR have no effect on it.
Sinks& sinks() {
  static Sinks instance;
  return instance;
}

std::mutex& capture_mutex() {
  static std::mutex m;
  return m;
}
// Null while no `Capture` is alive. It is returned by reference so that `Capture` can set and
// reset it; read or write it only with `capture_mutex` held, like the storage. There is one
// storage for the process, so captures must not overlap: a second one clears the records of the
// first.
std::vector<Captured>*& capture_target() {
  static std::vector<Captured>* target = nullptr;
  return target;
}
std::vector<Captured>& capture_storage() {
  static std::vector<Captured> storage;
  return storage;
}
std::condition_variable& capture_changed() {
  static std::condition_variable changed;
  return changed;
}

void append_quoted(std::string& out, std::string_view v);

// Blanks, quotes and "=" would make the `name=value` fields ambiguous, and an empty value would be
// invisible. The unsigned cast matters where `char` is signed: bytes of non-ASCII text would be
// negative there, compare below the blank and force quotes.
bool needs_quotes(std::string_view text) {
  if (text.empty()) return true;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || c == '"' || c == '\\' || c == '=' || u == 0x7f) return true;
  }
  return false;
}

void append_value(std::string& out, const Field::Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (!needs_quotes(v)) {
            out += v;
            return;
          }
          append_quoted(out, v);
        } else if constexpr (std::is_same_v<T, Quoted>) {
          append_quoted(out, v.text);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else {
          out += fmt::format("{}", v);
        }
      },
      value);
}

void append_quoted(std::string& out, std::string_view v) {
  out += '"';
  for (char c : v) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// The bare value, without the quotes and escapes of the written line, so that tests compare with
// the text that was logged.
std::string value_text(const Field::Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>)
          return v;
        else if constexpr (std::is_same_v<T, Quoted>)
          return v.text;
        else if constexpr (std::is_same_v<T, bool>)
          return v ? "true" : "false";
        else
          return fmt::format("{}", v);
      },
      value);
}

void emit(Level level, std::string_view module, std::string_view name, const std::vector<Field>& fields) {
  {
    // Recording comes before the filter check, so a capture also sees events that the filter
    // drops. The lock ends with this block and is not held while the line is written.
    std::lock_guard lock(capture_mutex());
    if (auto* target = capture_target()) {
      Captured c{level, std::string(module), std::string(name), {}};
      for (const auto& f : fields) c.fields.emplace_back(std::string(f.name), value_text(f.value));
      target->push_back(std::move(c));
      capture_changed().notify_all();
    }
  }
  auto& s = sinks();
  if (!s.should_log(level, module)) return;
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(now);
  // The time in UTC: a time point formatted as it is would be the local time, which the "Z" would misname.
  const std::time_t whole = std::chrono::system_clock::to_time_t(seconds);
  std::tm utc{};
  gmtime_r(&whole, &utc);
  // The difference is the part of the second in microseconds, padded to six digits: 42
  // microseconds past the second prints as ".000042Z".
  std::string line = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06d}Z ", utc, (now - seconds).count());
  line += render(level, module, name, fields);
  s.logger->log(to_spd(level), line);
}

}  // namespace

std::string render(Level level, std::string_view module, std::string_view name, const std::vector<Field>& fields) {
  // Padding to five characters lines up the shorter level names: info from "a::b" named "started"
  // with n=3 gives " INFO a::b: started n=3".
  std::string line = fmt::format("{:>5} {}: {}", level_name(level), module, name);
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    append_value(line, f.value);
  }
  return line;
}

void event(Level level, std::string_view module, std::string_view name, std::initializer_list<Field> fields) {
  emit(level, module, name, std::vector<Field>(fields));
}

void event_fields(Level level, std::string_view module, std::string_view name, const std::vector<Field>& fields) {
  emit(level, module, name, fields);
}

// The logger's level is that of the most verbose directive, so true means that at least the
// default or one named module lets `level` through.
bool enabled(Level level) { return sinks().logger->should_log(to_spd(level)); }

bool enabled(Level level, std::string_view module) { return sinks().should_log(level, module); }

bool wanted(Level level, std::string_view module) {
  {
    std::lock_guard lock(capture_mutex());
    if (capture_target() != nullptr) return true;
  }
  return enabled(level, module);
}

bool set_filter(std::string_view directives) {
  auto filter = parse_filter(directives);
  // A text that does not parse still replaces the current filter; the earlier one is not kept.
  sinks().set(filter.value_or(Filter{}));
  return filter.has_value();
}

void to_file(const std::filesystem::path& file) {
  auto& s = sinks();
  std::lock_guard lock(s.file_mutex);
  // Create it private before the sink opens it for appending.
  {
    // The mode counts only when this call creates the file; an existing file keeps its
    // permissions. A failure is passed over here, as the sink below opens the file again and
    // reports its own error.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  try {
    // The new sink is opened before the old one is removed, so when opening throws, logging goes
    // on to the earlier file.
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), /*truncate=*/false);
    sink->set_pattern("%v");
    auto& list = s.logger->sinks();
    if (s.file) std::erase(list, s.file);
    s.file = sink;
    list.push_back(sink);
  } catch (const spdlog::spdlog_ex& e) {
    // Logged with `file_mutex` held, which works because writing an event never takes that mutex.
    event(Level::warn, "quorvia::log", "log_file_unavailable", {{"path", file.string()}, {"error", e.what()}});
  }
}

void set_stderr(Stderr mode) {
  auto& s = sinks();
  std::lock_guard lock(s.file_mutex);
  auto& list = s.logger->sinks();
  if (s.err) std::erase(list, s.err);
  s.err.reset();
  if (mode == Stderr::off) return;
  // The explicit mode overrides both terminal detection and NO_COLOR.
  s.err = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(mode == Stderr::colour ? spdlog::color_mode::always
                                                                                           : spdlog::color_mode::never);
  s.err->set_pattern("%^%v%$");
  list.push_back(s.err);
}

bool to_new_file(const std::filesystem::path& file) {
  auto& s = sinks();
  std::lock_guard lock(s.file_mutex);
  auto& list = s.logger->sinks();
  // Unlike in `to_file`, the old sink goes first, so a failure further down leaves no file sink.
  if (s.file) std::erase(list, s.file);
  s.file.reset();
  // Opened here, private, so that the sink never creates it with wider bits.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A symbolic link as the last path component also fails here, because of O_NOFOLLOW. The mode
  // passed to `open` applies only to a newly created file, so `fchmod` then sets 0600 on one that
  // already existed.
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  ::close(fd);
  try {
    // No truncation here: the `open` above has already emptied the file.
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), /*truncate=*/false);
    sink->set_pattern("%v");
    s.file = sink;
    list.push_back(sink);
    return true;
  } catch (const spdlog::spdlog_ex&) {
    return false;
  }
}

std::string Captured::field(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return {};
}

Capture::Capture() {
  std::lock_guard lock(capture_mutex());
  capture_storage().clear();
  capture_target() = &capture_storage();
}

Capture::~Capture() {
  std::lock_guard lock(capture_mutex());
  capture_target() = nullptr;
  capture_storage().clear();
}

// Returns a copy, since other threads may add events once the lock is released.
std::vector<Captured> Capture::events() const {
  std::lock_guard lock(capture_mutex());
  return capture_storage();
}

bool Capture::wait_for(std::string_view name, std::chrono::milliseconds limit) const {
  std::unique_lock lock(capture_mutex());
  // The condition is checked before waiting, so an event recorded earlier in this capture returns
  // true at once. Waiting releases the mutex, which lets `emit` record and notify.
  return capture_changed().wait_for(lock, limit, [name] {
    const auto& events = capture_storage();
    return std::any_of(events.begin(), events.end(), [name](const Captured& e) { return e.name == name; });
  });
}

std::vector<Captured> Capture::named(std::string_view name) const {
  std::lock_guard lock(capture_mutex());
  std::vector<Captured> out;
  for (const auto& e : capture_storage()) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

}  // namespace quorvia::log
