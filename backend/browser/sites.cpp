/*
 * Turns the links a person has saved, grouped by kind of site, into tools that open one of them in
 * their browser. One constant table describes the kinds, and checking settings, building tools and
 * running them all walk it. check_all judges settings and stops at the first problem, while
 * accounts_of reads them and skips entries that fail. tools_for numbers the accounts that remain,
 * and run follows the same numbering through find, pick and target before it opens a tab and takes
 * a snapshot of it.
 */
#include "backend/browser/sites.hpp"

#include <fmt/format.h>
#include <locale.h>
#include <re2/re2.h>

#include <clocale>
#include <cwctype>
#include <utility>

#include "backend/browser/browser_tools.hpp"
#include "backend/common/json.hpp"
#include "backend/common/text.hpp"
#include "backend/common/url.hpp"

namespace quorvia::sites {
namespace {

// Built once and never changed, so the pointers that kind and find hand out stay valid while the
// program runs. Its order is the order in which check_all reports problems and tools_for lists
// tools. Domains and words must be lower case, because looks_like searches for them in lower-cased
// text.
const std::vector<Kind>& table() {
  static const std::vector<Kind> kKinds = {
      {"gmail",
       "gmail_accounts",
       "gmail_open",
       "Gmail inbox",
       "Gmail inbox",
       "To read an email, click it (browser_click on its ref), then browser_snapshot. Show emails to the person as "
       "an email-list block.",
       {"mail.google.com"},
       {}},
      {"calendar",
       "calendar_sites",
       "calendar_open",
       "Calendar",
       "calendar",
       "Move to another day or week through the page's own buttons. Show events to the person as a calendar block.",
       {"calendar.google.com", "outlook.live.com/calendar", "outlook.office.com/calendar", "calendar.yahoo.com",
        "icloud.com/calendar", "calendar.zoho.", "calendar.proton.me", "app.tuta.com/calendar"},
       {"calendar", "schedule", "agenda"}},
      {"travel",
       "travel_sites",
       "travel_open",
       "Travel site",
       "travel site",
       "Search and compare through the page itself (fill its fields, press its buttons); never book or pay without "
       "the person's say-so.",
       {"booking.com",     "expedia.",   "airbnb.",           "kayak.",      "skyscanner.",
        "tripadvisor.",    "hotels.com", "trivago.",          "vrbo.com",    "agoda.com",
        "priceline.com",   "momondo.",   "google.com/travel", "trip.com",    "orbitz.com",
        "hostelworld.com", "united.com", "delta.com",         "aa.com",      "britishairways.com",
        "lufthansa.com",   "airfrance.", "emirates.com",      "ryanair.com", "marriott.com",
        "hilton.com",      "ihg.com"},
       {"travel", "flight", "hotel", "trip", "airline", "vacation"}},
      {"news",
       "news_sites",
       "news_open",
       "News site",
       "news site",
       "Open a story by clicking it, then browser_snapshot. Summarise for the person, naming the site.",
       {"nytimes.com",
        "bbc.co.uk",
        "bbc.com",
        "theguardian.com",
        "reuters.com",
        "apnews.com",
        "cnn.com",
        "washingtonpost.com",
        "wsj.com",
        "ft.com",
        "bloomberg.com",
        "aljazeera.com",
        "lemonde.fr",
        "spiegel.de",
        "nhk.or.jp",
        "economist.com",
        "npr.org",
        "news.google.com",
        "news.yahoo.",
        "flipboard.com",
        "news.ycombinator.com"},
       {"news"}},
      {"website",
       "websites",
       "website_open",
       "Website",
       "website",
       "Go further through the page itself: click with browser_click, then browser_snapshot.",
       {},
       {}},
  };
  return kKinds;
}

// Slashes, question marks, hashes and white space are refused because url_of puts the address into
// a URL path, where they would break up the segment.
bool is_email(std::string_view text) {
  // Byte-wise, so text that is not valid UTF-8 is judged like any other.
  static const re2::RE2 kEmail(R"([^@\s/?#]+@[^@\s/?#]+\.[^@\s/?#]+)", RE2::Latin1);
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), kEmail);
}

