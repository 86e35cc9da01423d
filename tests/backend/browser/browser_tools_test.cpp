/*
 * Runs browser tools by name through `call` against a scripted host and checks both ends of the
 * exchange: the request frame that went out, and the text, error flag and images that came back.
 * The fixture keeps one registry with a single fake machine, "chrome", and hands over its
 * recording only when a test asks for it. A scripted answer stays in force for later calls until
 * another replaces it, and the received requests pile up within a test, so the checks read either
 * the first or the last.
 */
#include "backend/browser/browser_tools.hpp"

#include <gtest/gtest.h>

#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "tests/peers/fake_probe.hpp"

namespace quorvia::tools {
namespace {

using namespace std::chrono_literals;

class BrowserCallTest : public ::testing::Test {
 protected:
  // Blocks the test thread until the tool's coroutine has finished, so the fake's request list can
  // be read straight afterwards. Without `with_recording` the call gets a null handle, which is
  // how a tool learns that no recording is running.
  ToolOutput run(std::string browser, std::string name, Json args, bool with_recording = false,
                 runtime::Clock::duration timeout = kBrowserTimeout) {
    return runtime::block_on(call(probes_.probes(), std::move(browser), std::move(name), std::move(args),
                                  with_recording ? recording_.handle() : nullptr, timeout));
  }
  // The empty list is handled first because `back()` on it is undefined; a test that sent nothing
  // gets a null value.
  Json last_args() {
    auto sent = chrome_.requests();
    return sent.empty() ? Json() : sent.back()["args"];
  }

