// The shell's windows in this process, on a real display (the suite runs under xvfb-run): the main
// window's close, container-log windows and their follows, cloud changes reaching the page, the save
// dialog and the clipboard. Waits pump the GTK main loop until a condition holds or a time limit passes.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"
#include "desktop/hooks.hpp"
#include "desktop/shell.hpp"
#include "desktop/system.hpp"
#include "tests/peers/fake_cloud.hpp"
#include "tests/peers/signed_in_app.hpp"
#include "tests/support/local_app.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::desktop {
namespace {

using namespace std::chrono_literals;
constexpr auto kLimit = 120s;  // only ends a hang

// Runs the main loop until `done()` holds; false when `limit` passed first.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kLimit) {
  bool expired = false;
  const guint timer = g_timeout_add(
      static_cast<guint>(limit.count()),
      +[](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  // Answers what the last look saw: the page may change again between two looks.
  bool met = false;
  while (!(met = done()) && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(timer);
  return met;
}

// Evaluates `script` in the page of `view` and answers its value as text ("error: ..." when it threw).
std::string eval(WebKitWebView* view, const std::string& script) {
  struct Result {
    bool done = false;
    std::string text;
  } result;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        auto& r = *static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (value != nullptr) {
          char* text = jsc_value_to_string(value);
          r.text = text != nullptr ? text : "";
          g_free(text);
          g_object_unref(value);
        } else {
          r.text = std::string("error: ") + (error != nullptr ? error->message : "unknown");
          g_clear_error(&error);
        }
        r.done = true;
      },
      &result);
  pump_until([&] { return result.done; });
  return result.text;
}

// Re-evaluates `script` until it answers `want`; the last answer.
std::string wait_for_page(WebKitWebView* view, const std::string& script, const std::string& want) {
  std::string last;
  pump_until([&] { return (last = eval(view, script)) == want; });
  return last;
}

bool visible(GtkWindow* window) { return window != nullptr && gtk_widget_get_visible(GTK_WIDGET(window)); }

// The width of the first picture in the window's icon as the window manager reads it; 0 without one.
long icon_width(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  GdkAtom type = GDK_NONE;
  gint format = 0;
  gint length = 0;
  guchar* data = nullptr;
  if (gdk == nullptr ||
      !gdk_property_get(gdk, gdk_atom_intern_static_string("_NET_WM_ICON"), gdk_atom_intern_static_string("CARDINAL"),
                        0, 8, FALSE, &type, &format, &length, &data))
    return 0;
  // Items of format 32 come as longs.
  const long width = format == 32 && length >= static_cast<gint>(sizeof(long)) ? reinterpret_cast<long*>(data)[0] : 0;
  g_free(data);
  return width;
}

std::string hex(const GdkRGBA& colour) {
  return fmt::format("#{:02x}{:02x}{:02x}", static_cast<int>(colour.red * 255 + 0.5),
                     static_cast<int>(colour.green * 255 + 0.5), static_cast<int>(colour.blue * 255 + 0.5));
}

// The grounds a page window shows where the page has not painted: its web view's, then the window's under
// it (which shows before the web view's first frame), as "#rrggbb #rrggbb".
std::string ground(GtkWindow* window, WebKitWebView* view) {
  GdkRGBA colour{};
  webkit_web_view_get_background_color(view, &colour);
  GdkRGBA* under = nullptr;
  GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(window));
  gtk_style_context_get(style, gtk_style_context_get_state(style), "background-color", &under, nullptr);
  std::string out = hex(colour) + " " + (under != nullptr ? hex(*under) : "none");
  if (under != nullptr) gdk_rgba_free(under);
  return out;
}

// The cover over a page window's web view: the overlay's child other than the web view; null once it is gone.
GtkWidget* cover_of(GtkWindow* window, WebKitWebView* view) {
  GtkWidget* overlay = window != nullptr ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
  if (!GTK_IS_OVERLAY(overlay)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(overlay));
  GtkWidget* cover = nullptr;
  for (GList* l = children; l != nullptr; l = l->next) {
    if (l->data != static_cast<gpointer>(view)) cover = GTK_WIDGET(l->data);
  }
  g_list_free(children);
  return cover;
}