// application/x-www-form-urlencoded, byte by byte over the UTF-8 text.
std::string form_encode(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    // As an unsigned value, a high byte prints as two hex digits: é becomes %C3%A9. "from:bob
    // is:unread" becomes "from%3Abob+is%3Aunread".
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = text::is_ascii_alnum(ch) || c == '*' || c == '-' || c == '.' || c == '_';
    if (keep)
      out += ch;
    else if (c == ' ')
      out += '+';
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Unicode simple lower-casing, independent of the process locale.
std::string lower(std::string_view s) {
  // Created on first use and kept. If the locale cannot be made, non-ASCII characters keep their
  // case and ASCII letters are still lowered.
  static const locale_t kUtf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // next_scalar moves i forward, which is why the loop has no step of its own.
    char32_t c = text::next_scalar(s, i);
    if (c < 0x80) {
      c = static_cast<char32_t>(text::ascii_lower(static_cast<char>(c)));
    } else if (kUtf8 != static_cast<locale_t>(nullptr)) {
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), kUtf8));
    }
    text::append_utf8(c, out);
  }
  return out;
}

std::string list_sentence(const Kind& kind) {
  return fmt::format("'{}' is a list of at most {} links.", kind.key, kMaxLinks);
}

}  // namespace

const std::vector<Kind>& kinds() { return table(); }

const Kind* kind(std::string_view id) {
  for (const Kind& k : table()) {
    if (k.id == id) return &k;
  }
  return nullptr;
}

std::optional<std::string> url_of(const Kind& kind, std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty() || text::has_white_space(trimmed)) return std::nullopt;
  if (kind.id == "gmail") {
    if (is_email(trimmed)) return fmt::format("{}mail/u/{}/", kGmailBase, trimmed);
    if (trimmed.starts_with(kGmailBase)) return std::string(trimmed);
    return std::nullopt;
  }
  const auto parsed = url::parse_http(trimmed);
  if (!parsed || parsed->host.empty()) return std::nullopt;
  // Returns the text as given, not a form rebuilt from the parsed link, so check treats two
  // spellings of one page as different links.
  return std::string(trimmed);
}

// n is the entry's place counted from 1 and serves only the error sentences.
std::expected<Account, std::string> parse_one(const Kind& kind, const Json& item, std::size_t n) {
  if (!item.is_object()) return std::unexpected(fmt::format("{} {} could not be read.", kind.label, n));
  // A missing address becomes empty text, which url_of refuses, so it gets the same sentence as a
  // bad link. The local string must outlive the trimmed view into it.
  const std::string address_text = json::string_at(item, "address").value_or("");
  const std::string_view address = text::trim(address_text);
  auto url = url_of(kind, address);
  if (!url) {
    if (kind.id == "gmail") {
      return std::unexpected(fmt::format("{} {}: give a link that starts with {}.", kind.label, n, kGmailBase));
    }
    return std::unexpected(fmt::format("{} {}: give a link that starts with https://.", kind.label, n));
  }
  const std::string description_text = json::string_at(item, "description").value_or("");
  const std::string_view description = text::trim(description_text);
  if (description.empty() || text::char_count(description) > kMaxDescription) {
    return std::unexpected(
        fmt::format("{} {}: describe what it is for, in 1 to {} characters.", kind.label, n, kMaxDescription));
  }
  return Account{std::string(description), std::string(address), std::move(*url)};
}

// Returns nothing when the value is acceptable, else a sentence about the first problem. Null
// means the setting is not set, and passes.
std::optional<std::string> check(const Kind& kind, const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_array() || value.size() > kMaxLinks) return list_sentence(kind);
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto account = parse_one(kind, value[i], i + 1);
    if (!account) return std::move(account).error();
    // Compares the finished links, not the typed text, so a Gmail address and the full link made
    // from it count as the same.
    for (const auto& earlier : urls) {
      if (earlier == account->url) return fmt::format("{} {}: the same link is there twice.", kind.label, i + 1);
    }
    urls.push_back(std::move(account->url));
  }
  return std::nullopt;
}

