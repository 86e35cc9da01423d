/*
 * Shows the application's tray icon and keeps its menu current. `install` checks for a host,
 * writes the icon file, draws a menu of placeholders, sets `g_installed` and then spawns
 * `refresh_loop`. The loop reads the status, turns it into plain rows with `menu` and posts a
 * closure that builds the widgets, so GTK is touched on the main thread alone. A click travels the
 * other way: the widget carries an item id, `choice` turns it into an action, and the handler
 * carries it out on the shell. The ids are thus the contract between the code that builds rows and
 * the code that answers clicks.
 */
#include "desktop/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>

#include "backend/api/desktops.hpp"
#include "backend/app/state.hpp"
#include "backend/cloud/cloud_store.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "desktop/hooks.hpp"

namespace quorvia::desktop::tray {
namespace {

constexpr std::string_view kModule = "quorvia_desktop::tray";
constexpr std::string_view kLoading = "Loading\u2026";
constexpr const char* kIconName = "quorvia-tray";
// Keys for data attached to GTK objects: this one holds an item's id on its widget, the next marks
// a menu that has had its first show.
constexpr const char* kItemIdKey = "quorvia-item-id";
constexpr const char* kTakenKey = "quorvia-menu-taken";
constexpr std::chrono::seconds kClickFloor{1};
// The call this limits is synchronous and holds up the main thread, so the limit is short.
constexpr int kWatcherLimitMs = 500;

// The tray glyph: a black "Q" on a transparent ground, 34 by 36 pixels, RGBA PNG.
constexpr unsigned char kIconPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
    0x22, 0x00, 0x00, 0x00, 0x24, 0x08, 0x06, 0x00, 0x00, 0x00, 0xec, 0x1e, 0xe8, 0xdf, 0x00, 0x00, 0x00, 0x96, 0x49,
    0x44, 0x41, 0x54, 0x78, 0xda, 0xed, 0x97, 0x59, 0x0e, 0xc0, 0x20, 0x08, 0x44, 0x3d, 0xfa, 0xdc, 0xdc, 0xf6, 0x00,
    0xa6, 0xcb, 0x2c, 0xad, 0x1a, 0x48, 0xf8, 0x14, 0x1f, 0xa8, 0x30, 0xb6, 0x56, 0xb6, 0x91, 0xe1, 0xf4, 0x7e, 0xe3,
    0xf8, 0x1b, 0x20, 0x0a, 0xc4, 0x00, 0xd8, 0x81, 0x1c, 0x10, 0x32, 0x8c, 0x13, 0x82, 0x86, 0x81, 0x10, 0x10, 0x4e,
    0x18, 0x47, 0x90, 0x2b, 0x20, 0x29, 0x00, 0x8c, 0xc7, 0x0b, 0xb6, 0x1a, 0x08, 0x5c, 0x78, 0xff, 0xa2, 0x44, 0x72,
    0xa9, 0xa6, 0xf4, 0x3a, 0xc1, 0x44, 0x35, 0xa8, 0xd8, 0x05, 0x52, 0x20, 0x4b, 0x83, 0x40, 0xd8, 0x90, 0x7e, 0xbe,
    0x8e, 0x86, 0x36, 0x5a, 0x4b, 0x25, 0xa8, 0x56, 0xe5, 0xa9, 0x24, 0xf8, 0x64, 0xe8, 0xd9, 0x74, 0x49, 0x0f, 0xc3,
    0xac, 0x27, 0x8c, 0x52, 0x52, 0x91, 0x6e, 0x09, 0xdb, 0xc1, 0x58, 0x75, 0x8e, 0xe3, 0x83, 0x65, 0xed, 0xdc, 0xea,
    0x97, 0x33, 0x35, 0x42, 0xe4, 0xb9, 0xd3, 0x66, 0x81, 0x69, 0xb3, 0xc0, 0x94, 0x0d, 0xed, 0x00, 0x1a, 0xa3, 0x94,
    0x12, 0x92, 0xf0, 0xee, 0x91, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// The installed icon; main thread only. The refresh task finds it here, as the person's handle is the
// icon itself and lives until the process ends.
struct Installed {
  // Borrowed from the caller of `install`; the shell must outlive the icon, as click handlers use
  // it.
  Shell* shell = nullptr;
  AppIndicator* indicator = nullptr;
  // Shared with the refresh task, which waits on its own reference and so need not read
  // `g_installed` from another thread.
  std::shared_ptr<runtime::Notify> refresh;
};
// Null until `install` has succeeded. A second `install` is refused by this pointer, and the
// handlers and posted updates do nothing while it is null.
Installed* g_installed = nullptr;

// The empty id is filled in by `submenu`, and the item is disabled because it only informs.
Item placeholder(std::string_view text) { return Item{"", std::string(text), false}; }

void on_item_activated(GtkMenuItem* item, gpointer) {
  if (g_installed == nullptr) return;
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  // A widget without an id is treated as the empty id, for which `choice` answers `nothing`.
  const Choice chosen = choice(id != nullptr ? id : "");
  Shell& shell = *g_installed->shell;
  switch (chosen.action) {
    case Choice::Action::nothing:
      return;
    case Choice::Action::quit:
      g_application_quit(G_APPLICATION(shell.application()));
      return;
    case Choice::Action::open:
      bring_forward(shell);
      return;
    case Choice::Action::route:
      bring_forward(shell);
      // Without a "main" view the window still comes forward and the route is dropped.
      if (auto* view = shell.web_view("main")) {
        const std::string script = route_script(chosen.route);
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      }
      return;
  }
}

// The menu's "show" stands in for a released click on the icon: the next status read starts at once.
// The first show of a menu is the indicator taking it in; a later one is the person opening it.
void on_menu_shown(GtkWidget* menu, gpointer) {
  // The mark sits on the menu, not in `Installed`, because each refresh builds a new menu that has
  // a first show of its own.
  if (g_object_get_data(G_OBJECT(menu), kTakenKey) == nullptr) {
    g_object_set_data(G_OBJECT(menu), kTakenKey, GINT_TO_POINTER(1));
    return;
  }
  // Wakes the wait in `refresh_loop` before its period is over.
  if (g_installed != nullptr) g_installed->refresh->notify();
}

GtkWidget* plain_item(const Item& item) {
  GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
  // The widget owns a copy of the id and frees it with `g_free`. The `Item` it came from is
  // usually gone by the time someone clicks.
  g_object_set_data_full(G_OBJECT(widget), kItemIdKey, g_strdup(item.id.c_str()), g_free);
  gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
  g_signal_connect(widget, "activate", G_CALLBACK(on_item_activated), nullptr);
  return widget;
}

GtkWidget* submenu_item(const char* title, const std::vector<Item>& items) {
  // The holder gets neither an id nor an "activate" handler, so opening a submenu triggers no
  // action.
  GtkWidget* holder = gtk_menu_item_new_with_label(title);
  GtkWidget* inner = gtk_menu_new();
  for (const auto& item : items) gtk_menu_shell_append(GTK_MENU_SHELL(inner), plain_item(item));
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(holder), inner);
  return holder;
}

GtkMenu* build_menu(const Menu& rows) {
  GtkWidget* menu = gtk_menu_new();
  auto append = [menu](GtkWidget* item) { gtk_menu_shell_append(GTK_MENU_SHELL(menu), item); };
  // "open" here and "quit" below must match the literals in `choice`; any other spelling would
  // make the item do nothing.
  append(plain_item(Item{"open", "Open Quorvia", true}));
  append(gtk_separator_menu_item_new());
  append(submenu_item("Agents", rows.agents));
  append(submenu_item("Devices", rows.devices));
  append(gtk_separator_menu_item_new());
  append(plain_item(Item{"quit", "Quit Quorvia", true}));
  gtk_widget_show_all(menu);
  // Connected once the items are shown: showing them shows the menu too, which is no click.
  g_signal_connect(menu, "show", G_CALLBACK(on_menu_shown), nullptr);
  // Counted as taken in already when the indicator is not the one to show it.
  if (gtk_widget_get_visible(menu)) g_object_set_data(G_OBJECT(menu), kTakenKey, GINT_TO_POINTER(1));
  return GTK_MENU(menu);
}

// The embedded glyph as a file the indicator can name; the reason when it cannot be decoded or written.
std::expected<std::filesystem::path, std::string> icon_folder() {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  // The chain stops at the first failure, so `error` is set at most once. Decoding is only a test
  // of the embedded bytes: the pixbuf is dropped and the bytes themselves are written to the file.
  bool decoded = loader != nullptr && gdk_pixbuf_loader_write(loader, kIconPng, sizeof(kIconPng), &error) &&
                 gdk_pixbuf_loader_close(loader, &error) && gdk_pixbuf_loader_get_pixbuf(loader) != nullptr;
  // Copies the message, which would be lost when the error is freed on the next line.
  std::string reason = error != nullptr ? error->message : "the tray image could not be decoded";
  if (error != nullptr) g_error_free(error);
  if (loader != nullptr) g_object_unref(loader);
  if (!decoded) return std::unexpected(reason);

  const std::filesystem::path folder = std::filesystem::path(g_get_user_runtime_dir()) / "quorvia-tray";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // The file must be named after `kIconName`, since the indicator is given that name and this
  // folder separately. A file left by an earlier run is overwritten.
  std::ofstream out(folder / (std::string(kIconName) + ".png"), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(kIconPng), sizeof(kIconPng));
  out.close();
  // Tested after `close`, so a failure while flushing counts too. A folder that exists already
  // sets no error.
  if (ec || !out) return std::unexpected("the tray image could not be written to " + folder.string());
  return folder;
}

asio::awaitable<void> refresh_loop(std::weak_ptr<State> weak, std::shared_ptr<runtime::Notify> refresh) {
  for (;;) {
    std::optional<tray_status::TrayStatus> status;
    {
      // The strong reference lives only in this block. It keeps the state alive during the read
      // and is gone before the long wait, so an idle tray does not hold the state; once the state
      // has been destroyed, the loop ends here.
      auto state = weak.lock();
      if (!state) co_return;
      // Points at the member but shares ownership of the whole state, so the store cannot outlive
      // the object that contains it.
      auto store = std::shared_ptr<cloud_store::CloudStore>(state, &state->cloud_store);
      status = co_await tray_status::read(api::desktops::deps(state), std::move(store));
    }
    // The rows are worked out here and captured by value; only the widgets are left for the main
    // thread.
    const bool posted = Shell::post([rows = menu(status)] {
      if (g_installed == nullptr) return;
      // Replaced whole: the indicator takes the new menu and lets the old one go.
      app_indicator_set_menu(g_installed->indicator, build_menu(rows));
    });
    // A refused post ends the task, as there is no longer anything to draw on.
    if (!posted) co_return;
    // Taken after the read, so the floor counts from its end. A click 0.2 s later wakes the wait,
    // and the loop sleeps the other 0.8 s; after a full period of 30 s nothing is added.
    const auto started = runtime::Clock::now();
    (void)co_await refresh->wait_for(kRefreshPeriod);
    // Clicks in quick succession are one read: never two within a second.
    if (const auto since = runtime::Clock::now() - started; since < kClickFloor)
      co_await runtime::sleep_for(kClickFloor - since);
  }
}

}  // namespace

