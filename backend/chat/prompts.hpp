#pragma once
// The system texts a model receives beside the conversation: the prompt of a chat turn, the prompt of
// an unattended task run, and the date line both end with. They are built from fixed texts compiled into
// the program and from the agent's record and settings. Pure functions, except that `today_line` and the
// builders without a date line read the clock and the system's time zone; any thread may call them.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "backend/common/json_fwd.hpp"

namespace quorvia::chat {

// The texts of the compiled-in data file prompts.json, read once on first use. A build whose file does
// not read stops the process on first use.
struct Prompts {
  std::string output_guide;         // how answers are displayed; part of every turn and task prompt
  std::string browser_setup_agent;  // for agents without a browser; holds the placeholder "{name}"
  std::string browser_show_work;    // for agents and tasks with a browser
};
[[nodiscard]] const Prompts& prompts();

// What the prompts read of an agent: its name, its description and its settings object (`label`,
// `instructions`, `browser_access`, `browser`, and for a chat turn `home_name` and `profile`).
struct PromptAgent {
  std::string_view name;
  std::optional<std::string_view> description;
  const Json& settings;
};

inline constexpr std::string_view kBuiltInAgent = "quorvia";

// A name in quotes for messages: double quotes when it holds a single quote and no double quote, else
// single quotes; backslashes, line feeds, carriage returns, tabs and the chosen quote are escaped, every
// other character kept as it is.
[[nodiscard]] std::string quoted(std::string_view name);

// The agent's identity and rules, lines joined by "\n".
[[nodiscard]] std::string system_prompt(const PromptAgent& agent);

// The browser paragraph: how to show its work in the browser when the agent has one, else how the person
// gives it one.
[[nodiscard]] std::string browser_note(const PromptAgent& agent);

// The system text of a chat turn, ending with the date line for now ...
[[nodiscard]] std::string turn_prompt(const PromptAgent& agent);
// ... or with the given date line.
[[nodiscard]] std::string turn_prompt_with(const PromptAgent& agent, std::string_view today);

// The system text of a task run: `name` is the task's label or name, `description` may be empty, and
// `settings` are the task's settings in agent form.
[[nodiscard]] std::string task_prompt(std::string_view name, std::string_view description, const Json& settings);
[[nodiscard]] std::string task_prompt_with(std::string_view name, std::string_view description, const Json& settings,
                                           std::string_view today);

// "Today is {date}, and it is {time} on this computer ({zone})." for now, in the system's time zone.
[[nodiscard]] std::string today_line();

// The date line for `instant` in the zone named `zone` (an IANA name). When no zone is given or the time
// zone database does not know it, the system's local offset is used and the zone reads "UTC+hh:mm".
[[nodiscard]] std::string today_line_at(std::chrono::system_clock::time_point instant, std::string_view zone);

}  // namespace quorvia::chat
