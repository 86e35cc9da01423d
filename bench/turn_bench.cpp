// Whole chat turns through the route table: 1,000 turns of three rounds each (two rounds of one browser
// tool call, then an answer) against a loopback Anthropic-dialect server that answers at once, with a
// browser host on the real link that answers at once. The model server stands in for a remote machine, so
// it runs as the browser host does: on a thread of its own with its own io_context, outside the backend's
// runtime.
//
// Prints the turns per second and the backend's own time per round: the turn's wall time less the time
// the provider's handler took and the browser host's thread worked, divided by the rounds (the loopback
// HTTP exchange and the desktop's side of the link stay in that figure); and its CPU time per round: the
// process's CPU time over the turns, less the handler's and the host's, divided by the rounds (the
// loopback server's reading and writing stays in that figure too). Beside those, the wall time per round
// less all the CPU time of the model server's thread (its reading of the request and writing of the
// answer, which a remote server would do on its own machine) and of the browser host's.
#include <fmt/format.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/browser/probe.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/core/settings.hpp"
#include "tests/peers/fake_probe.hpp"
#include "tests/peers/peer_server.hpp"

namespace {

using namespace quorvia;
using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

constexpr int kTurns = 1000;
constexpr int kRounds = 3;
constexpr std::string_view kModel = "claude-sonnet-5";

// The answer to one request: a tool call while fewer than two results were sent, else the final text.
std::string answer_for(std::string_view body) {
  std::size_t results = 0;
  for (std::size_t at = body.find("\"tool_result\""); at != std::string_view::npos;
       at = body.find("\"tool_result\"", at + 1)) {
    ++results;
  }
  Json content = Json::array();
  if (results < kRounds - 1) {
    content.push_back(Json{{"type", "tool_use"},
                           {"id", fmt::format("tu_{}", results)},
                           {"name", "browser_tabs"},
                           {"input", Json::object()}});
  } else {
    content.push_back(Json{{"type", "text"}, {"text", "Done."}});
  }
  Json message = Json::object();
  message["id"] = "msg_1";
  message["type"] = "message";
  message["role"] = "assistant";
  message["model"] = kModel;
  message["content"] = std::move(content);
  message["stop_reason"] = results < kRounds - 1 ? "tool_use" : "end_turn";
  message["usage"] = Json{{"input_tokens", 10}, {"output_tokens", 5}};
  return json::dump(message);
}

}  // namespace

int main() {
  setenv("SPDLOG_LEVEL", "warn", 0);
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("quorvia-turn-bench-{}", ::getpid());
  std::atomic<std::int64_t> provider_ns{0};
  std::atomic<int> provider_calls{0};
  testing::PeerServer server;
  server.start([&](testing::PeerServer::Socket socket, testing::IncomingRequest request) -> asio::awaitable<bool> {
    const auto began = Clock::now();
    const std::string body = answer_for(request.body);
    std::string text = testing::head_text(200, http::Headers{{"Content-Type", "application/json"}},
                                          fmt::format("Content-Length: {}\r\n", body.size()));
    text += body;
    provider_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - began).count();
    ++provider_calls;
    auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return !ec && request.keep_alive;
  });
  const std::string base = server.url();

  Options options;
  options.data_dir = dir;
  options.cloud_url = "";
  options.start_background = false;
  auto opened = App::open(options);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message.c_str());
    return 1;
  }
  auto app = *opened;
  auto& state = *app->state();
  state.endpoints.anthropic = base + "/v1/messages";
  testing::FakeProbe mac("mac");
  mac.answer_ok(Json{{"tabs", Json::array()}});
  mac.pair(state.probes);
  // The built-in agent as parked settings, so that no cloud is needed.
  const Json parked = {
      {"config", {{"chat_model", "anthropic:" + std::string(kModel)}, {"browser_access", true}, {"browser", "mac"}}}};
  if (!settings::set_field(*state.db, "agent_upload", parked)) return 1;
  const Reply saved = runtime::block_on(
      app->request("PUT", "/api/v1/config/ai-providers/anthropic", json::dump(Json{{"api_key", "sk-ant-bench"}})));
  if (saved.status != 200) {
    std::fprintf(stderr, "key: %d %s\n", saved.status, saved.body.c_str());
    return 1;
  }

  const std::string body = json::dump(Json{{"messages", Json::array({Json{{"role", "user"}, {"content", "Tabs?"}}})}});
  int failed = 0;
  const double cpu_began = cpu_seconds();
  const double host_began = mac.host_cpu_seconds();
  const double server_began = server.cpu_seconds();
  const auto began = Clock::now();
  for (int i = 0; i < kTurns; ++i) {
    const Reply reply = runtime::block_on(app->request("POST", "/api/v1/chat/quorvia", body));
    if (reply.status != 200) {
      if (failed++ == 0) std::fprintf(stderr, "turn failed: %d %s\n", reply.status, reply.body.c_str());
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const double cpu = cpu_seconds() - cpu_began;
  const double host_seconds = mac.host_cpu_seconds() - host_began;
  const double server_seconds = server.cpu_seconds() - server_began;
  const double provider_seconds = static_cast<double>(provider_ns.load()) / 1e9;
  const double others = provider_seconds + host_seconds;
  const int rounds = provider_calls.load();
  std::printf("turns: %d (%d failed), model rounds: %d, wall %.3f s\n", kTurns, failed, rounds, seconds);
  std::printf("turns per second: %.1f\n", kTurns / seconds);
  std::printf("backend time per round (excluding the provider's handler and the browser host): %.1f us\n",
              rounds > 0 ? (seconds - others) * 1e6 / rounds : 0.0);
  std::printf("backend CPU time per round (excluding the provider's handler and the browser host): %.1f us\n",
              rounds > 0 ? (cpu - others) * 1e6 / rounds : 0.0);
  std::printf("backend time per round, also excluding the rest of the model server's thread: %.1f us\n",
              rounds > 0 ? (seconds - server_seconds - host_seconds) * 1e6 / rounds : 0.0);
  std::printf("provider handler time per round: %.1f us\n", rounds > 0 ? provider_seconds * 1e6 / rounds : 0.0);
  std::printf("model server thread CPU time per round: %.1f us\n", rounds > 0 ? server_seconds * 1e6 / rounds : 0.0);
  std::printf("browser host CPU time per round: %.1f us\n", rounds > 0 ? host_seconds * 1e6 / rounds : 0.0);

  runtime::block_on(app->shutdown());
  server.stop();
  app.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return failed == 0 ? 0 : 1;
}
