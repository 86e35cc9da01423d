#include "desktop/shell.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <openssl/rand.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>
#include <vector>

#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "desktop/page_assets.hpp"
#include "desktop/system.hpp"

namespace quorvia::desktop {
namespace {

constexpr std::string_view kModule = "quorvia_desktop::shell";
constexpr std::string_view kHandlerName = "quorvia";

std::atomic<bool> g_shell_alive{false};

// The page's own grounds (stone-900 and stone-50), shown until the page paints its first frame.
constexpr GdkRGBA kDarkGround{0x1c / 255.0, 0x19 / 255.0, 0x17 / 255.0, 1.0};
constexpr GdkRGBA kLightGround{0xfa / 255.0, 0xfa / 255.0, 0xf9 / 255.0, 1.0};
constexpr std::string_view kIconKeyStart = "/assets/quorvia-icon-";
constexpr std::string_view kPageWindowClass = "quorvia-page";
constexpr std::string_view kCoverClass = "quorvia-cover";
// The icon on the cover, in logical pixels, and the spinner's colours (stone-400 on dark, stone-500 on light).
constexpr int kMarkSize = 96;
constexpr std::string_view kDarkSpinner = "#a8a29e";
constexpr std::string_view kLightSpinner = "#78716c";

template <typename T>
struct GObjectUnref {
  void operator()(T* p) const noexcept { g_object_unref(p); }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref<T>>;

std::string random_secret() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();  // no secure randomness: nothing here is safe
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

// One page call waiting for its answer. Answered exactly once, on the main thread.
class Answer {
 public:
  Answer(JSCContext* context, WebKitScriptMessageReply* reply)
      : context_(JSC_CONTEXT(g_object_ref(context))), reply_(webkit_script_message_reply_ref(reply)) {}
  ~Answer() {
    if (reply_ != nullptr) fail("The command ended without an answer.");
  }
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  void ok(const Json& value) {
    Json answer;
    answer["ok"] = true;
    answer["value"] = value;
    send(answer.dump());
  }
  // `ok` of the pair [status, body], written straight into the answer's text: a request's answer is the
  // bridge's most frequent message, and its body is escaped once here instead of copied into a JSON value
  // first. `body` is valid UTF-8.
  void ok_reply(int status, std::string_view body) {
    auto& text = scratch();
    text.assign(R"({"ok":true,"value":[)");
    text += std::to_string(status);
    text += ",\"";
    json::append_escaped(text, body);
    text += "\"]}";
    send(text);
    if (text.capacity() > kScratchKept) std::string().swap(text);
  }
  void fail(std::string_view text) {
    Json answer;
    answer["ok"] = false;
    answer["error"] = std::string(text);
    send(answer.dump());
  }

 private:
  static constexpr std::size_t kScratchKept = std::size_t{1} << 20;
  // The answer text buffer, reused on the main thread so that an answer costs no allocation of its own.
  static std::string& scratch() {
    static std::string text;
    return text;
  }