// What a cover shows, as "mark <width>x<height> spinner <on|off> ground #rrggbb"; the mark's size is 0x0
// without an image.
std::string cover_parts(GtkWidget* cover) {
  struct Parts {
    int width = 0, height = 0;
    bool spinning = false;
  } parts;
  std::function<void(GtkWidget*)> walk = [&](GtkWidget* w) {
    if (!gtk_widget_get_visible(w)) return;
    if (GTK_IS_IMAGE(w) && gtk_image_get_storage_type(GTK_IMAGE(w)) != GTK_IMAGE_EMPTY) {
      gtk_widget_get_preferred_width(w, nullptr, &parts.width);
      gtk_widget_get_preferred_height(w, nullptr, &parts.height);
    }
    if (GTK_IS_SPINNER(w)) {
      gboolean active = FALSE;
      g_object_get(w, "active", &active, nullptr);
      parts.spinning = active != FALSE;
    }
    if (GTK_IS_CONTAINER(w)) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(w));
      for (GList* l = children; l != nullptr; l = l->next) walk(GTK_WIDGET(l->data));
      g_list_free(children);
    }
  };
  walk(cover);
  GdkRGBA* colour = nullptr;
  GtkStyleContext* style = gtk_widget_get_style_context(cover);
  gtk_style_context_get(style, gtk_style_context_get_state(style), "background-color", &colour, nullptr);
  const std::string ground = colour != nullptr ? hex(*colour) : "none";
  if (colour != nullptr) gdk_rgba_free(colour);
  return fmt::format("mark {}x{} spinner {} ground {}", parts.width, parts.height, parts.spinning ? "on" : "off",
                     ground);
}

// Container-log follows as a test sees them: the opener the shell registered, and the follows it closed.
struct FakeFollows {
  std::mutex mutex;
  std::function<bool(std::string, std::string)> opener;
  std::vector<std::string> closed;

  std::shared_ptr<LogFollows> seam() {
    auto follows = std::make_shared<LogFollows>();
    follows->set_opener = [this](std::function<bool(std::string, std::string)> o) {
      std::lock_guard lock(mutex);
      opener = std::move(o);
    };
    follows->close = [this](const std::string& id) {
      std::lock_guard lock(mutex);
      closed.push_back(id);
    };
    return follows;
  }
  std::vector<std::string> closed_ids() {
    std::lock_guard lock(mutex);
    return closed;
  }
};

class ShellWindows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The download folder the save dialog opens in, named through the person's folder settings.
    static testing::TempDir home;
    std::filesystem::create_directories(home / "config");
    std::filesystem::create_directories(home / "downloads");
    std::ofstream(home / "config" / "user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"" << (home / "downloads").string() << "\"\n";
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    unsetenv("GTK_USE_PORTAL");
    downloads_ = new std::filesystem::path(home / "downloads");
    application_ = gtk_application_new("com.quorvia.desktop.windows-test", G_APPLICATION_NON_UNIQUE);
    ASSERT_TRUE(g_application_register(G_APPLICATION(application_), nullptr, nullptr));
  }

  // A shell over `app` with its main window, its page loaded and the bridge in place.
  void open(std::shared_ptr<App> app, std::shared_ptr<LogFollows> follows = nullptr) {
    shell_ = std::make_unique<Shell>(application_, false);
    shell_->manage(Backend{std::move(app), std::move(follows)});
    shell_->set_tray_shown([] { return true; });  // as on a desktop whose panel shows tray icons
    ASSERT_NE(open_main_window(*shell_), nullptr);
    wire_shell(*shell_, *shell_->backend());
    ASSERT_EQ(wait_for_page(main_view(), "typeof window.gateway", "object"), "object");
  }

  void TearDown() override {
    if (!shell_) return;
    for (const char* label : {"main", "docker-logs-abc", "docker-logs-def"}) {
      if (auto* window = shell_->window(label)) gtk_widget_destroy(GTK_WIDGET(window));
    }
    shell_.reset();
  }

  WebKitWebView* main_view() { return shell_->web_view("main"); }

  static GtkApplication* application_;
  static std::filesystem::path* downloads_;
  testing::TempDir dir_;
  FakeFollows follows_;  // outlives the shell, whose windows close follows until the end
  std::unique_ptr<Shell> shell_;
};
GtkApplication* ShellWindows::application_ = nullptr;
std::filesystem::path* ShellWindows::downloads_ = nullptr;