std::vector<Item> submenu(std::string_view title, std::vector<Item> rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The first placeholder under "Agents" becomes "note:Agents:0". `choice` knows no "note:"
    // prefix, so such an item leads nowhere.
    if (rows[i].id.empty()) rows[i].id = "note:" + std::string(title) + ":" + std::to_string(i);
  }
  return rows;
}

Menu menu(const std::optional<tray_status::TrayStatus>& status) {
  Menu out;
  if (!status) {
    out.agents = submenu("Agents", {placeholder(kLoading)});
    out.devices = submenu("Devices", {placeholder(kLoading)});
    return out;
  }
  std::vector<Item> agents;
  // The prefix must match the one `choice` strips. With no agents the submenu stays empty, unlike
  // the devices, which then get a placeholder.
  for (const auto& row : status->agents) agents.push_back(Item{"agent:" + row.id, row.text(), true});
  std::vector<Item> devices;
  // The levels are tested from the outside in, as each may be read only once the one around it
  // holds a value: no answer at all, then an answer without a list, then an empty list.
  if (!status->devices) {
    devices.push_back(placeholder("Sign in to see your devices"));
  } else if (!*status->devices) {
    devices.push_back(placeholder("Could not reach Quorvia Cloud"));
  } else if ((*status->devices)->empty()) {
    devices.push_back(placeholder("No devices yet"));
  } else {
    for (const auto& row : **status->devices) devices.push_back(Item{"device:" + row.id, row.text(), true});
  }
  out.agents = submenu("Agents", std::move(agents));
  out.devices = submenu("Devices", std::move(devices));
  return out;
}