  void send(const std::string& text) {
    if (reply_ == nullptr) return;
    GPtr<JSCValue> value{jsc_value_new_string(context_, text.c_str())};
    webkit_script_message_reply_return_value(reply_, value.get());
    webkit_script_message_reply_unref(reply_);
    reply_ = nullptr;
    g_object_unref(context_);
  }
  JSCContext* context_;
  WebKitScriptMessageReply* reply_;
};
using AnswerPtr = std::shared_ptr<Answer>;

// Runs `work` on the blocking pool and hands its result to `done` on the main thread.
template <typename F, typename D>
void off_main(F work, D done) {
  asio::post(runtime::blocking_pool(), [work = std::move(work), done = std::move(done)]() mutable {
    auto result = work();
    Shell::post([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
  });
}

std::optional<std::string> string_arg(const Json& args, std::string_view name, std::string& error,
                                      std::string_view command) {
  const auto* v = json::find(args, name);
  if (v == nullptr || !v->is_string()) {
    error = "invalid args `" + std::string(name) + "` for command `" + std::string(command) + "`: command " +
            std::string(command) + " missing required key " + std::string(name);
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::filesystem::path data_dir_of(const Shell& shell) {
  const auto* backend = shell.backend();
  return backend ? backend->app->state()->data_dir : std::filesystem::path();
}

// Shows a file chooser attached to `parent` and answers the chosen local path, "" when cancelled, or
// nothing when the choice is not a local path.
void choose(GtkWindow* parent, GtkFileChooserAction action, const char* title, const std::filesystem::path& folder,
            const std::string& suggestion, std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title, parent, action, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // GTK replaces an existing file silently unless asked to confirm.
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!folder.empty()) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  if (!suggestion.empty()) gtk_file_chooser_set_current_name(chooser, suggestion.c_str());
  auto* holder = new std::function<void(std::optional<std::string>)>(std::move(done));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
                     std::unique_ptr<std::function<void(std::optional<std::string>)>> done{
                         static_cast<std::function<void(std::optional<std::string>)>*>(data)};
                     std::optional<std::string> result = std::string();
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GPtr<GFile> file{gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d))};
                       char* path = file ? g_file_get_path(file.get()) : nullptr;
                       if (path != nullptr) {
                         result = std::string(path);
                         g_free(path);
                       } else {
                         result = std::nullopt;
                       }
                     }
                     g_object_unref(d);
                     (*done)(std::move(result));
                   }),
                   holder);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

std::filesystem::path download_folder(const std::filesystem::path& fallback) {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::error_code ec;
  if (dir != nullptr && std::filesystem::is_directory(dir, ec)) return dir;
  return fallback;
}

// The product icon from the embedded page (a new reference), set as the icon of every window that sets none
// of its own. Null when the build holds none or it does not decode.
GdkPixbuf* set_window_icon() {
  for (const auto& key : page_assets::keys()) {
    if (!key.starts_with(kIconKeyStart) || !key.ends_with(".png")) continue;
    auto bytes = page_assets::find(key);
    if (!bytes) return nullptr;
    GPtr<GdkPixbufLoader> loader{gdk_pixbuf_loader_new_with_type("png", nullptr)};
    const bool decoded =
        loader &&
        gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr) &&
        gdk_pixbuf_loader_close(loader.get(), nullptr);
    GdkPixbuf* icon = decoded ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    if (icon == nullptr) {
      log::event(log::Level::warn, kModule, "window_icon_unreadable", {{"key", key}});
      return nullptr;
    }
    gtk_window_set_default_icon(icon);
    return GDK_PIXBUF(g_object_ref(icon));
  }
  return nullptr;
}

// Draws `icon` in `image` at kMarkSize, sharp at the image's scale factor.
void draw_mark(GtkImage* image, GdkPixbuf* icon) {
  const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(image)));
  GPtr<GdkPixbuf> sized{gdk_pixbuf_scale_simple(icon, kMarkSize * scale, kMarkSize * scale, GDK_INTERP_HYPER)};
  if (!sized) return;
  cairo_surface_t* surface = gdk_cairo_surface_create_from_pixbuf(sized.get(), scale, nullptr);
  gtk_image_set_from_surface(image, surface);
  cairo_surface_destroy(surface);
}

// What a page window shows over its web view until the page has drawn: the icon (when there is one) with a
// spinner under it, centred on the page's ground.
GtkWidget* cover(GdkPixbuf* icon) {
  GtkWidget* middle = gtk_box_new(GTK_ORIENTATION_VERTICAL, 24);
  if (icon != nullptr) {
    GtkWidget* image = gtk_image_new();
    draw_mark(GTK_IMAGE(image), icon);
    g_signal_connect_data(
        image, "notify::scale-factor",
        G_CALLBACK(+[](GtkWidget* w, GParamSpec*, gpointer data) { draw_mark(GTK_IMAGE(w), GDK_PIXBUF(data)); }),
        g_object_ref(icon), +[](gpointer data, GClosure*) { g_object_unref(data); }, GConnectFlags{});
    gtk_box_pack_start(GTK_BOX(middle), image, FALSE, FALSE, 0);
  }
  GtkWidget* spinner = gtk_spinner_new();
  gtk_spinner_start(GTK_SPINNER(spinner));
  gtk_box_pack_start(GTK_BOX(middle), spinner, FALSE, FALSE, 0);
  GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_style_context_add_class(gtk_widget_get_style_context(outer), std::string(kCoverClass).c_str());
  gtk_box_set_center_widget(GTK_BOX(outer), middle);
  return outer;
}

}  // namespace