TEST_F(ShellWindows, ClosingTheMainWindowHidesItAndBringForwardShowsIt) {
  open(testing::open_local_app(dir_));
  GtkWindow* main = shell_->window("main");
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(main)); }));
  int width = 0, height = 0;
  gtk_window_get_size(main, &width, &height);
  EXPECT_EQ(width, 1280);
  EXPECT_EQ(height, 820);
  EXPECT_EQ(icon_width(main), 256) << "the program's icon";

  struct Close {
    const char* how;
    std::function<void()> ask;
  };
  const Close kCloses[] = {
      {"the window's close button", [&] { gtk_window_close(main); }},
      {"the page's window.close()", [&] { eval(main_view(), "window.close(); 'asked'"); }},
  };
  for (const auto& close : kCloses) {
    SCOPED_TRACE(close.how);
    close.ask();
    EXPECT_TRUE(pump_until([&] { return !visible(main); }));
    EXPECT_EQ(shell_->window("main"), main) << "the window lives on, hidden";
    gtk_window_iconify(main);
    bring_forward(*shell_);
    EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(main)); }));
    EXPECT_EQ(wait_for_page(main_view(), "document.visibilityState", "visible"), "visible");
  }
}

TEST_F(ShellWindows, AnApprovalRequestBringsTheHiddenMainWindowForward) {
  open(testing::open_local_app(dir_));
  GtkWindow* main = shell_->window("main");
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(main)); }));
  gtk_window_iconify(main);
  gtk_window_close(main);
  ASSERT_TRUE(pump_until([&] { return !visible(main); }));

  // A tool call waits for the person on the backend's runtime.
  auto state = shell_->backend()->app->state();
  asio::co_spawn(runtime::io(), state->approvals.ask("agent-1", "files", "write_file", Json::object(), 60s),
                 [](std::exception_ptr, std::optional<std::string>) {});
  EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(main)); }));
  EXPECT_TRUE(gtk_window_get_urgency_hint(main));
  state->approvals.clear();
}

TEST_F(ShellWindows, PageWindowsShowThePersonsThemeBeforeThePagePaints) {
  testing::FakeCloud cloud;
  testing::SignedInApp desktop(cloud, "person-1", /*background=*/false);
  Json data = Json::object();
  data["AGENT_NAME"] = "quorvia";
  data["CONFIG"] = json::dump(Json::object({{"theme", "light"}}));
  cloud.put_item_as("other-desktop",
                    Json::object({{"kind", "agent"}, {"item_id", "quorvia"}, {"name", "quorvia"}, {"data", data}}));
  shell_ = std::make_unique<Shell>(application_, false);
  shell_->manage(Backend{desktop.shared_app(), nullptr});
  ASSERT_NE(open_main_window(*shell_), nullptr);
  // Dark, the page's own default, until the backend has told the chosen theme; never the web view's white
  // nor the window theme's light grey.
  const auto main_ground = [&] { return ground(shell_->window("main"), main_view()); };
  EXPECT_EQ(main_ground(), "#1c1917 #1c1917");
  EXPECT_TRUE(pump_until([&] { return main_ground() == "#fafaf9 #fafaf9"; })) << main_ground();
  open_log_window(*shell_, "abc", "Logs");
  ASSERT_NE(shell_->web_view("docker-logs-abc"), nullptr);
  EXPECT_EQ(ground(shell_->window("docker-logs-abc"), shell_->web_view("docker-logs-abc")), "#fafaf9 #fafaf9");
}

