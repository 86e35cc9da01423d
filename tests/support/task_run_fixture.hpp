#pragma once
// A local backend for the task run suites: its "local" provider is the chat-completions double, whose
// chat route answers from the test's script, and its usage events are captured.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/tasks/task_runs.hpp"
#include "backend/tasks/tasks.hpp"
#include "tests/peers/provider_peers.hpp"
#include "tests/support/local_app.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::testing {

// A chat completion that says `text`.
inline PeerAnswer said(std::string_view text) {
  return json_answer(chat_completion("stub", Json{{"role", "assistant"}, {"content", text}}));
}

// A backend whose "local" provider is the chat-completions double, with its usage events captured.
class TaskRunRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = open_local_app(dir_);
    ASSERT_TRUE(app_);
    state().endpoints = peer_.endpoints();
    state().usage.set_tracker([this](std::string_view name, Json props) {
      if (name == "App Action" || name == "Model Turn") return;
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(name), std::move(props));
      changed_.notify_all();
    });
    // The model server's chat route answers from the test's script, else at once with "ok"; its other
    // routes (model details) keep the double's own answers.
    peer_.http().on("/v1/chat/completions", [this](const PeerRequest& request) {
      std::lock_guard lock(mutex_);
      chat_bodies_.push_back(json::parse(request.body).value_or(Json()));
      changed_.notify_all();
      if (chat_script_.empty()) return said("ok");
      PeerAnswer next = std::move(chat_script_.front());
      chat_script_.pop_front();
      return next;
    });
    ASSERT_EQ(
        call("PUT", "/api/v1/config/ai-providers/local", json::dump(Json{{"base_url", peer_.local_base()}})).status,
        200);
  }

  // Runs still in flight keep the state; they must not reach this fixture's sink once it is gone.
  void TearDown() override {
    if (app_) state().usage.set_tracker({});
  }

  State& state() { return *app_->state(); }
  Reply call(std::string method, std::string target, std::string body = "") {
    return runtime::block_on(app_->request(std::move(method), std::move(target), std::move(body)));
  }

  // A local task row; `config` holds the CONFIG members.
  std::string add_task(std::string name, Json config) {
    const std::string id = "t-" + name;
    auto added = state().db->with([&](db::Conn& conn) {
      return conn.run(
          "INSERT INTO config_TASK_CONFIG (ID, TASK_NAME, CONFIG, CREATOR, CREATED_AT, UPDATED_AT) "
          "VALUES (?, ?, ?, 'x', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
          id, name, json::dump(config));
    });
    EXPECT_TRUE(added);
    return id;
  }
  static Json plan(Json extra = Json::object()) {
    Json config = {{"prompt", "Check the news."}, {"chat_model", "local:stub"}};
    for (auto& [key, value] : extra.items()) config[key] = value;
    return config;
  }
  Json run_of(const std::string& run_id) { return tasks::get_run(*state().db, run_id).value().value(); }
  Json config_of(const std::string& id) {
    return json::parse(tasks::local_task(*state().db, id).value().value()["CONFIG"].get<std::string>()).value();
  }

  // Waits until `n` "Task Run Ended" events came.
  bool wait_ended(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::ranges::count(events_, std::string("Task Run Ended"), &std::pair<std::string, Json>::first) >=
             static_cast<std::ptrdiff_t>(n);
    });
  }
  void script(PeerAnswer answer) {
    std::lock_guard lock(mutex_);
    chat_script_.push_back(std::move(answer));
  }
  std::vector<Json> chat_bodies() {
    std::lock_guard lock(mutex_);
    return chat_bodies_;
  }
  // Waits until the model server has seen `n` chat requests.
  bool wait_chats(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return chat_bodies_.size() >= n; });
  }
  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Declared first, so that they outlive the double's handlers and the runs still in flight.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Json>> events_;
  std::deque<PeerAnswer> chat_script_;
  std::vector<Json> chat_bodies_;
  TempDir dir_;
  ProviderPeer peer_;
  std::shared_ptr<App> app_;
};

}  // namespace quorvia::testing
