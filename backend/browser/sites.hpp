#pragma once
// The open-a-site tools: the person keeps, per agent, lists of saved links (a Gmail inbox, calendars,
// travel and news sites, any website), each with what it is for; an agent opens one in a new tab of the
// person's browser, where the person is signed in, and reads what the page shows.
//
// Plain functions over the agent's settings and a call's arguments; nothing is stored here. Any thread may
// call them.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/async.hpp"
#include "backend/common/json_fwd.hpp"
#include "backend/tools/tools.hpp"

namespace quorvia::probe {
class Probes;
}
namespace quorvia::recording {
struct Recording;
}

namespace quorvia::sites {

// One kind of site; a constant of the kind table.
struct Kind {
  std::string_view id;                    // also the pack of its tool
  std::string_view key;                   // the agent setting holding its saved links
  std::string_view tool;                  // the tool name
  std::string_view label;                 // capitalised, for the start of sentences
  std::string_view noun;                  // lower case, inside sentences
  std::string_view hint;                  // appended to the tool description
  std::vector<std::string_view> domains;  // address fragments of bookmarks of this kind
  std::vector<std::string_view> words;    // words of bookmarks of this kind
};

inline constexpr std::size_t kMaxLinks = 20;
inline constexpr std::size_t kMaxDescription = 1000;  // characters
inline constexpr std::string_view kGmailBase = "https://mail.google.com/";

// gmail, calendar, travel, news, website, in this order.
[[nodiscard]] const std::vector<Kind>& kinds();
// The kind with exactly this id.
[[nodiscard]] const Kind* kind(std::string_view id);

// One valid saved link.
struct Account {
  std::string description;  // trimmed
  std::string address;      // trimmed, as the person wrote it
  std::string url;          // what is opened
  bool operator==(const Account&) const = default;
};

// The kind of a site tool with the agent's valid links of it.
struct Found {
  const Kind* kind = nullptr;
  std::vector<Account> accounts;  // never empty
};

// The site tool `name` with the agent's valid links; nothing when it is no site tool or no link is valid.
[[nodiscard]] std::optional<Found> find(const Json& settings, std::string_view name);
// The valid links of the kind's setting, invalid items skipped.
[[nodiscard]] std::vector<Account> accounts_of(const Kind& kind, const Json& settings);
// One saved item at its 1-based position, or the sentence saying what is wrong with it.
[[nodiscard]] std::expected<Account, std::string> parse_one(const Kind& kind, const Json& item, std::size_t n);
// The address to open for the text, or nothing when it is no link of that kind.
[[nodiscard]] std::optional<std::string> url_of(const Kind& kind, std::string_view text);
// Nothing when the setting's value (null for absent) may be saved, else the sentence.
[[nodiscard]] std::optional<std::string> check(const Kind& kind, const Json& value);
// The first sentence of `check` over the five kinds, in table order.
[[nodiscard]] std::optional<std::string> check_all(const Json& settings);
// The link the call's "which" (else "inbox") selects, or the sentence asking which one.
[[nodiscard]] std::expected<Account, std::string> pick(const Kind& kind, const std::vector<Account>& accounts,
                                                       const Json& arguments);
// The address to open for the chosen link; a Gmail "search" argument adds "#search/{query}".
[[nodiscard]] std::string target(const Kind& kind, const Account& account, const Json& arguments);
// Whether a browser bookmark fits the kind.
[[nodiscard]] bool looks_like(const Kind& kind, std::string_view address, std::string_view title);
// One tool per kind with at least one valid link, in table order.
[[nodiscard]] std::vector<tools::ToolDef> tools_for(const Json& settings);

// Opens the chosen link with `browser_open_tab` in the agent's browser and reads it with
// `browser_snapshot`. `probes` outlives the call.
asio::awaitable<tools::ToolOutput> run(std::string name, Json settings, Json arguments, const probe::Probes& probes,
                                       std::shared_ptr<recording::Recording> recording,
                                       runtime::Clock::duration timeout = std::chrono::seconds(90));

}  // namespace quorvia::sites
