#pragma once
// The desktop shell over GTK 3 and WebKitGTK: the application object, the page windows (the embedded page
// served under quorvia://, the bridge script, the navigation filter) and the table of bridge commands.
// Every member runs on the main thread unless it says otherwise.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/app/app.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkCssProvider GtkCssProvider;
typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace quorvia::desktop {

// The container-log follows as the shell meets them: they take the shell's window opener (called from any
// thread; true when the window's task was handed to the main loop), and the shell closes the follow whose
// window was closed or could not be built. Filled by whoever runs the follows.
struct LogFollows {
  std::function<void(std::function<bool(std::string id, std::string title)> opener)> set_opener;
  std::function<void(const std::string& id)> close;
};

// The opened backend as the shell keeps it. Bridge commands, hooks and the window handlers reach the
// backend only through here.
struct Backend {
  std::shared_ptr<App> app;
  std::shared_ptr<LogFollows> follows;  // none while nothing follows container logs
};

class Shell {
 public:
  // Wraps the running application; `automation` lets a WebDriver session drive the page windows. Gives the
  // application its quit action (Ctrl+Q in every window) and every window the program's icon.
  Shell(GtkApplication* application, bool automation);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  [[nodiscard]] GtkApplication* application() const { return application_; }
  [[nodiscard]] WebKitWebContext* web_context() const { return context_; }
  [[nodiscard]] bool automation() const { return automation_; }

  // The window with this label, or null.
  [[nodiscard]] GtkWindow* window(std::string_view label) const;
  [[nodiscard]] WebKitWebView* web_view(std::string_view label) const;

  void manage(Backend backend) { backend_ = std::move(backend); }
  [[nodiscard]] const Backend* backend() const { return backend_ ? &*backend_ : nullptr; }

  // Whether the person has a tray icon to bring the main window back with; asked at each close of the main
  // window, which only hides it while this answers true and quits the program otherwise. Unset: false.
  void set_tray_shown(std::function<bool()> shown) { tray_shown_ = std::move(shown); }
  [[nodiscard]] bool tray_shown() const { return tray_shown_ && tray_shown_(); }

  // How long a page that loaded without telling its first frame keeps its cover: on a busy machine the first
  // frame comes seconds after the load. Eight seconds unless set; a window takes the value at its load.
  void set_uncover_limit(std::chrono::milliseconds limit) { uncover_limit_ = limit; }
  [[nodiscard]] std::chrono::milliseconds uncover_limit() const { return uncover_limit_; }

  // Paints every page window, its web view and its cover, and those built later, in the background of `theme`
  // ("light", else dark), so that a window shows the page's own ground before the page has painted; and has
  // GTK draw its own widgets (a select's open list among them) in its dark variant exactly when the theme is
  // dark. Called with the backend's theme at the main window's start and with each theme the page takes.
  void set_theme(std::string_view theme);
  [[nodiscard]] bool light() const { return light_; }

  // Empty once this shell is gone: what a task posted from another thread holds in place of the shell.
  [[nodiscard]] std::weak_ptr<Shell* const> handle() const { return self_; }

  // Runs `task` on the main thread later; callable from any thread. False when the shell is gone.
  static bool post(std::function<void()> task);

  // Set-up of a window built by `page_window` and of its web view; used by that function only.
  struct PageWindow;
  void adopt(std::unique_ptr<PageWindow> window);

  // Forgets a destroyed window; when it showed a container log, closes that follow.
  void on_window_destroyed(const std::string& label);

 private:
  GtkApplication* application_;
  WebKitWebContext* context_;
  bool automation_;
  std::optional<Backend> backend_;
  void paint_window_ground();
  void prefer_dark_widgets(bool dark);

  GtkCssProvider* ground_ = nullptr;
  GdkPixbuf* icon_ = nullptr;  // the program's icon, once decoded
  std::shared_ptr<Shell* const> self_ = std::make_shared<Shell* const>(this);
  std::function<bool()> tray_shown_;
  std::chrono::milliseconds uncover_limit_{8000};
  bool light_ = false;
  std::map<std::string, std::unique_ptr<PageWindow>, std::less<>> windows_;
  friend GtkWindow* page_window(Shell&, std::string, std::string, std::optional<std::string>);
};

// An unshown page window: the page's document in a web view with the bridge script, then `extra_script`,
// then the context-menu blocker, run at the start of each top-frame document; the navigation filter and
// the new-window refusal. Until the page tells that its first frame is up (the bridge's "page_drawn"), a
// cover over the web view shows the program's icon and a spinner on the page's ground; the cover also goes
// when the load fails or the web process ends, and 8 s after a load that finished without that word. The
// caller sets the sizes and shows it. Null when the label is taken.
GtkWindow* page_window(Shell& shell, std::string label, std::string title, std::optional<std::string> extra_script);

// Builds and shows the main window ("main", titled "Quorvia", 1280x820, at least 900x600, centred). Closing
// it hides it while the tray is shown (`Shell::tray_shown`) and quits the program otherwise. With a backend
// managed, asks it for the person's theme and paints the window's ground in it. Null when it cannot be built.
GtkWindow* open_main_window(Shell& shell);

// The bridge script for a window whose command messages must carry `secret`.
[[nodiscard]] std::string bridge_script(std::string_view secret);
// Lets the default context menu open only over editable elements or a selection.
[[nodiscard]] std::string_view context_menu_blocker();

}  // namespace quorvia::desktop