std::optional<std::string> check_all(const Json& settings) {
  for (const Kind& k : table()) {
    const Json* value = json::find(settings, k.key);
    if (auto sentence = check(k, value != nullptr ? *value : Json(nullptr))) return sentence;
  }
  return std::nullopt;
}

// Unlike check, this drops entries that fail and closes the gap: if the second of three is
// unreadable, the third becomes number 2. tools_for and find both read settings through here, so
// for the same settings the number listed is the number pick understands.
std::vector<Account> accounts_of(const Kind& kind, const Json& settings) {
  std::vector<Account> accounts;
  const Json* value = json::find(settings, kind.key);
  if (value == nullptr || !value->is_array()) return accounts;
  for (std::size_t i = 0; i < value->size(); ++i) {
    if (auto account = parse_one(kind, (*value)[i], i + 1)) accounts.push_back(std::move(*account));
  }
  return accounts;
}

std::optional<Found> find(const Json& settings, std::string_view name) {
  for (const Kind& k : table()) {
    if (k.tool != name) continue;
    auto accounts = accounts_of(k, settings);
    // A kind without usable accounts answers like an unknown tool, just as tools_for offers none
    // for it. A Found therefore has at least one account, which the "1 to n" sentence in pick
    // relies on.
    if (accounts.empty()) return std::nullopt;
    return Found{&k, std::move(accounts)};
  }
  return std::nullopt;
}

std::expected<Account, std::string> pick(const Kind& kind, const std::vector<Account>& accounts,
                                         const Json& arguments) {
  const Json* which = json::find(arguments, "which");
  // "inbox" is read only when "which" is absent; a null "which" does not fall through to it.
  if (which == nullptr) which = json::find(arguments, "inbox");
  std::optional<std::size_t> index;
  if (which == nullptr || which->is_null()) {
    if (accounts.size() == 1) index = 0;
  } else if (which->is_number_unsigned()) {
    const auto n = which->get<std::uint64_t>();
    // Zero has to be kept out before the subtraction, which would wrap to a huge value in an
    // unsigned type.
    if (n >= 1) index = static_cast<std::size_t>(n - 1);
  } else if (which->is_number_integer()) {
    const auto n = which->get<std::int64_t>();
    if (n >= 1) index = static_cast<std::size_t>(n - 1);
  }
  // With three accounts, 3 gives index 2 and is taken, while 4 gives index 3 and is refused. Text,
  // fractions and negative numbers leave the index unset and end in the same sentence.
  if (index && *index < accounts.size()) return accounts[*index];
  return std::unexpected(fmt::format("Say which {} to open: a number from 1 to {}.", kind.noun, accounts.size()));
}

std::string target(const Kind& kind, const Account& account, const Json& arguments) {
  if (kind.id == "gmail") {
    if (const auto search = json::string_at(arguments, "search")) {
      const std::string_view query = text::trim(*search);
      if (!query.empty()) {
        const std::string_view url = account.url;
        // The link's own fragment is cut off first; without a '#', substr keeps everything. A link
        // ending in "#inbox" with the search "from:bob" then ends in "#search/from%3Abob".
        return fmt::format("{}#search/{}", url.substr(0, url.find('#')), form_encode(query));
      }
    }
  }
  return account.url;
}

