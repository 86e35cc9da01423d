/*
 * Checks what a chat turn is handed from the app's state, and the notifier that tells a paired
 * browser a recording was saved. The first test compares the dependencies with the state before
 * and after recording is switched on. The second sends notices to a fake browser and reads the
 * outcome: nothing on success, otherwise a sentence to show.
 */
#include "backend/api/chat_deps.hpp"

#include <gtest/gtest.h>

#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/core/settings.hpp"
#include "tests/peers/fake_probe.hpp"
#include "tests/support/local_app.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::api::chat {
namespace {

class TurnDepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = testing::open_local_app(dir_, {.recordings_dir = dir_ / "recordings", .cloud_url = "http://127.0.0.1:9"});
    ASSERT_TRUE(app_);
    chrome_.pair(app_->state()->probes);
  }
  std::optional<std::string> notify(std::string machine) {
    const auto notify = notifier(app_->state());
    return runtime::block_on((*notify)(std::move(machine), dir_ / "recordings" / "20261213-101500", 12));
  }

  testing::TempDir dir_;
  testing::FakeProbe chrome_{"chrome"};
  std::shared_ptr<App> app_;
};

TEST_F(TurnDepsTest, RecordingsFolderOnlyWhenRecordingIsOn) {
  State& state = *app_->state();
  // The result is a snapshot: approvals, probes and usage point into the state, but the recording
  // setting is read at the time of the call, so deps() is called again after the setting changes.
  quorvia::chat::TurnDeps d = deps(app_->state());
  EXPECT_FALSE(d.recordings_dir.has_value());
  EXPECT_EQ(d.approvals, &state.approvals);
  EXPECT_EQ(d.probes, &state.probes);
  EXPECT_EQ(d.usage, &state.usage);
  EXPECT_TRUE(d.notifier != nullptr);

  ASSERT_TRUE(settings::write(*state.db, Json{{"recording_enabled", true}}).has_value());
  d = deps(app_->state());
  ASSERT_TRUE(d.recordings_dir.has_value());
  EXPECT_EQ(*d.recordings_dir, state.recordings_dir);
}

TEST_F(TurnDepsTest, NotifierTellsTheBrowserAndReportsFailures) {
  // The content of the browser's answer does not matter, only that it is not an error.
  chrome_.answer_ok(Json{{"ignored", 1}});
  EXPECT_EQ(notify("chrome"), std::nullopt);
  ASSERT_EQ(chrome_.requests().size(), 1u);
  const Json sent = chrome_.requests()[0];
  EXPECT_EQ(sent["op"], "recording_saved");
  EXPECT_EQ(json::dump(sent["args"]),
            json::dump(Json{{"folder", (dir_ / "recordings" / "20261213-101500").string()}, {"frames", 12}}));

  // No browser named "edge" was paired, so the notifier itself supplies the sentence; an error
  // from a paired browser is passed on word for word.
  EXPECT_EQ(notify("edge"),
            "The remote machine 'edge' no longer exists. Set the browser up again under Settings → Connections.");
  chrome_.answer_error("Not now");
  EXPECT_EQ(notify("chrome"), "Not now");
}

}  // namespace
}  // namespace quorvia::api::chat
