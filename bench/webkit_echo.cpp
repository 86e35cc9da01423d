// A bare WebKitGTK window of the same shape as the shell's page window: the same bridge script and a
// message handler with reply, which answers every command at once with a fixed health answer. The bridge
// benchmark drives it through WebKitWebDriver beside the real shell, so the ratio between the two is what the
// shell adds to WebKit's own round trip.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/shell.hpp"

namespace {

constexpr char kAnswer[] = R"({"ok":true,"value":[200,"{\"status\":\"ok\"}"]})";
constexpr char kPage[] = "<!doctype html><title>echo</title>";

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(message), kAnswer);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

WebKitWebView* make_view(WebKitWebContext* context) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  const auto source = quorvia::desktop::bridge_script("echo");
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "quorvia", nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::quorvia", G_CALLBACK(on_message), nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            manager, "is-controlled-by-automation", TRUE, nullptr));
  g_object_unref(manager);
  // Drawn as the shell's page windows are.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer w) { gtk_widget_destroy(GTK_WIDGET(w)); }),
                   window);
  webkit_web_view_load_html(view, kPage, "http://127.0.0.1/");
  gtk_widget_show_all(window);
  return view;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started",
                   G_CALLBACK(+[](WebKitWebContext* c, WebKitAutomationSession* session, gpointer) {
                     g_signal_connect(session, "create-web-view",
                                      G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                                        return make_view(WEBKIT_WEB_CONTEXT(data));
                                      }),
                                      c);
                   }),
                   nullptr);
  gtk_main();
  g_object_unref(context);
  return 0;
}
