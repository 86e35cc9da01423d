/*
 * Follows a person's saved links from the settings to an opened browser tab. Typed text is turned
 * into a URL, checked for problems, offered as tools, and then narrowed to one account and one
 * final address; most tests call these steps directly with JSON literals. The last three go
 * through sites::run against a fake browser probe, whose recorded requests show what was sent and
 * in which order. Sentences, descriptions and schemas are compared word for word, so rewording one
 * means changing it here too.
 */
#include "backend/browser/sites.hpp"

#include <gtest/gtest.h>

#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "tests/peers/fake_probe.hpp"

namespace quorvia::sites {
namespace {

// The id must be in the table: kind gives a null pointer for an unknown one, and this dereferences
// it unchecked.
const Kind& k(std::string_view id) { return *kind(id); }

// The default description is valid, so a test that passes only an address is testing the address.
Json link(std::string address, std::string description = "Work") {
  return Json{{"address", std::move(address)}, {"description", std::move(description)}};
}

TEST(SiteKinds, TableHasFiveKindsWithTheirDomainLists) {
  ASSERT_EQ(kinds().size(), 5u);
  // The order matters as well as the counts, since the tests below expect problems and tools to
  // come out in table order, whatever the order of the settings.
  const std::vector<std::pair<std::string_view, std::size_t>> sizes = {
      {"gmail", 1}, {"calendar", 8}, {"travel", 27}, {"news", 21}, {"website", 0}};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(kinds()[i].id, sizes[i].first);
    EXPECT_EQ(kinds()[i].domains.size(), sizes[i].second) << sizes[i].first;
  }
  EXPECT_EQ(kGmailBase.size(), 24u);
  // Ids are matched with their case, so "Gmail" finds nothing.
  EXPECT_EQ(kind("Gmail"), nullptr);
}

TEST(SiteLinks, UrlOfReadsEachKind) {
  struct Case {
    std::string_view kind, text;
    std::optional<std::string> url;
  };
  // Surrounding spaces are dropped in both kinds. A Gmail entry may be a mail address, which is
  // built into a mailbox URL, or a link whose prefix must match in lower case; a website link may
  // spell its scheme in capitals and keeps the spelling it was given.
  const std::vector<Case> cases = {
      {"gmail", " ada@example.com ", "https://mail.google.com/mail/u/ada@example.com/"},
      {"gmail", "https://mail.google.com/mail/u/1/", "https://mail.google.com/mail/u/1/"},
      {"gmail", "HTTPS://mail.google.com/", std::nullopt},
      {"gmail", "ada@example", std::nullopt},
      {"website", " HTTPS://Example.com/Path#Frag ", "HTTPS://Example.com/Path#Frag"},
      {"website", "https://exa mple.com", std::nullopt},
      {"website", "ftp://example.com", std::nullopt},
      {"website", "https://", std::nullopt},
      {"website", "example.com", std::nullopt},
      {"news", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(url_of(k(c.kind), c.text), c.url);
  }
}

TEST(SiteLinks, CheckGivesTheFirstProblem) {
  struct Case {
    std::string_view label;
    std::string_view kind;
    Json value;
    std::optional<std::string> sentence;
  };
  // Twenty distinct links sit exactly at the limit, and twenty_one adds one more that is valid in
  // itself, so the count is what fails.
  Json twenty = Json::array();
  for (int i = 0; i < 20; ++i) twenty.push_back(link("https://example.com/" + std::to_string(i)));
  Json twenty_one = twenty;
  twenty_one.push_back(link("https://example.com/x"));
  // Positions in the sentences start at 1: a good link followed by the number 3 is reported as
  // "News site 2". When address and description are both bad, the address is reported. Repeats are
  // found by the resulting URL, not the typed text, so a mail address and its own mailbox link
  // count as the same.
  const std::vector<Case> cases = {
      {"absent", "website", Json(nullptr), std::nullopt},
      {"empty", "website", Json::array(), std::nullopt},
      {"twenty", "website", twenty, std::nullopt},
      {"twenty-one", "website", twenty_one, "'websites' is a list of at most 20 links."},
      {"not a list", "travel", Json("x"), "'travel_sites' is a list of at most 20 links."},
      {"item not object", "news", Json::array({link("https://a.example"), 3}), "News site 2 could not be read."},
      {"bad gmail", "gmail", Json::array({link("https://gmail.example")}),
       "Gmail inbox 1: give a link that starts with https://mail.google.com/."},
      {"bad address first", "calendar", Json::array({link("nope", "")}),
       "Calendar 1: give a link that starts with https://."},
      {"blank description", "calendar", Json::array({link("https://cal.example", "  ")}),
       "Calendar 1: describe what it is for, in 1 to 1000 characters."},
      {"1000 characters", "website", Json::array({link("https://a.example", std::string(1000, 'x'))}), std::nullopt},
      {"1001 characters", "website", Json::array({link("https://a.example", std::string(1001, 'x'))}),
       "Website 1: describe what it is for, in 1 to 1000 characters."},
      {"1000 accented", "website",
       Json::array({link("https://a.example",
                         [] {
                           // Each é is two bytes in UTF-8, so this 2,000-byte description passes
                           // only if the limit counts characters.
                           std::string s;
                           for (int i = 0; i < 1000; ++i) s += "é";
                           return s;
                         }())}),
       std::nullopt},
      {"repeat after trimming", "website", Json::array({link("https://a.example"), link(" https://a.example ")}),
       "Website 2: the same link is there twice."},
      {"gmail address and its url", "gmail",
       Json::array({link("ada@example.com"), link("https://mail.google.com/mail/u/ada@example.com/")}),
       "Gmail inbox 2: the same link is there twice."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(check(k(c.kind), c.value), c.sentence);
  }
  // Both lists are wrong here. News comes before website in the table, so its problem is the one
  // returned although "websites" is written first.
  EXPECT_EQ(check_all(Json{{"websites", Json::array({link("x")})}, {"news_sites", 1}}),
            "'news_sites' is a list of at most 20 links.");
  EXPECT_EQ(check_all(Json::object()), std::nullopt);
}

TEST(SiteTools, OfferOneToolPerKindWithValidLinks) {
  // Unusable entries are skipped rather than failing the whole kind: the 7 is dropped and Family
  // is still offered, while news has no valid link left and gets no tool.
  const Json settings{
      {"calendar_sites", Json::array({link("https://cal.example", "Family"), 7})},
      {"gmail_accounts", Json::array({link("ada@example.com", "Personal"), link("b@example.com", "Job")})},
      {"news_sites", Json::array({link("bad")})}};
  const auto defs = tools_for(settings);
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].name, "gmail_open");
  EXPECT_EQ(defs[0].pack, "gmail");
  EXPECT_EQ(json::dump(defs[0].input_schema["required"]), R"(["which"])");
  // The maximum is the number of usable links, so two inboxes give 2. With more than one to choose
  // from, "which" is also required.
  EXPECT_EQ(defs[0].input_schema["properties"]["which"]["maximum"], 2);
  EXPECT_TRUE(defs[0].input_schema["properties"].contains("search"));
  EXPECT_EQ(defs[1].name, "calendar_open");
  EXPECT_EQ(defs[1].description,
            "Opens one of the person's own calendars in a new tab of their browser, where they are signed in, and "
            "answers what the page shows. Move to another day or week through the page's own buttons. Show events "
            "to the person as a calendar block.\n\nTheir calendars (choose by what each is for):\n1. Family "
            "(https://cal.example)");
  // A single link leaves nothing to choose, so the schema has no "required" and "which" may be
  // left out.
  EXPECT_EQ(json::dump(defs[1].input_schema),
            R"({"type":"object","properties":{"which":{"type":"integer","minimum":1,"maximum":1,)"
            R"("description":"Which calendar, by its number in the list."}}})");
  EXPECT_FALSE(find(settings, "news_open").has_value());
  EXPECT_FALSE(find(settings, "browser_tabs").has_value());
  ASSERT_TRUE(find(settings, "gmail_open").has_value());
}

TEST(SiteTools, PickSelectsByPositiveInteger) {
  const std::vector<Account> one = {{"A", "https://a.example", "https://a.example"}};
  std::vector<Account> two = one;
  two.push_back({"B", "https://b.example", "https://b.example"});
  // With one account, a missing or null "which" falls back to it; with two, the same call is
  // refused with the valid range.
  EXPECT_EQ(pick(k("calendar"), one, Json::object())->description, "A");
  EXPECT_EQ(pick(k("calendar"), one, Json{{"which", nullptr}})->description, "A");
  EXPECT_EQ(pick(k("calendar"), two, Json{{"which", 2}})->description, "B");
  // For Gmail the number may also come under "inbox".
  EXPECT_EQ(pick(k("gmail"), two, Json{{"inbox", 2}})->description, "B");
  EXPECT_EQ(pick(k("calendar"), two, Json::object()).error(), "Say which calendar to open: a number from 1 to 2.");
  // The value must be a JSON integer within the list. 2.0 is refused although it equals 2, because
  // it is stored as a floating-point number, and 3 is one past the end.
  for (const Json& which : {Json(0), Json(-1), Json(1.5), Json(2.0), Json("1"), Json(true), Json(3)}) {
    SCOPED_TRACE(json::dump(which));
    EXPECT_FALSE(pick(k("calendar"), two, Json{{"which", which}}).has_value());
  }
}

TEST(SiteTools, GmailSearchReplacesTheFragment) {
  const Account account{"Me", "ada@example.com", "https://mail.google.com/mail/u/ada@example.com/"};
  // The search is trimmed, then encoded with a colon as %3A and a space as +, and added as a
  // #search/ fragment.
  EXPECT_EQ(target(k("gmail"), account, Json{{"search", " from:alice is:unread "}}),
            "https://mail.google.com/mail/u/ada@example.com/#search/from%3Aalice+is%3Aunread");
  const Account with_fragment{"Me", "x", "https://mail.google.com/mail/u/0/#inbox"};
  // An existing #inbox is replaced rather than extended. é is encoded byte by byte as %C3%A9, and
  // * stays as it is.
  EXPECT_EQ(target(k("gmail"), with_fragment, Json{{"search", "é*"}}),
            "https://mail.google.com/mail/u/0/#search/%C3%A9*");
  // A blank search leaves the URL untouched, and so does a search given for a kind other than
  // Gmail, as the website case shows.
  EXPECT_EQ(target(k("gmail"), with_fragment, Json{{"search", "  "}}), with_fragment.url);
  EXPECT_EQ(target(k("website"), with_fragment, Json{{"search", "x"}}), with_fragment.url);
}

TEST(SiteTools, LooksLikeByDomainOrWord) {
  // The website kind has no domain list and accepts any web link, but the text still has to be a
  // link.
  EXPECT_TRUE(looks_like(k("website"), "http://anything.example", ""));
  EXPECT_FALSE(looks_like(k("website"), "not a link", ""));
  // For the other kinds, either a known domain or a telling word in the title or address is
  // enough, whatever the case.
  EXPECT_TRUE(looks_like(k("travel"), "https://x.example", "Cheap FLIGHTS"));
  EXPECT_TRUE(looks_like(k("travel"), "https://WWW.BOOKING.COM/", "Home"));
  EXPECT_FALSE(looks_like(k("travel"), "https://x.example", "Recipes"));
  EXPECT_TRUE(looks_like(k("news"), "https://x.example/News", ""));
}

// Runs sites::run against a fake probe registered as "chrome", the browser named in the settings.
// probes_ has to be declared before chrome_, which is a reference obtained from it during
// construction.
class SiteRunTest : public ::testing::Test {
 protected:
  // Blocks until the output is ready, so a test can look at the recorded requests straight after
  // the call.
  tools::ToolOutput run(std::string name, Json args) {
    return runtime::block_on(sites::run(std::move(name), settings_, std::move(args), probes_.probes(), nullptr));
  }
  testing::FakeProbes probes_;
  testing::FakeProbe& chrome_ = probes_.add("chrome");
  Json settings_{
      {"browser_access", true}, {"browser", "chrome"}, {"gmail_accounts", Json::array({link("ada@example.com")})}};
};

TEST_F(SiteRunTest, OpensTheLinkAndReadsTheTab) {
  // Answers by operation: opening a tab returns id 42, and anything else gets page text with an
  // image. The request's id is copied into the reply so that the two can be matched.
  chrome_.set_script([](const Json& req) -> std::optional<Json> {
    Json result = req["op"] == "browser_open_tab" ? Json{{"tab_id", 42}} : Json{{"text", "Inbox"}, {"image", "SU1H"}};
    return Json{{"type", "res"}, {"id", req["id"]}, {"ok", true}, {"result", result}};
  });
  const tools::ToolOutput out = run("gmail_open", Json{{"search", "is:unread"}});
  // The image data is taken out of the text, which keeps a marker in its place, and is handed over
  // separately in images.
  EXPECT_EQ(out.text,
            "Opened https://mail.google.com/mail/u/ada@example.com/#search/is%3Aunread in tab 42.\n"
            R"({"text":"Inbox"}[image attached])");
  EXPECT_EQ(out.images.size(), 1u);
  EXPECT_FALSE(out.is_error);
  const auto sent = chrome_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::dump(sent[0]["args"]),
            R"({"url":"https://mail.google.com/mail/u/ada@example.com/#search/is%3Aunread","active":true})");
  // The read uses the tab_id from the first reply, so it can only be sent after the open has been
  // answered.
  EXPECT_EQ(json::dump(sent[1]["args"]), R"({"tab_id":42,"with_image":true})");
}

TEST_F(SiteRunTest, AnswersTheOpenTabResultWhenNoTabCameBack) {
  // A failed open ends the run: one request is recorded and no read follows.
  chrome_.answer_error("The person said no.");
  tools::ToolOutput out = run("gmail_open", Json::object());
  EXPECT_EQ(out.text, R"({"error":"browser_error","message":"Could not open a tab: The person said no."})");
  EXPECT_EQ(chrome_.requests().size(), 1u);

  // A successful reply without a tab id gives nothing to read, so it is passed on as it came. The
  // probe keeps its record between runs, so the count of 2 is one open from each.
  chrome_.answer_ok(Json("opened"));
  out = run("gmail_open", Json::object());
  EXPECT_EQ(out.text, R"("opened")");
  EXPECT_EQ(chrome_.requests().size(), 2u);
}

TEST_F(SiteRunTest, AsksWhichLinkWithoutOpeningAnything) {
  // The settings hold one inbox, so 2 is out of range. The refusal comes before the browser is
  // contacted, which the empty request list confirms.
  const tools::ToolOutput out = run("gmail_open", Json{{"which", 2}});
  EXPECT_EQ(out.text, "Say which Gmail inbox to open: a number from 1 to 1.");
  EXPECT_TRUE(out.is_error);
  EXPECT_TRUE(chrome_.requests().empty());
}

}  // namespace
}  // namespace quorvia::sites
