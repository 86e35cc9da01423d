/*
 * Carries backend events to the shell's windows. log_follows wraps the container-log follows in a
 * seam, and wire_shell gives that seam an opener and registers the other callbacks. Each callback
 * posts its work through Shell::post, so GTK and WebKit are touched only on the main thread, and
 * the main window is looked up when the task runs, as it may be gone by then.
 */
#include "desktop/hooks.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"

namespace quorvia::desktop {
namespace {

constexpr std::string_view kModule = "quorvia_desktop";

void ask_attention(Shell& shell) {
  bring_forward(shell);
  // A window manager may decline to focus a presented window; the hint asks it to flag the window
  // as well.
  if (auto* window = shell.window("main")) gtk_window_set_urgency_hint(window, TRUE);
}

}  // namespace

std::string log_window_label(std::string_view id) { return std::string(docker_logs::kWindowPrefix) + std::string(id); }

std::shared_ptr<LogFollows> log_follows(std::shared_ptr<docker_logs::Follows> follows) {
  auto seam = std::make_shared<LogFollows>();
  // Both lambdas hold the shared pointer by value, so the follows live at least as long as the
  // seam.
  seam->set_opener = [follows](std::function<bool(std::string, std::string)> opener) {
    follows->set_opener(std::move(opener));
  };
  seam->close = [follows](const std::string& id) { follows->close(id); };
  return seam;
}

// For id "abc" the script is history.replaceState(null, '', "#/docker-logs/abc"); which changes
// the address without loading anything, early enough for the page's own scripts to find the route
// in place.
std::string log_window_script(std::string_view id) {
  // The id is quoted as a script string, so no id can end the statement early.
  return "history.replaceState(null, '', " + Json("#/docker-logs/" + std::string(id)).dump() + ");";
}

std::string cloud_changed_script(const std::vector<Json>& changes) {
  Json list = Json::array();
  for (const auto& c : changes) list.push_back(c);
  // Twice: the list as compact JSON text, then that text as a script string literal.
  const std::string literal = Json(list.dump()).dump();
  // A list [{"a":1}] arrives as the string "[{\"a\":1}]", which the page has to parse itself. The
  // guard makes the script do nothing while window.gateway is not set.
  return "window.gateway && window.gateway.cloudChanged.emit(" + literal + ")";
}

void bring_forward(Shell& shell) {
  auto* window = shell.window("main");
  if (window == nullptr) return;
  gtk_window_deiconify(window);
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_present(window);
  gtk_widget_grab_focus(GTK_WIDGET(window));
}

void open_log_window(Shell& shell, const std::string& id, const std::string& title) {
  auto* window = page_window(shell, log_window_label(id), title, log_window_script(id));
  if (window == nullptr) {
    log::event(log::Level::warn, kModule, "docker_log_window_failed", {{"error", "a window with this label exists"}});
    if (const auto* backend = shell.backend(); backend && backend->follows && backend->follows->close)
      backend->follows->close(id);
    return;
  }
  gtk_window_set_default_size(window, 900, 600);
  GdkGeometry hints{};
  hints.min_width = 480;
  hints.min_height = 300;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_widget_show_all(GTK_WIDGET(window));
}

std::function<bool(std::string, std::string)> log_window_opener(Shell& shell) {
  return [&shell](std::string id, std::string title) {
    // The strings move into the task because it runs after this call has returned. The shell may
    // be held by reference since queued tasks are dropped once it is destroyed.
    return Shell::post([&shell, id = std::move(id), title = std::move(title)] { open_log_window(shell, id, title); });
  };
}

void wire_shell(Shell& shell, const Backend& backend) {
  if (backend.follows && backend.follows->set_opener) backend.follows->set_opener(log_window_opener(shell));
  auto& state = *backend.app->state();
  state.cloud_store.set_change_listener([&shell](const std::vector<Json>& changes) {
    // Built before posting, because `changes` is only borrowed for the length of this call.
    auto script = cloud_changed_script(changes);
    Shell::post([&shell, script = std::move(script)] {
      if (auto* view = shell.web_view("main"))
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  });
  state.approvals.set_request_hook([&shell] { Shell::post([&shell] { ask_attention(shell); }); });
  state.account.set_signed_in_hook([&shell] { Shell::post([&shell] { ask_attention(shell); }); });
}

}  // namespace quorvia::desktop