// GTK's own widgets in the page windows (a select's open list) take each theme the page switches to. A
// desktop signed out: nothing from a cloud changes the page's theme meanwhile.
TEST_F(ShellWindows, GtkWidgetsFollowThePagesTheme) {
  open(testing::open_local_app(dir_));
  const auto prefers_dark = [] {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark != FALSE;
  };
  // The page's theme switch, as the page makes it on the person's choice, without the save that follows.
  for (const bool dark : {false, true, false, true}) {
    SCOPED_TRACE(dark ? "to dark" : "to light");
    eval(main_view(), fmt::format("document.documentElement.classList.toggle('dark', {0});"
                                  "document.documentElement.style.colorScheme = '{1}'; 'switched'",
                                  dark, dark ? "dark" : "light"));
    EXPECT_TRUE(pump_until([&] { return prefers_dark() == dark; }));
  }
}

TEST_F(ShellWindows, PageWindowsShowTheIconUntilThePageHasDrawn) {
  log::Capture capture;
  shell_ = std::make_unique<Shell>(application_, false);
  // However slowly this machine draws the page, its own word removes the cover, not the limit.
  shell_->set_uncover_limit(std::chrono::minutes(10));
  shell_->manage(Backend{testing::open_local_app(dir_), nullptr});
  ASSERT_NE(open_main_window(*shell_), nullptr);
  open_log_window(*shell_, "abc", "Logs");
  for (const char* label : {"main", "docker-logs-abc"}) {
    SCOPED_TRACE(label);
    GtkWindow* window = shell_->window(label);
    WebKitWebView* view = shell_->web_view(label);
    ASSERT_NE(view, nullptr);
    // From the window's first frame: the icon and a running spinner on the page's ground (dark here), over
    // a web view that is mapped, so the page loads beneath.
    GtkWidget* cover = cover_of(window, view);
    ASSERT_NE(cover, nullptr);
    EXPECT_TRUE(gtk_widget_get_mapped(cover));
    EXPECT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(view)));
    EXPECT_EQ(cover_parts(cover), "mark 96x96 spinner on ground #1c1917");
    EXPECT_TRUE(capture.named("page_uncovered").empty());
  }
  // The page tells its first frame through the bridge, and the cover goes.
  for (const char* label : {"main", "docker-logs-abc"}) {
    SCOPED_TRACE(label);
    EXPECT_TRUE(pump_until([&] { return cover_of(shell_->window(label), shell_->web_view(label)) == nullptr; }));
    EXPECT_EQ(wait_for_page(shell_->web_view(label), "document.getElementById('root').childElementCount > 0", "true"),
              "true");
  }
  std::vector<std::string> causes;
  for (const auto& event : capture.named("page_uncovered"))
    causes.push_back(event.field("window") + " " + event.field("cause"));
  std::sort(causes.begin(), causes.end());
  EXPECT_EQ(causes, (std::vector<std::string>{"docker-logs-abc page_drawn", "main page_drawn"}));
}