Choice choice(std::string_view id) {
  if (id == "open") return {Choice::Action::open, ""};
  if (id == "quit") return {Choice::Action::quit, ""};
  constexpr std::string_view kAgent = "agent:";
  // "agent:x1" gives "#/home/dm/x1". A bare "agent:" names nobody and falls through to `nothing`.
  if (id.starts_with(kAgent) && id.size() > kAgent.size()) {
    return {Choice::Action::route, "#/home/dm/" + std::string(id.substr(kAgent.size()))};
  }
  // The device's own id is not used: all devices lead to the same settings page.
  if (id.starts_with("device:")) return {Choice::Action::route, "#/settings/connections"};
  return {};
}

// Dumping as JSON adds the quotes and escapes quotes and backslashes inside the route, so an id
// containing them stays within the string literal.
std::string route_script(std::string_view route) { return "window.location.hash = " + Json(std::string(route)).dump(); }

bool host_present(Shell& shell) {
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(shell.application()));
  if (bus == nullptr) return false;
  // Never started on demand: a watcher that is not running shows no icon.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kWatcherLimitMs, nullptr, nullptr);
  // Covers an error, a timeout and a missing watcher alike; the reason is not asked for.
  if (reply == nullptr) return false;
  GVariant* value = nullptr;
  // "v" hands out a new reference to the value inside the variant, so it is released separately
  // from the reply.
  g_variant_get(reply, "(v)", &value);
  // `g_variant_get_boolean` may be used only on a boolean, so the type is tested first and any
  // other type counts as no host.
  const bool present = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return present;
}