struct Shell::PageWindow {
  Shell* shell = nullptr;
  std::string label;
  std::string secret;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* cover = nullptr;  // over the web view until the page has drawn
  guint uncover_timer = 0;
  gint64 built_at = 0;  // monotonic microseconds

  PageWindow() = default;
  PageWindow(const PageWindow&) = delete;
  PageWindow& operator=(const PageWindow&) = delete;
  ~PageWindow() {
    if (uncover_timer != 0) g_source_remove(uncover_timer);
  }
};

namespace {

// Takes the cover away, for `cause`; nothing when it is gone already.
void uncover(Shell::PageWindow& w, std::string_view cause) {
  if (w.uncover_timer != 0) {
    g_source_remove(w.uncover_timer);
    w.uncover_timer = 0;
  }
  if (w.cover == nullptr) return;
  gtk_widget_destroy(w.cover);
  w.cover = nullptr;
  log::event(log::Level::info, kModule, "page_uncovered",
             {{"window", w.label}, {"cause", cause}, {"ms", (g_get_monotonic_time() - w.built_at) / 1000}});
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& w = *static_cast<Shell::PageWindow*>(data);
  if (event != WEBKIT_LOAD_FINISHED || w.cover == nullptr || w.uncover_timer != 0) return;
  w.uncover_timer = g_timeout_add(
      static_cast<guint>(w.shell->uncover_limit().count()),
      +[](gpointer data) -> gboolean {
        auto& w = *static_cast<Shell::PageWindow*>(data);
        w.uncover_timer = 0;
        uncover(w, "load_finished");
        return G_SOURCE_REMOVE;
      },
      &w);
}

void save_blob(Shell::PageWindow& w, const Json& args, AnswerPtr answer) {
  std::string error;
  auto filename = string_arg(args, "filename", error, "save_blob");
  auto data = filename ? string_arg(args, "dataBase64", error, "save_blob") : std::nullopt;
  if (!data) return answer->fail(error);
  auto* shell = w.shell;
  auto label = w.label;
  off_main([data = std::move(*data)] { return shell::decode_base64(data); },
           [shell, label, answer, filename = std::move(*filename)](std::expected<std::string, std::string> bytes) {
             if (!bytes) return answer->fail(bytes.error());
             const auto folder = download_folder(data_dir_of(*shell));
             const auto suggestion = shell::free_path(folder, shell::safe_name(filename)).filename().string();
             choose(shell->window(label), GTK_FILE_CHOOSER_ACTION_SAVE, "Save file", folder, suggestion,
                    [answer, bytes = std::move(*bytes)](std::optional<std::string> path) mutable {
                      if (!path) return answer->fail("The chosen file is not a local path.");
                      if (path->empty()) return answer->ok(shell::save_answer(std::nullopt));
                      off_main(
                          [path = *path, bytes = std::move(bytes)]() -> std::optional<std::string> {
                            std::ofstream out(path, std::ios::binary | std::ios::trunc);
                            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
                            out.close();
                            if (!out) return std::string(std::strerror(errno));
                            return std::nullopt;
                          },
                          [answer, path = *path](std::optional<std::string> failure) {
                            if (failure) return answer->fail(*failure);
                            log::event(log::Level::info, kModule, "blob_saved", {{"path", path}});
                            answer->ok(shell::save_answer(std::filesystem::path(path)));
                          });
                    });
           });
}

// Awaits a request on an io thread and answers it from the main loop; `app` lives until the request has ended.
asio::awaitable<void> answer_request([[maybe_unused]] std::shared_ptr<App> app,
                                     asio::awaitable<std::pair<int, std::string>> reply, AnswerPtr answer) {
  std::optional<std::pair<int, std::string>> got;
  try {
    got = co_await std::move(reply);
  } catch (...) {
  }
  auto deliver = [answer = std::move(answer), got = std::move(got)] {
    if (!got) return answer->fail("The request failed inside the backend.");
    answer->ok_reply(got->first, got->second);
  };
  Shell::post(std::move(deliver));
}

void run_command(Shell::PageWindow& w, const std::string& command, const Json& args, AnswerPtr answer) {
  const auto* backend = w.shell->backend();
  if (backend == nullptr) return answer->fail("The backend is not open.");
  std::string error;
  if (command == "api_request") {
    auto method = string_arg(args, "method", error, command);
    auto path = method ? string_arg(args, "path", error, command) : std::nullopt;
    auto body = path ? string_arg(args, "body", error, command) : std::nullopt;
    if (!body) return answer->fail(error);
    // Made here, on the main thread, so that requests are lined up in the order the page sent them.
    auto app = backend->app;
    auto reply = app->request(std::move(*method), std::move(*path), std::move(*body));
    asio::co_spawn(runtime::io(), answer_request(std::move(app), std::move(reply), std::move(answer)), asio::detached);
  } else if (command == "save_blob") {
    save_blob(w, args, std::move(answer));
  } else if (command == "get_data_dir") {
    answer->ok(backend->app->state()->data_dir.string());
  } else if (command == "get_app_version") {
    answer->ok(QUORVIA_VERSION);
  } else if (command == "track_event") {
    auto event = string_arg(args, "event", error, command);
    auto props = event ? string_arg(args, "propsJson", error, command) : std::nullopt;
    if (!props) return answer->fail(error);
    backend->app->track_json(*event, *props);
    answer->ok(nullptr);
  } else if (command == "telemetry_available") {
    answer->ok(backend->app->state()->telemetry->has_sink());
  } else if (command == "choose_folder" || command == "choose_file") {
    const bool folder = command == "choose_folder";
    choose(w.window, folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
           folder ? "Choose a folder" : "Choose a program", folder ? data_dir_of(*w.shell) : std::filesystem::path(),
           "", [answer](std::optional<std::string> path) { answer->ok(path.value_or("")); });
  } else if (command == "reveal_path") {
    auto path = string_arg(args, "path", error, command);
    if (!path) return answer->fail(error);
    off_main([p = *path] { return shell::reveal_path(p); }, [answer](bool shown) { answer->ok(shown); });
  } else if (command == "open_external") {
    auto url = string_arg(args, "url", error, command);
    if (!url) return answer->fail(error);
    off_main([u = *url] { return shell::open_external(u); }, [answer](bool opened) { answer->ok(opened); });
  } else if (command == "copy_to_clipboard") {
    auto text = string_arg(args, "text", error, command);
    if (!text) return answer->fail(error);
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (clipboard == nullptr) {
      log::event(log::Level::warn, kModule, "clipboard_write_failed", {{"error", "no clipboard"}});
      return answer->ok(false);
    }
    gtk_clipboard_set_text(clipboard, text->data(), static_cast<int>(text->size()));
    gtk_clipboard_store(clipboard);
    answer->ok(true);
  } else {
    answer->fail("Command " + command + " not allowed by ACL");
  }
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto& w = *static_cast<Shell::PageWindow*>(data);
  auto answer = std::make_shared<Answer>(jsc_value_get_context(value), reply);
  char* text = jsc_value_to_json(value, 0);
  auto message = json::parse(text != nullptr ? text : "");
  g_free(text);
  // Only the window's own bridge script knows the secret; frames inside the page do not.
  const auto* secret = message ? json::find(*message, "secret") : nullptr;
  if (secret == nullptr || !secret->is_string() || secret->get<std::string>() != w.secret) {
    log::event(log::Level::warn, kModule, "bridge_message_refused", {{"window", w.label}});
    answer->fail("Commands are answered only for the page itself.");
    return TRUE;
  }
  const auto* command = json::find(*message, "cmd");
  const auto* args = json::find(*message, "args");
  if (command == nullptr || !command->is_string() || args == nullptr || !args->is_object()) {
    answer->fail("The command message is malformed.");
    return TRUE;
  }
  // Needs no backend: the page's first frame is up, so the cover goes.
  if (command->get<std::string>() == "page_drawn") {
    uncover(w, "page_drawn");
    answer->ok(nullptr);
    return TRUE;
  }
  // Needs no backend either: the theme the page has just taken.
  if (command->get<std::string>() == "page_theme") {
    std::string error;
    auto theme = string_arg(*args, "theme", error, "page_theme");
    if (!theme) {
      answer->fail(error);
      return TRUE;
    }
    w.shell->set_theme(*theme);
    answer->ok(nullptr);
    return TRUE;
  }
  run_command(w, command->get<std::string>(), *args, std::move(answer));
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string address = uri != nullptr ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    off_main([address] { return shell::open_external(address); }, [](bool) {});
    return TRUE;
  }
  switch (shell::navigation(address)) {
    case shell::Navigation::allow:
      webkit_policy_decision_use(decision);
      break;
    case shell::Navigation::external:
      webkit_policy_decision_ignore(decision);
      off_main([address] { return shell::open_external(address); }, [](bool) {});
      break;
    case shell::Navigation::block:
      webkit_policy_decision_ignore(decision);
      break;
  }
  return TRUE;
}