TEST_F(ShellWindows, TheCoverGoesWhenTheLoadFailsOrThePageNeverTells) {
  shell_ = std::make_unique<Shell>(application_, false);
  shell_->manage(Backend{testing::open_local_app(dir_), nullptr});
  struct Case {
    const char* label;
    std::optional<std::string> script;
    std::function<void(WebKitWebView*)> then;
    const char* cause;
  };
  const Case kCases[] = {
      // WebKit's error page shows in its place.
      {"failing", std::nullopt, [](WebKitWebView* view) { webkit_web_view_load_uri(view, "about:nothing"); },
       "load_failed"},
      {"crashing", std::nullopt, [](WebKitWebView* view) { webkit_web_view_terminate_web_process(view); },
       "web_process_ended"},
      // The page loads and draws but never says so: the cover goes some seconds after the load.
      {"mute", "window.gateway.pageDrawn = function () { return Promise.resolve(); };", [](WebKitWebView*) {},
       "load_finished"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    log::Capture capture;
    GtkWindow* window = page_window(*shell_, c.label, c.label, c.script);
    ASSERT_NE(window, nullptr);
    gtk_widget_show_all(GTK_WIDGET(window));
    WebKitWebView* view = shell_->web_view(c.label);
    EXPECT_NE(cover_of(window, view), nullptr);
    c.then(view);
    EXPECT_TRUE(pump_until([&] { return cover_of(window, view) == nullptr; }, 90s));
    const auto events = capture.named("page_uncovered");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field("cause"), c.cause);
    gtk_widget_destroy(GTK_WIDGET(window));
  }
}

TEST_F(ShellWindows, ALogWindowShowsItsFollowAndItsEndClosesTheFollow) {
  auto& follows = follows_;
  open(testing::open_local_app(dir_), follows.seam());
  std::function<bool(std::string, std::string)> opener;
  {
    std::lock_guard lock(follows.mutex);
    opener = follows.opener;
  }
  ASSERT_TRUE(opener) << "wire_shell hands the follows their opener";

  // The follows call the opener from their own threads.
  bool accepted = false;
  std::thread([&] { accepted = opener("abc", "Logs — web") && opener("def", "Logs — db"); }).join();
  EXPECT_TRUE(accepted);
  ASSERT_TRUE(pump_until(
      [&] { return visible(shell_->window("docker-logs-abc")) && visible(shell_->window("docker-logs-def")); }));
  GtkWindow* abc = shell_->window("docker-logs-abc");
  EXPECT_STREQ(gtk_window_get_title(abc), "Logs — web");
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(abc)); }));
  int width = 0, height = 0;
  gtk_window_get_size(abc, &width, &height);
  EXPECT_EQ(width, 900);
  EXPECT_EQ(height, 600);
  EXPECT_EQ(icon_width(abc), 256) << "the program's icon";
  // The page starts on the follow's route; the document itself is the one page.
  EXPECT_EQ(wait_for_page(shell_->web_view("docker-logs-abc"), "location.pathname + location.hash",
                          "/index.html#/docker-logs/abc"),
            "/index.html#/docker-logs/abc");
  EXPECT_EQ(wait_for_page(shell_->web_view("docker-logs-def"), "location.hash", "#/docker-logs/def"),
            "#/docker-logs/def");
  EXPECT_TRUE(follows.closed_ids().empty());

  // Closing one window ends only its follow.
  gtk_window_close(abc);
  EXPECT_TRUE(pump_until([&] { return shell_->window("docker-logs-abc") == nullptr; }));
  EXPECT_EQ(follows.closed_ids(), std::vector<std::string>{"abc"});
  EXPECT_NE(shell_->window("docker-logs-def"), nullptr);

  // A window that cannot be built (its label is taken) leaves no follow running.
  log::Capture capture;
  EXPECT_TRUE(opener("def", "Logs — db again"));
  EXPECT_TRUE(pump_until([&] { return follows.closed_ids().size() == 2; }));
  EXPECT_EQ(follows.closed_ids().back(), "def");
  EXPECT_EQ(capture.named("docker_log_window_failed").size(), 1u);
}

