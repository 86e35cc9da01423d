#pragma once
// Product-usage events: a Title Case name and a flat JSON object of snake_case properties. Every part of
// the backend raises them through the one `Usage` sink of the shared state; the builders here make the
// events whose properties several parts share. Raising an event never waits for the network, never
// fails and answers nothing.
#include <chrono>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json_fwd.hpp"

namespace quorvia::usage {

// Takes one event. It is called from many threads at once, so it must be safe for that, and it must only
// queue the event (never wait for the network or the disk).
using Tracker = std::function<void(std::string_view name, Json props)>;

// One tool grant of an agent: a key that identifies it ("browser", "local:{name}", "skill:{name}" ...) and
// the label reported for it.
struct ToolKey {
  std::string key;
  std::string_view label;  // a static text
  bool operator==(const ToolKey&) const = default;
};

// The grants of one tool family that lives above this module (PostgreSQL connections, attached skills),
// read from an agent configuration; any JSON value may come in.
using GrantLister = std::function<std::vector<ToolKey>(const Json& config)>;

// The process-wide sink. Without a tracker every event is dropped, and a tracker installed later never
// sees it. Any thread may call every member.
class Usage {
 public:
  // Replaces the tracker (an empty one drops events again); waits for calls of the previous one to end.
  // A tracker must not call it.
  void set_tracker(Tracker tracker);
  // Hands the event to the tracker, or drops it when there is none.
  void track(std::string_view name, Json props);

  // Adds a tool family's grants to `tools_of`. App::open adds the families before requests are served.
  void add_grants(GrantLister lister);
  // The tool grants of an agent configuration, in a fixed order: browser, devtools, sqlite, docker,
  // docker_changes, local programs, container programs, folders, the added families' grants (in the order
  // the families were added: PostgreSQL connections, then attached skills), then the saved sites of gmail,
  // calendar, travel, news and website. Any JSON value is accepted.
  [[nodiscard]] std::vector<ToolKey> tools_of(const Json& config) const;

 private:
  mutable std::shared_mutex lock_;
  Tracker tracker_;
  std::vector<GrantLister> families_;
};

// True exactly for the surfaces whose conversations have threads and reactions: "chat" and "remote".
[[nodiscard]] bool has_threads(std::string_view surface);

// The readable tool type of a tool pack ("Local Folder" for "folder" ...); "Unknown" for any other text.
[[nodiscard]] std::string_view pack_label(std::string_view pack);

// The tool name to report: "unknown" for an empty pack, "local_program" and "container_program" for the
// packs that carry the person's own program names (never reported), the tool's own name otherwise.
[[nodiscard]] std::string tool_label(std::string_view pack, std::string_view tool);

// The properties of one finished tool call that began at `started`: tool_type, tool, source ("unknown"
// when empty), via ("mcp" for the sources "mcp" and "mcp_local", else "app"), is_error and duration_ms
// (whole milliseconds until now; 0 when `started` is in the future).
[[nodiscard]] Json tool_props(std::string_view pack, std::string_view tool, std::string_view source, bool is_error,
                              std::chrono::steady_clock::time_point started);

// What the MCP servers know of the connection a call came through.
struct McpCaller {
  bool builtin = false;    // the session serves the built-in agent
  bool forwarded = false;  // the call came through the local server's forwarding address
  // {"agent_type": "quorvia" | "own", "forwarded": ...}
  [[nodiscard]] Json props() const;
};

// "MCP Connected": the caller's properties, then `client`: the client's name trimmed and cut to its first
// 60 characters.
void mcp_connected(Usage& usage, std::string_view client, McpCaller caller);

// "Tool Called" for a call through the local MCP server: tool_props with the source "mcp_local", then the
// caller's properties.
void mcp_tool_called(Usage& usage, std::string_view pack, std::string_view tool, bool is_error,
                     std::chrono::steady_clock::time_point started, McpCaller caller);

// "Tool Added" for each grant of `after` whose key `before` lacks (in after's order), then "Tool Removed"
// for each grant of `before` whose key `after` lacks (in before's order); each with its `tool_type`. The
// grants are those `usage.tools_of` lists.
void tools_changed(Usage& usage, const Json& before, const Json& after);

// Compares two settings documents and raises at most one event of each kind, in this order: local MCP
// server on/off, forwarding set/cleared, sign-in on/off, cloud relay on/off.
void mcp_settings_changed(Usage& usage, const Json& before, const Json& after);

}  // namespace quorvia::usage
