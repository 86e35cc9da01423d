// The program's entry. With "--browser-probe-host" among the arguments it serves as the browser's native
// messaging host; otherwise it starts logging, opens the backend before any window, shows the main window
// over the embedded page and runs the GTK main loop until the person quits (or SIGINT/SIGTERM), when it
// shuts the backend down within 2 seconds.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/core/paths.hpp"
#include "backend/host/host.hpp"
#include "desktop/config.hpp"
#include "desktop/hooks.hpp"
#include "desktop/lifecycle.hpp"
#include "desktop/logging.hpp"
#include "desktop/shell.hpp"
#include "desktop/tray.hpp"

namespace {

using namespace quorvia;
constexpr std::string_view kModule = "quorvia_desktop";
constexpr std::chrono::seconds kShutdownLimit{2};

struct Process {
  std::unique_ptr<desktop::Shell> shell;
  bool set_up = false;
};

// The setup step: the backend first, then the main window, then the hooks, then the tray. A failure here is
// fatal, but for the tray's.
void set_up(Process& process) {
  auto opened = App::open(Options::defaults());
  if (!opened) logging::fail("Failed to setup app: error encountered during setup hook: " + opened.error().message);
  auto app = std::move(*opened);
  log::event(log::Level::info, kModule, "backend_ready", {{"data_dir", app->state()->data_dir.string()}});
  auto& shell = *process.shell;
  shell.manage(desktop::Backend{app, desktop::log_follows(app->state()->docker.follows)});
  if (desktop::open_main_window(shell) == nullptr)
    logging::fail("Failed to setup app: error encountered during setup hook: the main window could not be built");
  desktop::wire_shell(shell, *shell.backend());
  // Without a tray (no image, no menu, or no place to show it) the program runs on from its window, and
  // closing that window quits. A host that goes away later takes the icon with it, so it is asked again at
  // each close.
  if (auto tray = desktop::tray::install(shell, app->state()); !tray) {
    log::event(log::Level::warn, kModule, "tray_unavailable", {{"error", tray.error()}});
  } else {
    shell.set_tray_shown([&shell] { return desktop::tray::host_present(shell); });
  }
}

void on_activate(GtkApplication*, gpointer data) {
  auto& process = *static_cast<Process*>(data);
  if (!process.set_up) {
    process.set_up = true;
    set_up(process);
  }
  // A later launch of the program (or any re-activation) brings the main window back.
  desktop::bring_forward(*process.shell);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (desktop::probe_host_mode(args)) return host::main(args);
  // Said in one line, before GTK would say it its own way and end the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("quorvia: no display found; `quorvia-dev serve` serves the page to a browser instead.\n", stderr);
    return 1;
  }

  // SIGINT and SIGTERM quit the program as the person's quit does; watched from the start, so that one
  // arriving during set-up is not lost.
  static GtkApplication* quit_target = nullptr;
  for (int signal : {SIGINT, SIGTERM}) {
    g_unix_signal_add(
        signal,
        +[](gpointer) -> gboolean {
          if (quit_target != nullptr) g_application_quit(G_APPLICATION(quit_target));
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  }

  // The configuration comes first: its identifier decides which running instance a launch belongs to.
  auto config = desktop::on_config_thread(desktop::build_config);
  if (!config) logging::fail("the shell configuration's thread could not start: " + config.error());
  if (!*config) logging::fail("the generated shell configuration failed during creation: " + config->error());

  // One instance per session bus: a second launch only asks the first to show its window, before it would
  // touch the first one's log file.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const bool has_bus = bus != nullptr && *bus != '\0';
  GtkApplication* application = gtk_application_new((**config).identifier.c_str(),
                                                    has_bus ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE);
  char* no_args[] = {argv[0], nullptr};
  if (g_application_register(G_APPLICATION(application), nullptr, nullptr) &&
      g_application_get_is_remote(G_APPLICATION(application))) {
    // Run as a remote instance: it only activates the first one, and leaves the bus cleanly.
    const int status = g_application_run(G_APPLICATION(application), 1, no_args);
    g_object_unref(application);
    return status;
  }

  const auto log_file = logging::init(paths::data_dir());
  log::event(log::Level::info, kModule, "desktop_starting",
             {{"version", log::Quoted{QUORVIA_VERSION}}, {"log", log_file ? log_file->string() : "none"}});

  Process process;
  process.shell = std::make_unique<desktop::Shell>(application, std::getenv("QUORVIA_TEST_AUTOMATION") != nullptr);
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), &process);
  quit_target = application;
  const int status = g_application_run(G_APPLICATION(application), 1, no_args);

  if (const auto* backend = process.shell->backend()) {
    if (!desktop::quit_backend(backend->app->shutdown(), kShutdownLimit)) std::_Exit(status);
  }
  process.shell.reset();
  g_object_unref(application);
  runtime::shutdown_shared();
  return status;
}