TEST_F(ShellWindows, CloudChangesReachTheMainPageAsOneJsonText) {
  testing::FakeCloud cloud;
  testing::SignedInApp desktop(cloud, "person-1", /*background=*/true);
  // Shared with the shell, as the program does: the page's own requests may still run when the test ends.
  open(desktop.shared_app());
  eval(main_view(), "window.got = []; gateway.cloudChanged.connect((...args) => window.got.push(args)); 'ok'");
  ASSERT_TRUE(cloud.wait_for_streams(1, kLimit));

  cloud.emit_reset();
  EXPECT_EQ(wait_for_page(main_view(), "JSON.stringify(window.got)", R"([["[]"]])"), R"([["[]"]])");

  Json item = {{"kind", "agent"},
               {"item_id", "a1"},
               {"name", "Say \"hi\""},
               {"data", {{"text", "line\nbreak \\ slash \u00e9"}}}};
  cloud.put_item_as("other-desktop", item);
  std::string got;
  ASSERT_TRUE(pump_until([&] { return (got = eval(main_view(), "String(window.got.length)")) == "2"; })) << got;
  // One argument, a text; one parse gives the list with every quote, backslash and line break intact.
  EXPECT_EQ(eval(main_view(), "window.got[1].length + ' ' + typeof window.got[1][0]"), "1 string");
  auto changes = json::parse(eval(main_view(), "window.got[1][0]"));
  ASSERT_TRUE(changes && changes->is_array() && changes->size() == 1) << eval(main_view(), "window.got[1][0]");
  const auto text = changes->at(0).dump();
  EXPECT_NE(text.find(R"("name":"Say \"hi\"")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("text":"line\nbreak \\ slash é")"), std::string::npos) << text;
}

// Answers the first dialog of `type` that appears with `response`, from inside any main loop (the save
// dialog asks its replace question in a loop of its own). `seen` gets the dialog's text.
void answer_dialog(GType type, int response, std::string* seen) {
  struct Job {
    GType type;
    int response;
    std::string* seen;
  };
  g_timeout_add(
      10,
      +[](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        GList* all = gtk_window_list_toplevels();
        GtkWidget* found = nullptr;
        for (GList* l = all; l != nullptr; l = l->next) {
          if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, job->type) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
            found = GTK_WIDGET(l->data);
        }
        g_list_free(all);
        if (found == nullptr) return G_SOURCE_CONTINUE;
        if (job->seen != nullptr && GTK_IS_MESSAGE_DIALOG(found)) {
          gchar* text = nullptr;
          g_object_get(found, "text", &text, nullptr);
          *job->seen = text != nullptr ? text : "";
          g_free(text);
        } else if (job->seen != nullptr) {
          *job->seen = gtk_window_get_title(GTK_WINDOW(found));
        }
        if (GTK_IS_FILE_CHOOSER(found) && job->response == GTK_RESPONSE_ACCEPT) {
          // Pressing Save: the chooser asks its own questions before it answers.
          gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(found), GTK_RESPONSE_ACCEPT)));
        } else {
          gtk_dialog_response(GTK_DIALOG(found), job->response);
        }
        delete job;
        return G_SOURCE_REMOVE;
      },
      new Job{type, response, seen});
}

TEST_F(ShellWindows, TheSaveDialogSuggestsAFreeNameAndAsksBeforeReplacing) {
  open(testing::open_local_app(dir_));
  const auto existing = *downloads_ / "chart.png";
  std::ofstream(existing) << "old";
  const auto save = [&](const std::string& name) {
    eval(main_view(), "window.saved = undefined; gateway.saveBlob(" + Json(name).dump() +
                          ", btoa('new')).then((r) => window.saved = r, (e) => window.saved = 'rejected ' + e); 'ok'");
  };

  // Cancelled: nothing written.
  std::string title;
  answer_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG, GTK_RESPONSE_CANCEL, &title);
  save("../chart.png");
  EXPECT_EQ(wait_for_page(main_view(), "String(window.saved)", R"({"saved":false,"path":""})"),
            R"({"saved":false,"path":""})");
  EXPECT_EQ(title, "Save file");

  // The suggestion is the first free name; choosing the existing file asks first, then replaces it.
  std::string suggested;
  std::string question;
  g_timeout_add(
      10,
      +[](gpointer data) -> gboolean {
        auto& [suggested, existing] = *static_cast<std::pair<std::string*, std::filesystem::path>*>(data);
        GList* all = gtk_window_list_toplevels();
        GtkWidget* chooser = nullptr;
        for (GList* l = all; l != nullptr; l = l->next) {
          if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
            chooser = GTK_WIDGET(l->data);
        }
        g_list_free(all);
        if (chooser == nullptr) return G_SOURCE_CONTINUE;
        gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
        *suggested = name != nullptr ? name : "";
        g_free(name);
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), existing.filename().c_str());
        delete static_cast<std::pair<std::string*, std::filesystem::path>*>(data);
        return G_SOURCE_REMOVE;
      },
      new std::pair<std::string*, std::filesystem::path>(&suggested, existing));
  answer_dialog(GTK_TYPE_MESSAGE_DIALOG, GTK_RESPONSE_ACCEPT, &question);
  save("chart.png");
  ASSERT_TRUE(pump_until([&] { return !suggested.empty(); }));
  EXPECT_EQ(suggested, "chart (2).png");
  answer_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG, GTK_RESPONSE_ACCEPT, nullptr);
  const std::string want = shell::save_answer(existing);
  EXPECT_EQ(wait_for_page(main_view(), "String(window.saved)", want), want);
  EXPECT_NE(question.find("already exists"), std::string::npos) << question;
  EXPECT_EQ(testing::read_file(existing), "new");
}

