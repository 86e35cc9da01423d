// A recorded chat turn along the whole road: the desktop's chat route, a model that asks for a click and
// a screenshot, the desktop's probe link, the probe host as the browser starts it, and fake_ext.py as the
// browser and its extension. What the turn leaves on disk is read back with Pillow.
#include "backend/recordings/recording.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/common/base64.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/recordings/browser_recording.hpp"
#include "tests/peers/fake_cloud.hpp"
#include "tests/peers/host_rig.hpp"
#include "tests/peers/provider_peers.hpp"
#include "tests/peers/scripted_model.hpp"
#include "tests/peers/signed_in_app.hpp"
#include "tests/support/pictures.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Json tool_use(std::string_view id, std::string_view tool, Json input) {
  return Json{{"type", "tool_use"}, {"id", id}, {"name", tool}, {"input", std::move(input)}};
}

// Round by round: a click, a screenshot, then words. The round is told by the assistant messages so far.
std::optional<testing::PeerAnswer> three_rounds(testing::Family family, const Json& body) {
  if (family != testing::Family::anthropic) return std::nullopt;
  std::size_t round = 0;
  for (const Json& message : body.value("messages", Json::array()))
    round += message.value("role", "") == "assistant" ? 1 : 0;
  Json content = Json::array();
  if (round == 0) {
    content.push_back(tool_use("tu_1", "browser_click", Json{{"ref", "e12"}}));
  } else if (round == 1) {
    content.push_back(tool_use("tu_2", "browser_screenshot", Json::object()));
  } else {
    content.push_back(Json{{"type", "text"}, {"text", "Sent, and the page shows it."}});
  }
  return testing::json_answer(testing::anthropic_message("claude-sonnet-5", std::move(content)));
}

bool is_op(const Json& event, std::string_view op) {
  return event["event"] == "message" && event["message"].value("op", "") == op;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RecordingRoad, AClickAndAScreenshotLeaveFramesAnimationsAScriptAndTellTheBrowser) {
  testing::FakeCloud cloud;
  testing::SignedInApp desktop(cloud);
  State& state = *desktop.state();
  ASSERT_EQ(
      runtime::block_on(desktop.app().request("PUT", "/api/v1/config/system-settings", R"({"recording_enabled":true})"))
          .first,
      200);
  testing::ProviderPeer model;
  model.script(three_rounds);
  ASSERT_TRUE(testing::seed_chat_model(cloud, desktop.app(), model));

  // What the browser shows: a page as a PNG after the click, a JPEG for the screenshot, as the extension
  // sends them.
  testing::TempDir pictures;
  (void)testing::pictures({"screens", pictures.path().string(), "1", "1280", "800"});
  testing::make_picture(pictures / "shot.jpg", "JPEG", 1280, 800, "gradient");
  const Json step =
      Json{{"op", "click"}, {"url", "http://127.0.0.1:8000/"}, {"target", Json{{"role", "button"}, {"name", "Send"}}}};
  const Json script = {
      {"browser_click",
       {{"result",
         {{"clicked", true},
          {"frame", {{"mime", "image/png"}, {"image", base64::encode(testing::read_file(pictures / "0001.png"))}}},
          {"step", step}}}}},
      {"browser_screenshot",
       {{"result", {{"mime", "image/jpeg"}, {"image", base64::encode(testing::read_file(pictures / "shot.jpg"))}}}}},
  };

  testing::HostRig rig;
  auto ext = rig.extension(script);
  testing::link_to_host(state.probes, rig.identity);
  ASSERT_TRUE(ext->wait_event([](const Json& e) {
    return e["event"] == "message" && e["message"]["type"] == "settings";
  })) << "the desktop's link never reached the extension";

  const auto [status, body] = runtime::block_on(
      desktop.app().request("POST", "/api/v1/chat/quorvia",
                            R"({"messages":[{"role":"user","content":"Press Send and show me the page."}]})"));
  ASSERT_EQ(status, 200) << body;
  const Json reply = json::parse(body).value();
  ASSERT_EQ(reply["messages"].size(), 5u) << body;
  EXPECT_EQ(reply["messages"][4]["content"], "Sent, and the page shows it.");

  // The click went out asking for a frame and a step.
  const auto click = ext->wait_event([](const Json& e) { return is_op(e, "browser_click"); });
  ASSERT_TRUE(click);
  EXPECT_EQ((*click)["message"]["args"]["record"], true) << json::dump(*click);

  // The wrap-up tells the browser once the files are written.
  const auto saved = ext->wait_event([](const Json& e) { return is_op(e, "recording_saved"); }, 120s);
  ASSERT_TRUE(saved) << "no recording_saved reached the extension";
  const auto folders = recording::ours(state.recordings_dir).value();
  ASSERT_EQ(folders.size(), 1u);
  const fs::path folder = folders[0];
  EXPECT_EQ(json::dump((*saved)["message"]["args"]), json::dump(Json{{"folder", folder.string()}, {"frames", 2}}));
  EXPECT_TRUE(runtime::block_on(recording::drain(60s))) << "the wrap-up did not end after the browser answered";

  EXPECT_EQ(names_in(folder),
            (std::vector<std::string>{"0001.png", "0002.jpg", "recording.gif", "recording.spec.ts", "recording.webp"}));
  EXPECT_EQ(testing::read_file(folder / "0001.png"), testing::read_file(pictures / "0001.png"));
  EXPECT_EQ(testing::read_file(folder / "0002.jpg"), testing::read_file(pictures / "shot.jpg"));
  for (const auto* name : {"recording.gif", "recording.webp"}) {
    SCOPED_TRACE(name);
    const Json frames = json::parse(testing::pictures({"frames", (folder / name).string()})).value();
    EXPECT_EQ(json::dump(frames["size"]), "[1024,640]");
    EXPECT_EQ(json::dump(frames["frames"]), R"([{"duration":1000},{"duration":3000}])");
  }
  const std::string spec = testing::read_file(folder / "recording.spec.ts");
  EXPECT_NE(spec.find(R"(await page.goto("http://127.0.0.1:8000/");)"), std::string::npos) << spec;
  EXPECT_NE(spec.find(R"(page.getByRole("button", { name: "Send", exact: true }).first())"), std::string::npos) << spec;
}

}  // namespace
}  // namespace quorvia