// A script's window.open: refused; its address goes to the system browser.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string address = uri != nullptr ? uri : "";
  off_main([address] { return shell::open_external(address); }, [](bool) {});
  return nullptr;
}

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = page_assets::serve(path != nullptr ? path : "");
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "The page is missing from this build.");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* holder = new std::string(std::move(served->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      holder->data(), holder->size(), +[](gpointer p) { delete static_cast<std::string*>(p); }, holder);
  GPtr<GInputStream> stream{g_memory_input_stream_new_from_bytes(bytes)};
  GPtr<WebKitURISchemeResponse> response{webkit_uri_scheme_response_new(stream.get(), g_bytes_get_size(bytes))};
  g_bytes_unref(bytes);
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), served->content_type.c_str());
  // The page reads the type from the headers too (fetch), which the content type alone does not fill.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void add_top_frame_script(WebKitUserContentManager* manager, const std::string& source) {
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace

Shell::Shell(GtkApplication* application, bool automation)
    : application_(application), context_(webkit_web_context_new()), automation_(automation) {
  const std::string scheme(shell::kPageScheme);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), serve_page, nullptr, nullptr);
  auto* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (automation_) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                          return static_cast<Shell*>(d)->web_view("main");
                                        }),
                                        data);
                     }),
                     this);
  }
  // Ctrl+Q quits from every window, with or without a tray to quit from.
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate",
                   G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer app) { g_application_quit(G_APPLICATION(app)); }),
                   application_);
  g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(quit));
  g_object_unref(quit);
  const char* quit_keys[] = {"<Primary>q", nullptr};
  gtk_application_set_accels_for_action(application_, "app.quit", quit_keys);
  icon_ = set_window_icon();
  paint_window_ground();
  prefer_dark_widgets(!light_);
  g_shell_alive = true;
}