// Answers cross the bridge whole, every character that JSON text escapes included: one answered at once on
// the main thread (a refused method) and one that waited on the backend's threads (a saved conversation read
// back), several of them at once.
TEST_F(ShellWindows, RequestAnswersReachThePageWhole) {
  open(testing::open_local_app(dir_));
  const std::string text = std::string("quote \" backslash \\ slash / line\nreturn\r tab\t bell\x07 nul") + '\0' +
                           " caf\xc3\xa9 \xf0\x9f\x98\x80";
  const std::string script = R"js(
    window.answers = undefined;
    const ask = (id, method, path, body) => new Promise((resolve) => {
      const on = (got, status, text) => {
        if (got !== id) return;
        gateway.apiResponse.disconnect(on);
        resolve([status, text]);
      };
      gateway.apiResponse.connect(on);
      gateway.apiRequest(id, method, path, body);
    });
    const message = { role: "user", content: @TEXT@ };
    ask("put", "PUT", "/api/v1/conversations/chat", JSON.stringify({ messages: [message] })).then(() =>
      Promise.all([ask("get", "GET", "/api/v1/conversations/chat", ""), ask("refused", "PURGE", "/health", ""),
                   ask("health", "GET", "/health", "")])).then((got) => {
      window.answers = JSON.stringify(got.map(([status, body]) => [status, JSON.parse(body)]));
    });
    'asked')js";
  ASSERT_EQ(eval(main_view(), text::replace_all(script, "@TEXT@", Json(text).dump())), "asked");
  const auto answers = json::parse(wait_for_page(main_view(), "typeof window.answers", "string") == "string"
                                       ? eval(main_view(), "window.answers")
                                       : "");
  ASSERT_TRUE(answers && answers->is_array() && answers->size() == 3) << eval(main_view(), "window.answers");
  EXPECT_EQ((*answers)[0][0], 200);
  EXPECT_EQ((*answers)[0][1].at("messages").at(0).at("content"), text) << (*answers)[0][1].dump();
  EXPECT_EQ((*answers)[1][0], 405);
  EXPECT_EQ((*answers)[2][0], 200);
}

TEST_F(ShellWindows, CopiedTextReachesTheClipboard) {
  open(testing::open_local_app(dir_));
  const std::string text = "héllo \"quoted\"\nsecond line";
  EXPECT_EQ(wait_for_page(main_view(),
                          "window.copied = undefined; gateway.copyToClipboard(" + Json(text).dump() +
                              ").then((r) => window.copied = r); 'asked'",
                          "asked"),
            "asked");
  EXPECT_EQ(wait_for_page(main_view(), "String(window.copied)", "true"), "true");
  gchar* held = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  EXPECT_EQ(std::string(held != nullptr ? held : ""), text);
  g_free(held);
}

}  // namespace
}  // namespace quorvia::desktop