bool looks_like(const Kind& kind, std::string_view address, std::string_view title) {
  if (!url_of(kind, address)) return false;
  const std::string lower_address = lower(address);
  const std::string lower_title = lower(title);
  // Kinds without domains or words, such as website, are decided by the url_of test above alone.
  if (kind.domains.empty() && kind.words.empty()) return true;
  // Searches the whole address, path included, so an entry like "google.com/travel" can name one
  // part of a site. A trailing dot, as in "expedia.", leaves the country ending open.
  for (std::string_view domain : kind.domains) {
    if (lower_address.find(domain) != std::string::npos) return true;
  }
  // Words also count in the title, so a page titled "Team Schedule" passes as a calendar whatever
  // its host.
  for (std::string_view word : kind.words) {
    if (lower_title.find(word) != std::string::npos || lower_address.find(word) != std::string::npos) return true;
  }
  return false;
}

std::vector<tools::ToolDef> tools_for(const Json& settings) {
  std::vector<tools::ToolDef> defs;
  for (const Kind& k : table()) {
    const auto accounts = accounts_of(k, settings);
    if (accounts.empty()) continue;
    std::string lines;
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      if (i > 0) lines += '\n';
      lines += fmt::format("{}. {} ({})", i + 1, accounts[i].description, accounts[i].address);
    }
    Json which = Json::object();
    which["type"] = "integer";
    which["minimum"] = 1;
    which["maximum"] = accounts.size();
    which["description"] = fmt::format("Which {}, by its number in the list.", k.noun);
    Json properties = Json::object();
    properties["which"] = std::move(which);
    if (k.id == "gmail") {
      Json search = Json::object();
      search["type"] = "string";
      search["description"] =
          "Optional: a Gmail search, as typed in Gmail's search box (from:alice is:unread, subject:invoice).";
      properties["search"] = std::move(search);
    }
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    // With a single account the number may be left out, since pick then takes the only one.
    if (accounts.size() >= 2) schema["required"] = Json::array({"which"});
    defs.push_back(tools::ToolDef{
        std::string(k.tool), std::string(k.id),
        fmt::format("Opens one of the person's own {0}s in a new tab of their browser, where they are signed in, and "
                    "answers what the page shows. {1}\n\nTheir {0}s (choose by what each is for):\n{2}",
                    k.noun, k.hint, lines),
        std::move(schema)});
  }
  return defs;
}

// The name, settings and arguments are held by value, so they survive each suspension. probes is a
// reference, and its owner must keep it alive until the coroutine ends. Each of the two browser
// calls gets the full timeout.
asio::awaitable<tools::ToolOutput> run(std::string name, Json settings, Json arguments, const probe::Probes& probes,
                                       std::shared_ptr<recording::Recording> recording,
                                       runtime::Clock::duration timeout) {
  auto found = find(settings, name);
  if (!found) co_return tools::ToolOutput{fmt::format("Unknown tool '{}'.", name), {}, true};
  auto account = pick(*found->kind, found->accounts, arguments);
  if (!account) co_return tools::ToolOutput{std::move(account).error(), {}, true};
  const std::string url = target(*found->kind, *account, arguments);
  const std::string browser = tools::browser_of(settings);

  Json open_args = Json::object();
  open_args["url"] = url;
  std::string open_tab = "browser_open_tab";
  tools::ToolOutput opened =
      co_await tools::call(probes, browser, std::move(open_tab), std::move(open_args), recording, timeout);
  const auto answer = json::parse(opened.text);
  const Json* tab_id = answer ? json::find(*answer, "tab_id") : nullptr;
  // Without a numeric tab_id there is no tab to read, so the first call's output goes back
  // unchanged. tab_id points into answer, which must stay alive until its last use below.
  if (tab_id == nullptr || !tab_id->is_number()) co_return opened;

  Json snapshot_args = Json::object();
  snapshot_args["tab_id"] = *tab_id;
  std::string read_tab = "browser_snapshot";
  tools::ToolOutput snapshot =
      co_await tools::call(probes, browser, std::move(read_tab), std::move(snapshot_args), recording, timeout);
  // The heading is added before truncate runs, so it counts towards the limit.
  snapshot.text = tools::truncate(fmt::format("Opened {} in tab {}.\n{}", url, json::dump(*tab_id), snapshot.text));
  co_return snapshot;
}

}  // namespace quorvia::sites
