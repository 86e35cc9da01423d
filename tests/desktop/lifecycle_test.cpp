/*
 * Checks the desktop's start and quit helpers, and the hooks that carry backend events to the
 * page. Configuration building runs through a helper thread whose result or exception comes back
 * as a value. Quitting runs a coroutine under a time limit, and the test reads the logged events
 * from a capture opened before the call. The hook tests share one follows object between seam and
 * backend, then check window labels and scripts as exact text.
 */
#include "desktop/lifecycle.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <stdexcept>

#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "desktop/config.hpp"
#include "desktop/hooks.hpp"

namespace quorvia::desktop {
namespace {

// The flag is matched as a whole argument at either tested position, so neither a longer word nor
// a shorter prefix of it switches the mode.
TEST(Lifecycle, OnlyTheExactArgumentSelectsTheProbeHost) {
  EXPECT_TRUE(probe_host_mode({"quorvia", "--browser-probe-host"}));
  EXPECT_TRUE(probe_host_mode({"quorvia", "--browser", "chrome", "--browser-probe-host"}));
  EXPECT_FALSE(probe_host_mode({"quorvia"}));
  EXPECT_FALSE(probe_host_mode({"quorvia", "--browser-probe-hostx"}));
  EXPECT_FALSE(probe_host_mode({"quorvia", "--browser-probe"}));
}

TEST(Lifecycle, TheConfigurationIsBuiltOnItsOwnLargeStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const auto caller = pthread_self();
  // The lambda writes to this test's locals by reference, so the call must not return before the
  // thread has finished with them.
  auto built = on_config_thread([&] {
    pthread_attr_t attributes;
    // Fills the attributes from the running thread, so the size read is the real one; the object
    // must be destroyed afterwards.
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    other_thread = pthread_equal(caller, pthread_self()) == 0;
    return build_config();
  });
  // There are two layers here: the outer value says the call produced an answer, the inner one
  // whether building succeeded. Both must hold before the double dereference below.
  ASSERT_TRUE(built && *built);
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_EQ((**built).identifier, "com.quorvia.desktop");
  EXPECT_EQ((**built).version, "1.0.0");
  EXPECT_NE(std::ranges::find((**built).page_keys, "/index.html"), (**built).page_keys.end());

  // A failure while building is an answer, not a crash of that thread.
  auto failed = on_config_thread([]() -> std::expected<ShellConfig, std::string> { throw std::runtime_error("boom"); });
  // The throw leaves the outer layer set and lands in the inner one as its message, "boom".
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error(), "boom");
}

TEST(Lifecycle, AHungShutdownIsLeftAfterTheLimit) {
  log::Capture capture;
  auto hung = []() -> asio::awaitable<void> {
    // Deaf to cancellation, as a stuck peer call would be; ends on its own much later.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(30));
    // A default-constructed slot is connected to no signal, so cancelling the coroutine never
    // reaches this wait and only the time limit can end the quit early.
    co_await timer.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(quit_backend(hung(), std::chrono::milliseconds(50)));
  // The bound sits far above the 50 ms limit to tolerate a slow machine, yet below 30 s, so
  // waiting out the timer would still fail.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));  // not the 30 s of the hang
  EXPECT_EQ(capture.named("desktop_quitting").size(), 1u);
  EXPECT_EQ(capture.named("shutdown_timed_out").size(), 1u);
}

TEST(Lifecycle, AQuickShutdownIsWaitedFor) {
  log::Capture capture;
  bool ran = false;
  auto quick = [&ran]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  };
  // Five seconds is a ceiling, not a delay: the coroutine never suspends, and the flag it sets is
  // read once the call has returned.
  EXPECT_TRUE(quit_backend(quick(), std::chrono::seconds(5)));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(capture.named("shutdown_timed_out").empty());
}

TEST(Hooks, TheShellsSeamReachesTheBackendsFollows) {
  auto follows = std::make_shared<docker_logs::Follows>();
  auto seam = log_follows(follows);
  // The opener registered through the seam is the one a start asks (here it gets as far as Docker).
  seam->set_opener([](std::string, std::string) { return true; });
  docker::Engine nowhere{.docker_host = "tcp://127.0.0.1:1"};
  auto started = runtime::block_on(follows->start(nowhere, "web"));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, docker::DockerErrorCode::unreachable);
  follows->add("abc", std::make_shared<docker_logs::Follow>("id", "web"));
  seam->close("abc");
  // Zero shows both that the close removed "abc" and that the failed start left no entry behind.
  EXPECT_EQ(follows->count(), 0u);
}

TEST(Hooks, LogWindowsAreNamedAndRoutedByTheirFollow) {
  EXPECT_EQ(log_window_label("abc"), "docker-logs-abc");
  EXPECT_EQ(docker_logs::follow_of_window("docker-logs-abc"), "abc");
  // The bare prefix carries no id, so it is refused like a foreign label instead of giving an
  // empty id.
  EXPECT_EQ(docker_logs::follow_of_window("docker-logs-"), std::nullopt);
  EXPECT_EQ(docker_logs::follow_of_window("main"), std::nullopt);
  EXPECT_EQ(log_window_script("abc"), R"(history.replaceState(null, '', "#/docker-logs/abc");)");
  // An id can never end the string early.
  EXPECT_EQ(log_window_script("a');x('"), R"(history.replaceState(null, '', "#/docker-logs/a');x('");)");
}

TEST(Hooks, CloudChangesReachThePageAsOneJsonText) {
  EXPECT_EQ(cloud_changed_script({}), R"(window.gateway && window.gateway.cloudChanged.emit("[]"))");
  const std::vector<Json> changes = {Json{{"id", "a\"b"}, {"text", "line\nbreak \\ slash"}}, Json(7)};
  const auto script = cloud_changed_script(changes);
  const std::string prefix = "window.gateway && window.gateway.cloudChanged.emit(";
  ASSERT_TRUE(script.starts_with(prefix));
  // Drops the prefix and the closing parenthesis, leaving the quoted argument; for an empty list
  // that would be "[]" with its quotes.
  const auto literal = script.substr(prefix.size(), script.size() - prefix.size() - 1);
  // One string unwrapping gives back the compact JSON text of the list, in the order received.
  const auto text = json::parse(literal);
  ASSERT_TRUE(text && text->is_string());
  EXPECT_EQ(text->get<std::string>(), R"([{"id":"a\"b","text":"line\nbreak \\ slash"},7])");
}

}  // namespace
}  // namespace quorvia::desktop
