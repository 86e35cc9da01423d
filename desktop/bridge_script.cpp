// The scripts that every page window runs at the start of each top-frame document.
#include "backend/common/text.hpp"
#include "desktop/shell.hpp"

namespace quorvia::desktop {
namespace {

// Gives the page `window.gateway` and `window.gatewayReady`. Each command message carries the window's
// secret, held only in this closure: frames inside the page cannot read it, so their messages are refused.
// `pageDrawn()` ("page_drawn") tells the shell that the page's first frame is up, so that it uncovers it;
// "page_theme" tells it each theme that the page takes.
constexpr std::string_view kBridge = R"js(
(function () {
  if (window.gatewayReady) return;
  var secret = "@SECRET@";
  var handler = window.webkit.messageHandlers.quorvia;
  var post = handler.postMessage.bind(handler);
  var invoke = function (cmd, args) {
    return post({ secret: secret, cmd: cmd, args: args || {} }).then(function (text) {
      var answer = JSON.parse(text);
      if (!answer.ok) throw answer.error;
      return answer.value;
    });
  };
  var signal = function () {
    var handlers = [];
    return {
      connect: function (h) { handlers.push(h); },
      disconnect: function (h) { handlers = handlers.filter(function (x) { return x !== h; }); },
      emit: function () {
        var args = arguments;
        handlers.slice().forEach(function (h) { h.apply(null, args); });
      },
    };
  };
  var text = function (e) { return typeof e === "string" ? e : e && e.message ? e.message : String(e); };
  var gateway = {
    apiRequest: function (requestId, method, path, body) {
      invoke("api_request", { method: method, path: path, body: body || "" }).then(
        function (pair) { gateway.apiResponse.emit(requestId, pair[0], pair[1]); },
        function (e) { gateway.apiResponse.emit(requestId, 500, JSON.stringify({ detail: text(e) })); });
      return Promise.resolve();
    },
    apiResponse: signal(),
    notificationShown: signal(),
    cloudChanged: signal(),
    downloadReport: function () {
      return Promise.resolve('{"saved":false,"error":"Reports are not part of this app."}');
    },
    saveBlob: function (filename, dataBase64) {
      return invoke("save_blob", { filename: filename, dataBase64: dataBase64 });
    },
    getDataDir: function () { return invoke("get_data_dir"); },
    getAppVersion: function () { return invoke("get_app_version"); },
    trackEvent: function (event, propsJson) {
      return invoke("track_event", { event: event, propsJson: propsJson || "{}" }).then(
        function () {}, function () {});
    },
    telemetryAvailable: function () {
      return invoke("telemetry_available").catch(function () { return false; });
    },
    chooseFolder: function () { return invoke("choose_folder").catch(function () { return ""; }); },
    chooseFile: function () { return invoke("choose_file").catch(function () { return ""; }); },
    revealPath: function (path) { return invoke("reveal_path", { path: path }); },
    openExternal: function (url) { return invoke("open_external", { url: url }); },
    copyToClipboard: function (t) { return invoke("copy_to_clipboard", { text: t }); },
    pageDrawn: function () { return invoke("page_drawn").then(function () {}, function () {}); },
  };
  window.gateway = gateway;
  window.gatewayReady = Promise.resolve(gateway);
  // The page's theme is the "dark" class on its root (the page also sets the root's colour scheme, so a light
  // theme chosen on a root without that class is seen too). Each change is told once, so that the window's
  // own widgets (a select's open list, the scroll bars) follow the page.
  var told = null;
  var tellTheme = function () {
    var theme = document.documentElement.classList.contains("dark") ? "dark" : "light";
    if (theme === told) return;
    told = theme;
    invoke("page_theme", { theme: theme }).catch(function () {});
  };
  if (document.documentElement) {
    new MutationObserver(tellTheme).observe(document.documentElement, {
      attributes: true,
      attributeFilter: ["class", "style"],
    });
  }
})();
)js";

constexpr std::string_view kContextMenu = R"js(
document.addEventListener("contextmenu", function (event) {
  var el = event.target instanceof Element ? event.target : null;
  var editable = el && el.closest("input, textarea, [contenteditable=''], [contenteditable='true']");
  var selection = window.getSelection();
  if (editable || (selection && selection.toString() !== "")) return;
  event.preventDefault();
}, true);
)js";

}  // namespace

std::string bridge_script(std::string_view secret) { return text::replace_all(kBridge, "@SECRET@", secret); }

std::string_view context_menu_blocker() { return kContextMenu; }

}  // namespace quorvia::desktop