  // Must stay above `chrome_`: members are built in order of declaration, and `chrome_` is a
  // reference obtained from this object.
  testing::FakeProbes probes_;
  testing::FakeProbe& chrome_ = probes_.add("chrome");
  testing::FakeRecording recording_;
};

TEST_F(BrowserCallTest, SendsOneRequestFrameWithThePreparedArguments) {
  chrome_.answer_ok(Json{{"tab_id", 7}});
  const ToolOutput out = run("chrome", "browser_open_tab", Json{{"url", "https://example.com"}});
  EXPECT_EQ(out.text, R"({"tab_id":7})");
  EXPECT_FALSE(out.is_error);
  ASSERT_EQ(chrome_.requests().size(), 1u);
  // The id is "2" because the link's own "configure" request took 1 when it connected. `active`
  // was not passed in, so the tool's preparation adds it as true. Comparing the whole dump also
  // fixes the order of the members.
  EXPECT_EQ(json::dump(chrome_.requests()[0]),
            R"({"type":"req","id":"2","op":"browser_open_tab","args":{"url":"https://example.com","active":true}})");
}

TEST_F(BrowserCallTest, AddsWithImageAndRecordAsTheToolAndRecordingAsk) {
  chrome_.answer_ok(Json::object());
  run("chrome", "browser_snapshot", Json::object());
  // A snapshot asks for an image with or without a recording and gets no `record` member in either
  // case; a `tab_id` left out is sent as null.
  EXPECT_EQ(json::dump(last_args()), R"({"tab_id":null,"with_image":true})");
  run("chrome", "browser_snapshot", Json::object(), true);
  EXPECT_EQ(json::dump(last_args()), R"({"tab_id":null,"with_image":true})");
  run("chrome", "browser_click", Json{{"ref", "e1"}}, true);
  // A click does get `record`, but only while a recording is passed in: the same call without one,
  // next, drops the member instead of sending false.
  EXPECT_EQ(json::dump(last_args()), R"({"ref":"e1","tab_id":null,"record":true})");
  run("chrome", "browser_click", Json{{"ref", "e1"}});
  EXPECT_EQ(json::dump(last_args()), R"({"ref":"e1","tab_id":null})");
  run("chrome", "browser_tabs", Json::object(), true);
  // The recording changes nothing for tools that are not recorded, so listing tabs still sends an
  // empty object.
  EXPECT_EQ(json::dump(last_args()), R"({})");
  run("chrome", "browser_reload", Json::object(), true);
  EXPECT_FALSE(last_args().contains("record"));
}

TEST_F(BrowserCallTest, RefusesUnknownToolsAndBadArgumentsBeforeLookingAtTheBrowser) {
  // The empty browser name would fail by itself with "browser_unavailable". Getting the tool and
  // argument errors instead shows that those checks come first; the click fails because it has no
  // `ref`.
  ToolOutput out = run("", "browser_fly", Json::object());
  EXPECT_EQ(out.text, "Unknown tool 'browser_fly'.");
  EXPECT_TRUE(out.is_error);
  out = run("", "browser_click", Json::object());
  EXPECT_TRUE(out.is_error);
  EXPECT_FALSE(out.text.empty());
  EXPECT_TRUE(chrome_.requests().empty());
}

TEST_F(BrowserCallTest, LinkFailuresAreBrowserUnavailable) {
  struct Case {
    std::string_view label;
    std::function<void(testing::FakeProbe&)> setup;
    std::string browser;
    std::string message;
  };
  // Cases share the fixture's fake, and a setup's effect outlasts its case: after the last one
  // "chrome" is stuck in connecting. A case placed behind it would start from that state.
  const std::vector<Case> cases = {
      {"no browser", [](testing::FakeProbe&) {}, "",
       "This agent has no browser now. Choose one under Browser access: Quorvia's settings → Tools, or a task's "
       "General tab."},
      {"unknown machine", [](testing::FakeProbe&) {}, "edge",
       "The remote machine 'edge' no longer exists. Set the browser up again under Settings → Connections."},
      {"not connected", [this](testing::FakeProbe& p) { p.pair_stalled(probes_.probes()); }, "chrome",
       "The remote machine 'chrome' is not connected (connecting)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.setup(chrome_);
    const ToolOutput out = run(c.browser, "browser_tabs", Json::object());
    EXPECT_EQ(out.text, err("browser_unavailable", c.message));
    // A failure of the link is told to the model as JSON in the text while `is_error` stays false;
    // the refused calls in the test above set the flag.
    EXPECT_FALSE(out.is_error);
    EXPECT_TRUE(out.images.empty());
  }
  EXPECT_TRUE(chrome_.requests().empty());
}

TEST_F(BrowserCallTest, AConnectionLostWhileWaitingIsBrowserUnavailable) {
  // The link is up when the call starts and drops once the request arrives, so the sentence
  // differs from the one for a machine that was not connected to begin with.
  chrome_.drop_on_request();
  const ToolOutput out = run("chrome", "browser_tabs", Json::object());
  EXPECT_EQ(out.text, err("browser_unavailable", "The connection to the remote machine was lost."));
}

TEST_F(BrowserCallTest, RemoteFailuresAreBrowserErrorsAndLogged) {
  // Has to exist before the calls, since it collects what they log.
  log::Capture capture;
  // An error answer without a message falls back to "failed", in both the tool's text and the log
  // field.
  chrome_.answer_error(std::nullopt);
  ToolOutput out = run("chrome", "browser_click", Json{{"ref", "e3"}}, true);
  EXPECT_EQ(out.text, R"({"error":"browser_error","message":"Could not click: failed"})");
  EXPECT_FALSE(out.is_error);
  EXPECT_TRUE(recording_.machines.empty());  // nothing is recorded after a failure

  // With no answer coming, the 20 ms limit passed below is what ends the call, in place of the
  // default `kBrowserTimeout`.
  chrome_.never_answer();
  out = run("chrome", "browser_screenshot", Json::object(), false, 20ms);
  EXPECT_EQ(out.text,
            err("browser_error", "Could not take a screenshot: The remote machine 'chrome' did not answer in time."));
  const auto logged = capture.named("browser_call_failed");
  // The timeout is logged under the same event as the remote error, hence two entries.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].field("op"), "browser_click");
  EXPECT_EQ(logged[0].field("error"), "failed");
}

TEST_F(BrowserCallTest, ShapesSnapshotAndScreenshotImages) {
  struct Case {
    std::string_view label;
    std::string tool;
    Json result;
    std::string text;
    std::optional<std::string> image;  // the one block's compact JSON
  };
  // The rules the rows pin down: an empty image counts as none, yet its members still leave the
  // text; an unexpected mime type is sent as image/png; a `png` member is image/png whatever
  // `mime` says; a screenshot without an image becomes an error text. A tool that returns no
  // images keeps an `image` member as plain data.
  const std::vector<Case> cases = {
      {"snapshot with jpeg", "browser_snapshot", Json{{"text", "Hi"}, {"image", "QUJD"}, {"mime", "image/jpeg"}},
       R"({"text":"Hi"}[image attached])", R"({"media_type":"image/jpeg","data":"QUJD"})"},
      {"snapshot with empty image", "browser_snapshot", Json{{"text", "Hi"}, {"image", ""}, {"mime", "image/jpeg"}},
       R"({"text":"Hi"})", std::nullopt},
      {"snapshot with other mime", "browser_snapshot", Json{{"image", "QUJD"}, {"mime", "image/webp"}},
       R"({}[image attached])", R"({"media_type":"image/png","data":"QUJD"})"},
      {"snapshot not an object", "browser_snapshot", Json("plain"), R"("plain")", std::nullopt},
      {"screenshot with image", "browser_screenshot", Json{{"image", "WA=="}, {"mime", "image/jpeg"}},
       "[image attached]", R"({"media_type":"image/jpeg","data":"WA=="})"},
      {"screenshot with png only", "browser_screenshot", Json{{"png", "UE5H"}, {"mime", "image/jpeg"}},
       "[image attached]", R"({"media_type":"image/png","data":"UE5H"})"},
      {"screenshot without image", "browser_screenshot", Json{{"width", 10}},
       R"({"error":"browser_error","message":"Could not take a screenshot: no image came back."})", std::nullopt},
      {"screenshot with empty image", "browser_screenshot", Json{{"image", ""}},
       R"({"error":"browser_error","message":"Could not take a screenshot: no image came back."})", std::nullopt},
      {"other tool with image member", "browser_tabs", Json{{"image", "QUJD"}}, R"({"image":"QUJD"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    chrome_.answer_ok(c.result);
    const ToolOutput out = run("chrome", c.tool, Json::object());
    EXPECT_EQ(out.text, c.text);
    EXPECT_FALSE(out.is_error);
    if (c.image) {
      ASSERT_EQ(out.images.size(), 1u);
      EXPECT_EQ(json::dump(out.images[0]), *c.image);
    } else {
      EXPECT_TRUE(out.images.empty());
    }
  }
}

TEST_F(BrowserCallTest, FeedsTheRecordingAndHidesWhatItTook) {
  const Json click{{"clicked", true},
                   {"frame", {{"image", "RlJB"}, {"mime", "image/png"}}},
                   {"step", {{"op", "click"}, {"selector", "#go"}}}};
  chrome_.answer_ok(click);
  ToolOutput out = run("chrome", "browser_click", Json{{"ref", "e1"}}, true);
  // With a recording, `frame` and `step` go to it and are cut from the text, so only `clicked` is
  // left for the model.
  EXPECT_EQ(out.text, R"({"clicked":true})");
  EXPECT_EQ(recording_.machines, std::vector<std::string>{"chrome"});
  ASSERT_EQ(recording_.frames.size(), 1u);
  EXPECT_EQ(recording_.frames[0].first, "RlJB");
  ASSERT_EQ(recording_.steps.size(), 1u);
  EXPECT_EQ(recording_.steps[0]["op"], "click");

  // Without a recording the model sees everything.
  out = run("chrome", "browser_click", Json{{"ref", "e1"}});
  EXPECT_EQ(out.text, json::dump(click));

  // A step the script does not replay is dropped; a snapshot's own image becomes a frame.
  chrome_.answer_ok(Json{{"step", {{"op", "hover"}}}, {"image", "SU1H"}, {"mime", "image/jpeg"}});
  out = run("chrome", "browser_snapshot", Json::object(), true);
  EXPECT_EQ(out.text, "{}[image attached]");
  // Still 1: the "hover" step was removed from the text but not stored. The image, by contrast, is
  // used twice, attached for the model and added as the second frame.
  EXPECT_EQ(recording_.steps.size(), 1u);
  ASSERT_EQ(recording_.frames.size(), 2u);
  EXPECT_EQ(recording_.frames[1].first, "SU1H");
  EXPECT_EQ(recording_.frames[1].second, "image/jpeg");
}

TEST_F(BrowserCallTest, CutsLongTextsButNotImages) {
  const std::string long_text(kResultLimit + 10, 'x');
  // Ten characters over the text limit, to show that the limit does not apply to image data.
  const std::string image(kResultLimit + 10, 'A');
  chrome_.answer_ok(Json{{"text", long_text}, {"image", image}});
  const ToolOutput out = run("chrome", "browser_snapshot", Json::object());
  // The image marker is appended before the cut, so it counts towards the limit like the rest of
  // the text.
  EXPECT_EQ(out.text, truncate(json::dump(Json{{"text", long_text}}) + "[image attached]"));
  EXPECT_TRUE(out.text.ends_with("[truncated at 50000 characters]"));
  ASSERT_EQ(out.images.size(), 1u);
  EXPECT_EQ(out.images[0]["data"], image);
}

}  // namespace
}  // namespace quorvia::tools
