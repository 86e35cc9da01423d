/*
 * Turns activity in the backend into usage events and hands them to one tracker. The event
 * functions build a flat JSON object and pass it to Usage::track, while tools_of reduces an agent
 * configuration to keyed grants that tools_changed compares. One shared mutex guards the tracker
 * and the added families: reporting and listing take it shared, installing takes it exclusively.
 * Grant events report a tool's label, not its key, because the key may hold a program name, a path
 * or an address.
 */
#include "backend/core/usage.hpp"

#include <array>
#include <iterator>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "backend/common/json.hpp"
#include "backend/common/text.hpp"

namespace quorvia::usage {
namespace {

constexpr std::size_t kClientNameMax = 60;
constexpr std::int64_t kDefaultMcpPort = 8790;

// Searched by key, so the order of the rows carries no meaning. "docker_changes" has no row, which
// is why tools_of writes that label itself instead of asking pack_label.
constexpr std::pair<std::string_view, std::string_view> kPackLabels[] = {
    {"news", "News"},           {"local", "Local Program"},           {"gmail", "Gmail"},
    {"skill", "Skill"},         {"sqlite", "Local Database"},         {"docker", "Docker"},
    {"travel", "Travel"},       {"folder", "Local Folder"},           {"browser", "Browser"},
    {"website", "Website"},     {"devtools", "Browser Devtools"},     {"calendar", "Calendar"},
    {"postgres", "PostgreSQL"}, {"assistant", "Tasks and Reminders"}, {"container", "Container Program"},
};

// The saved-site lists of an agent: the pack of each kind and its configuration key, in the site order.
constexpr std::pair<std::string_view, std::string_view> kSiteLists[] = {
    {"gmail", "gmail_accounts"}, {"calendar", "calendar_sites"}, {"travel", "travel_sites"},
    {"news", "news_sites"},      {"website", "websites"},
};

// True only when `key` holds a real boolean equal to `want`; a missing key or the text "true"
// gives false. `want` thus picks the default: asking for true treats an absent setting as off, and
// negating a question for false treats it as on.
bool is_bool(const Json& doc, std::string_view key, bool want) {
  const Json* value = json::find(doc, key);
  return value != nullptr && value->is_boolean() && value->get<bool>() == want;
}

std::string text_at(const Json& doc, std::string_view key) { return json::string_at(doc, key).value_or(""); }

// One key per element of the array `list_key`: "{prefix}:{member}", the member being "" when it is not
// text. Anything but an array gives nothing.
void add_each(std::vector<ToolKey>& out, const Json& config, std::string_view list_key, std::string_view prefix,
              std::string_view member, std::string_view label, bool trim) {
  const Json* list = json::find(config, list_key);
  if (list == nullptr || !list->is_array()) return;
  for (const Json& element : *list) {
    std::string value = text_at(element, member);
    // With trimming, " abc " and "abc" give the same key, so a change in surrounding white space
    // alone is no change of grants.
    if (trim) value = std::string(text::trim(value));
    out.push_back({std::string(prefix) + ":" + value, label});
  }
}

}  // namespace

void Usage::set_tracker(Tracker tracker) {
  // The exclusive lock is granted only once each running `track` has let go of its shared one, so
  // no call of the old tracker is still under way after the swap.
  std::unique_lock guard(lock_);
  std::swap(tracker_, tracker);
  guard.unlock();
  // The previous tracker is released here, outside the lock.
}

void Usage::track(std::string_view name, Json props) {
  // Held shared during the call itself: events from several threads do not block one another, yet
  // the tracker cannot be replaced while it runs.
  std::shared_lock guard(lock_);
  if (tracker_) tracker_(name, std::move(props));
}

void Usage::add_grants(GrantLister lister) {
  std::unique_lock guard(lock_);
  families_.push_back(std::move(lister));
}

bool has_threads(std::string_view surface) { return surface == "chat" || surface == "remote"; }

// The views returned point at string literals, so a ToolKey may keep one for any length of time.
std::string_view pack_label(std::string_view pack) {
  for (const auto& [key, label] : kPackLabels) {
    if (key == pack) return label;
  }
  return "Unknown";
}

std::string tool_label(std::string_view pack, std::string_view tool) {
  if (pack.empty()) return "unknown";
  if (pack == "container") return "container_program";
  if (pack == "local") return "local_program";
  return std::string(tool);
}

Json tool_props(std::string_view pack, std::string_view tool, std::string_view source, bool is_error,
                std::chrono::steady_clock::time_point started) {
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // The cast drops the fraction: 1,999 microseconds count as 1 ms. A negative result is raised to
  // 0 below, before the conversion to unsigned could turn it into a huge number.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  Json props = Json::object();
  props["tool_type"] = std::string(pack_label(pack));
  props["tool"] = tool_label(pack, tool);
  props["source"] = source.empty() ? std::string("unknown") : std::string(source);
  props["via"] = source == "mcp" || source == "mcp_local" ? "mcp" : "app";
  props["is_error"] = is_error;
  props["duration_ms"] = static_cast<std::uint64_t>(ms > 0 ? ms : 0);
  return props;
}

Json McpCaller::props() const {
  Json props = Json::object();
  props["agent_type"] = builtin ? "quorvia" : "own";
  props["forwarded"] = forwarded;
  return props;
}

void mcp_connected(Usage& usage, std::string_view client, McpCaller caller) {
  Json props = caller.props();
  // Trimmed before it is cut, so leading white space does not use up part of the 60 characters.
  props["client"] = std::string(text::first_chars(text::trim(client), kClientNameMax));
  usage.track("MCP Connected", std::move(props));
}

void mcp_tool_called(Usage& usage, std::string_view pack, std::string_view tool, bool is_error,
                     std::chrono::steady_clock::time_point started, McpCaller caller) {
  Json props = tool_props(pack, tool, "mcp_local", is_error, started);
  // Kept in a named object because items() only refers to the object it is called on. The caller's
  // keys differ from those of tool_props, so the merge overwrites nothing.
  const Json caller_props = caller.props();
  for (const auto& [key, value] : caller_props.items()) props[key] = value;
  usage.track("Tool Called", std::move(props));
}

std::vector<ToolKey> Usage::tools_of(const Json& config) const {
  std::vector<ToolKey> out;
  // Browser access is on unless it is explicitly false, so an empty configuration still grants
  // "browser". Devtools and Docker access need an explicit true, and devtools counts only together
  // with the browser.
  if (!is_bool(config, "browser_access", false)) {
    out.push_back({"browser", pack_label("browser")});
    if (is_bool(config, "browser_devtools", true)) out.push_back({"devtools", pack_label("devtools")});
  }
  if (const Json* db = json::find(config, "sqlite_database"); db != nullptr && db->is_string()) {
    out.push_back({"sqlite", pack_label("sqlite")});
  }
  if (is_bool(config, "docker_access", true)) {
    out.push_back({"docker", pack_label("docker")});
    if (is_bool(config, "docker_changes", true)) out.push_back({"docker_changes", "Docker Changes"});
  }
  add_each(out, config, "local_programs", "local", "name", pack_label("local"), false);
  add_each(out, config, "container_programs", "container", "name", pack_label("container"), false);
  add_each(out, config, "folders", "folder", "path", pack_label("folder"), false);
  {
    // The listers run under the shared lock, so a lister must not call add_grants or set_tracker,
    // which would wait for this very lock.
    std::shared_lock guard(lock_);
    for (const auto& family : families_) {
      auto grants = family(config);
      out.insert(out.end(), std::make_move_iterator(grants.begin()), std::make_move_iterator(grants.end()));
    }
  }
  for (const auto& [pack, list_key] : kSiteLists)
    add_each(out, config, list_key, pack, "address", pack_label(pack), true);
  return out;
}

// Compares by key alone. A local program renamed from "a" to "b" turns "local:a" into "local:b"
// and so raises one "Tool Added" and one "Tool Removed", both labelled "Local Program".
void tools_changed(Usage& usage, const Json& before, const Json& after) {
  const auto old_tools = usage.tools_of(before);
  const auto new_tools = usage.tools_of(after);
  const auto keys_of = [](const std::vector<ToolKey>& tools) {
    // The sets hold views into the keys of `old_tools` and `new_tools`, so both vectors must
    // outlive them and stay unmodified.
    std::unordered_set<std::string_view> keys;
    for (const auto& tool : tools) keys.insert(tool.key);
    return keys;
  };
  const auto old_keys = keys_of(old_tools);
  const auto new_keys = keys_of(new_tools);
  const auto raise = [&usage](std::string_view name, const ToolKey& tool) {
    Json props = Json::object();
    props["tool_type"] = std::string(tool.label);
    usage.track(name, std::move(props));
  };
  for (const auto& tool : new_tools) {
    if (!old_keys.contains(tool.key)) raise("Tool Added", tool);
  }
  for (const auto& tool : old_tools) {
    if (!new_keys.contains(tool.key)) raise("Tool Removed", tool);
  }
}

// Each setting is reduced to a yes/no or a text on both sides, and only a difference raises an
// event. From {} to {"mcp_local_enabled": true} raises just "MCP Turned On", with forwarded false,
// default_port true and sign_in true.
void mcp_settings_changed(Usage& usage, const Json& before, const Json& after) {
  if (const bool on = is_bool(after, "mcp_local_enabled", true); on != is_bool(before, "mcp_local_enabled", true)) {
    Json props = Json::object();
    if (on) {
      const Json* port = json::find(after, "mcp_local_port");
      props["forwarded"] = !text_at(after, "mcp_local_forward").empty();
      // A port that is absent or not an integer counts as the default; 9000 would give false.
      props["default_port"] =
          port == nullptr || !port->is_number_integer() || port->get<std::int64_t>() == kDefaultMcpPort;
      props["sign_in"] = !is_bool(after, "mcp_local_auth", false);
    }
    usage.track(on ? "MCP Turned On" : "MCP Turned Off", std::move(props));
  }
  // Replacing one forwarding text with another also raises "MCP Forwarding Set"; the text itself
  // is not reported.
  if (const std::string forward = text_at(after, "mcp_local_forward");
      forward != text_at(before, "mcp_local_forward")) {
    usage.track(forward.empty() ? "MCP Forwarding Cleared" : "MCP Forwarding Set", Json::object());
  }
  // Asked the other way round from the switches above: sign-in counts as on unless the setting is
  // explicitly false, so a missing key means on.
  if (const bool off = is_bool(after, "mcp_local_auth", false); off != is_bool(before, "mcp_local_auth", false)) {
    usage.track(off ? "MCP Sign-in Turned Off" : "MCP Sign-in Turned On", Json::object());
  }
  if (const bool on = is_bool(after, "mcp_relay_enabled", true); on != is_bool(before, "mcp_relay_enabled", true)) {
    usage.track(on ? "MCP Cloud Turned On" : "MCP Cloud Turned Off", Json::object());
  }
}

}  // namespace quorvia::usage