Shell::~Shell() {
  g_shell_alive = false;
  for (auto& [label, w] : windows_) {
    if (w->window != nullptr)
      g_signal_handlers_disconnect_matched(w->window, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, w.get());
    if (w->view != nullptr)
      g_signal_handlers_disconnect_matched(w->view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, w.get());
  }
  g_object_unref(context_);
  if (icon_ != nullptr) g_object_unref(icon_);
  if (ground_ != nullptr) {
    if (GdkScreen* screen = gdk_screen_get_default())
      gtk_style_context_remove_provider_for_screen(screen, GTK_STYLE_PROVIDER(ground_));
    g_object_unref(ground_);
  }
}

GtkWindow* Shell::window(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second->window;
}

WebKitWebView* Shell::web_view(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second->view;
}

namespace {

// Tasks handed to the main thread, in the order they came. The main loop is woken once for however many
// arrive before it runs them, so a burst of answers costs one wake-up. Never freed: tasks still queued when
// the program ends are dropped unrun, as their owners (page calls among them) are gone by then.
struct MainQueue {
  std::mutex mutex;
  std::vector<std::function<void()>> tasks;
  bool woken = false;
};
MainQueue& main_queue() {
  static auto* queue = new MainQueue;
  return *queue;
}

gboolean run_main_queue(gpointer) {
  auto& queue = main_queue();
  std::vector<std::function<void()>> batch;  // apart from the queue: a task may run a nested main loop
  {
    std::lock_guard lock(queue.mutex);
    batch.swap(queue.tasks);
    queue.woken = false;
  }
  for (auto& task : batch) {
    if (g_shell_alive) task();
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

bool Shell::post(std::function<void()> task) {
  if (!g_shell_alive) return false;
  auto& queue = main_queue();
  bool wake = false;
  {
    std::lock_guard lock(queue.mutex);
    queue.tasks.push_back(std::move(task));
    wake = !std::exchange(queue.woken, true);
  }
  if (wake) g_idle_add(run_main_queue, nullptr);
  return true;
}

void Shell::adopt(std::unique_ptr<PageWindow> window) {
  auto label = window->label;
  windows_.emplace(std::move(label), std::move(window));
}

void Shell::set_theme(std::string_view theme) {
  light_ = theme == "light";
  for (auto& [label, w] : windows_)
    webkit_web_view_set_background_color(w->view, light_ ? &kLightGround : &kDarkGround);
  paint_window_ground();
  prefer_dark_widgets(!light_);
}

// What GTK draws for the page, a select's open list and the window's own parts, takes the page's theme. The
// setting is written only when it changes, since each write makes GTK load its theme again.
void Shell::prefer_dark_widgets(bool dark) {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return;
  gboolean now = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &now, nullptr);
  if ((now != FALSE) == dark) return;
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

// The window under the web view shows before the web view's first frame, so it wears the same ground, and
// so does the cover over it.
void Shell::paint_window_ground() {
  if (ground_ == nullptr) {
    GdkScreen* screen = gdk_screen_get_default();
    if (screen == nullptr) return;
    ground_ = gtk_css_provider_new();
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(ground_),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  const GdkRGBA& colour = light_ ? kLightGround : kDarkGround;
  const std::string css =
      fmt::format("window.{0}, box.{1} {{ background-color: rgb({2}, {3}, {4}); }} box.{1} spinner {{ color: {5}; }}",
                  kPageWindowClass, kCoverClass, std::lround(colour.red * 255), std::lround(colour.green * 255),
                  std::lround(colour.blue * 255), light_ ? kLightSpinner : kDarkSpinner);
  gtk_css_provider_load_from_data(ground_, css.c_str(), -1, nullptr);
}

void Shell::on_window_destroyed(const std::string& label) {
  windows_.erase(label);
  const auto follow = docker_logs::follow_of_window(label);
  if (follow && backend_ && backend_->follows && backend_->follows->close) backend_->follows->close(*follow);
}

GtkWindow* open_main_window(Shell& shell) {
  GtkWindow* window = page_window(shell, "main", "Quorvia", std::nullopt);
  if (window == nullptr) return nullptr;
  gtk_window_set_default_size(window, 1280, 820);
  GdkGeometry hints{};
  hints.min_width = 900;
  hints.min_height = 600;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  // With a tray icon to come back from, closing the main window only hides it and the program runs on until
  // the person quits; without one nothing could show the window again, so closing it quits.
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer data) -> gboolean {
                     auto& shell = *static_cast<Shell*>(data);
                     if (shell.tray_shown()) {
                       gtk_widget_hide(w);
                     } else {
                       g_application_quit(G_APPLICATION(shell.application()));
                     }
                     return TRUE;
                   }),
                   &shell);
  gtk_widget_show_all(GTK_WIDGET(window));
  if (const auto* backend = shell.backend()) {
    auto app = backend->app;
    auto ask = [app]() -> asio::awaitable<std::pair<int, std::string>> {
      co_return co_await app->request("GET", "/api/v1/config/appearance", "");
    };
    asio::co_spawn(runtime::io(), std::move(ask),
                   [handle = shell.handle()](std::exception_ptr failure, std::pair<int, std::string> reply) {
                     if (failure || reply.first != 200) return;
                     auto body = json::parse(reply.second);
                     if (!body || !body->is_object()) return;
                     auto theme = json::string_at(*body, "theme").value_or("");
                     Shell::post([handle, theme = std::move(theme)] {
                       if (auto shell = handle.lock()) (*shell)->set_theme(theme);
                     });
                   });
  }
  return window;
}

GtkWindow* page_window(Shell& shell, std::string label, std::string title, std::optional<std::string> extra_script) {
  if (shell.window(label) != nullptr) return nullptr;
  auto w = std::make_unique<Shell::PageWindow>();
  w->shell = &shell;
  w->label = std::move(label);
  w->secret = random_secret();

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  add_top_frame_script(manager, bridge_script(w->secret));
  if (extra_script) add_top_frame_script(manager, *extra_script);
  add_top_frame_script(manager, std::string(context_menu_blocker()));
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, std::string(kHandlerName).c_str(),
                                                                         nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::quorvia", G_CALLBACK(on_message), w.get());

  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.web_context(), "user-content-manager",
                                   manager, "is-controlled-by-automation", shell.automation(), nullptr));
  g_object_unref(manager);
  webkit_web_view_set_background_color(view, shell.light() ? &kLightGround : &kDarkGround);
  // Drawn without GPU compositing: the page is text and small pictures, and composited drawing keeps about
  // 120 MiB more in the web process and grows it by about 8 MiB a chat turn, which it never gives back
  // (freed textures stay with its allocator).
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  // The web view stays mapped under the cover, so the page loads and draws its first frame meanwhile.
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w.get());
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char*, GError*, gpointer data) -> gboolean {
                     uncover(*static_cast<Shell::PageWindow*>(data), "load_failed");
                     return FALSE;  // WebKit's own error page shows
                   }),
                   w.get());
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                     uncover(*static_cast<Shell::PageWindow*>(data), "web_process_ended");
                   }),
                   w.get());

  auto* window = GTK_WINDOW(gtk_application_window_new(shell.application()));
  gtk_window_set_title(window, title.c_str());
  gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(window)), std::string(kPageWindowClass).c_str());
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  w->cover = cover(shell.icon_);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), w->cover);
  gtk_container_add(GTK_CONTAINER(window), overlay);
  w->window = window;
  w->view = view;
  w->built_at = g_get_monotonic_time();
  // The page (or an automation session) asking to close is the same request as the window's close button.
  g_signal_connect(view, "close",
                   G_CALLBACK(+[](WebKitWebView*, gpointer window) { gtk_window_close(GTK_WINDOW(window)); }), window);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* pw = static_cast<Shell::PageWindow*>(data);
                     const auto label = pw->label;
                     pw->shell->on_window_destroyed(label);
                   }),
                   w.get());
  webkit_web_view_load_uri(view, std::string(shell::kPageUrl).c_str());
  shell.adopt(std::move(w));
  return window;
}

}  // namespace quorvia::desktop
