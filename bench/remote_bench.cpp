// Relayed model rounds between two backends of one person on the loopback fake cloud, which hands a queued
// round to the serving desktop's held work poll and its posted result to the requester's held job poll at
// once; the serving desktop's model server (an OpenAI-compatible loopback peer) answers at once too.
//
// Prints the relayed rounds per second (one after another) and the time a relay adds to a round: the mean
// relayed round less the mean direct call of the serving desktop to the same model server.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "backend/api/chat_deps.hpp"
#include "backend/api/runs_deps.hpp"
#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/common/memory.hpp"
#include "backend/common/runtime.hpp"
#include "backend/desktops/desktops.hpp"
#include "backend/providers/providers.hpp"
#include "tests/peers/fake_cloud.hpp"
#include "tests/peers/provider_peers.hpp"
#include "tests/peers/signed_in_app.hpp"

namespace {

using namespace quorvia;
using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 20;
constexpr int kRounds = 500;
constexpr std::string_view kModel = "bench-model";

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Figures {
  double mean_us = 0;
  double median_us = 0;
  double p95_us = 0;
};

template <typename F>
Figures measure(F once) {
  for (int i = 0; i < kWarmUp; ++i) once();
  std::vector<double> took;
  took.reserve(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    const auto start = Clock::now();
    once();
    took.push_back(micros(Clock::now() - start));
  }
  Figures out;
  for (double t : took) out.mean_us += t / kRounds;
  std::sort(took.begin(), took.end());
  out.median_us = took[took.size() / 2];
  out.p95_us = took[took.size() * 95 / 100];
  return out;
}

Json conversation() { return Json::array({Json{{"role", "user"}, {"content", "How are you?"}}}); }

}  // namespace

int main() {
  memory::tune();
  testing::FakeCloud cloud;
  testing::ProviderPeer peer;
  peer.answer(testing::Family::chat,
              testing::chat_completion(kModel, Json{{"role", "assistant"}, {"content", "Fine, thanks."}}));
  testing::SignedInApp serving(cloud);
  testing::SignedInApp asking(cloud);
  serving.state()->endpoints = peer.endpoints();
  const auto saved = runtime::block_on(serving.app().request("PUT", "/api/v1/config/ai-providers/local",
                                                             json::dump(Json{{"base_url", peer.local_base()}})));
  if (saved.first != 200) {
    std::fprintf(stderr, "the local provider could not be set up: %s\n", saved.second.c_str());
    return 1;
  }
  const auto loop = remote_turns::start(api::runs::work_source(serving.state()));

  const auto state = serving.state();
  const auto direct = measure([&] {
    providers::Call call{.provider = "local",
                         .model = std::string(kModel),
                         .base_url = peer.local_base(),
                         .parts = providers::fixed_parts("local", "Be brief.", {}),
                         .messages = conversation()};
    auto reply = runtime::block_on(providers::complete(state->client, state->endpoints, std::move(call)));
    if (!reply) std::fprintf(stderr, "direct call failed: %s\n", reply.error().message.c_str());
  });

  const remote_turns::Relay relay{desktops::install_id(*state->db), "quorvia", api::chat::remote_deps(*asking.state())};
  const auto started = Clock::now();
  const auto relayed = measure([&] {
    auto reply =
        runtime::block_on(remote_turns::complete(relay, "local", std::string(kModel), "Be brief.", conversation(), {}));
    if (!reply) std::fprintf(stderr, "relayed round failed: %s\n", reply.error().message.c_str());
  });
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  loop.abort();

  std::printf("%s\n", fmt::format("direct call:    mean {:.0f} us, median {:.0f} us, p95 {:.0f} us", direct.mean_us,
                                  direct.median_us, direct.p95_us)
                          .c_str());
  std::printf("%s\n", fmt::format("relayed round:  mean {:.0f} us, median {:.0f} us, p95 {:.0f} us", relayed.mean_us,
                                  relayed.median_us, relayed.p95_us)
                          .c_str());
  std::printf("%s\n", fmt::format("relayed rounds per second: {:.0f}", (kRounds + kWarmUp) / seconds).c_str());
  std::printf("%s\n", fmt::format("time a relay adds: mean {:.0f} us, median {:.0f} us",
                                  relayed.mean_us - direct.mean_us, relayed.median_us - direct.median_us)
                          .c_str());
  return 0;
}
