/*
 * Decides where log events go and makes sure fatal errors leave one. init opens the sinks, then
 * routes GLib's messages through forward_glib and uncaught exceptions through on_terminate, while
 * fail ends the process directly. GLib accepts a log writer only once per process, so init is to
 * be called once.
 */
#include "desktop/logging.hpp"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>

#include "backend/common/log.hpp"

namespace quorvia::logging {
namespace {

constexpr std::string_view kModule = "quorvia_desktop::logging";

std::terminate_handler g_kept_terminate = nullptr;

void on_terminate() {
  std::string description = "uncaught exception";
  if (auto current = std::current_exception()) {
    // Rethrowing is how the exception's type is found out; one not derived from std::exception
    // keeps the default text.
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      description = e.what();
    } catch (...) {
    }
  } else {
    description = "terminate called without an active exception";
  }
  log::event(log::Level::error, "quorvia_desktop", "panic", {{"panic", description}});
  if (g_kept_terminate != nullptr) g_kept_terminate();
  // A terminate handler must not return, so this covers a kept handler that is absent or comes
  // back.
  std::abort();
}

// GLib's, GTK's and WebKit's own messages, as events of the module named by their log domain.
GLogWriterOutput forward_glib(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  std::string domain = "glib";
  std::string message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    // GLib gives a nul-terminated string the length -1; other lengths are byte counts.
    if (fields[i].length >= 0) continue;  // binary values are not text
    if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
    if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
  }
  auto level = log::Level::debug;
  // The flags may carry extra bits, such as the fatal one, so each level is tested by mask,
  // severest first.
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    level = log::Level::error;
  } else if (flags & G_LOG_LEVEL_WARNING) {
    level = log::Level::warn;
  } else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) {
    level = log::Level::info;
  }
  log::event(level, domain, "library_message", {{"message", log::Quoted{message}}});
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

std::optional<std::filesystem::path> init(const std::filesystem::path& data_dir) {
  std::optional<std::filesystem::path> file;
  std::error_code ec;
  // The mask turns the default 0777 into 0700. It belongs to the whole process, so it is put back
  // straight after; a folder that already exists keeps its mode.
  const auto old_mask = ::umask(077);  // the folders made below are private to the person
  std::filesystem::create_directories(data_dir, ec);
  ::umask(old_mask);
  if (!ec && std::filesystem::is_directory(data_dir, ec)) {
    if (log::to_new_file(data_dir / "quorvia.log")) file = data_dir / "quorvia.log";
  }
  if (::isatty(STDERR_FILENO) != 0) {
    const char* no_color = std::getenv("NO_COLOR");
    log::set_stderr(no_color != nullptr && *no_color != '\0' ? log::Stderr::plain : log::Stderr::colour);
  } else {
    log::set_stderr(log::Stderr::off);
  }
  g_log_set_writer_func(forward_glib, nullptr, nullptr);
  install_panic_hook();
  return file;
}

void install_panic_hook() {
  auto previous = std::set_terminate(on_terminate);
  // On a second call the previous handler is on_terminate itself; keeping that would make it call
  // itself without end.
  if (previous != on_terminate) g_kept_terminate = previous;
}

void fail(std::string_view message) {
  log::event(log::Level::error, "quorvia_desktop", "panic", {{"panic", std::string(message)}});
  std::cerr << "quorvia: " << message << "\n" << std::flush;
  // Ends without running destructors or exit handlers, hence the flush before it.
  std::_Exit(101);
}

}  // namespace quorvia::logging