std::expected<void, std::string> install(Shell& shell, std::shared_ptr<State> state) {
  if (g_installed != nullptr) return std::unexpected(std::string("the tray is installed already"));
  // The checks that can fail cheaply come before the indicator exists, so a refusal leaves nothing
  // on screen to take back.
  if (!host_present(shell)) return std::unexpected(std::string("no status-notifier host is running"));
  auto folder = icon_folder();
  if (!folder) return std::unexpected(folder.error());
  // The folder tells the indicator where to look for `kIconName`, which is not an icon of the
  // installed theme.
  AppIndicator* indicator = app_indicator_new_with_path(std::string(kIconId).c_str(), kIconName,
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder->c_str());
  if (indicator == nullptr) return std::unexpected(std::string("the tray icon could not be built"));
  app_indicator_set_title(indicator, "Quorvia");
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  // Without a status both submenus say they are loading, until the task's first read replaces this
  // menu.
  app_indicator_set_menu(indicator, build_menu(menu(std::nullopt)));

  // Set before the task starts: its first update would be discarded if it ran while this was still
  // null.
  g_installed = new Installed{&shell, indicator, std::make_shared<runtime::Notify>()};
  (void)runtime::spawn("tray_refresh", [weak = std::weak_ptr<State>(state), refresh = g_installed->refresh]() {
    // Both parameters are taken by value, so the coroutine owns its copies and does not depend on
    // this lambda's captures.
    return refresh_loop(weak, refresh);
  });
  return {};
}

}  // namespace quorvia::desktop::tray
