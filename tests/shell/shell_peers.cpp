// The outside services of a signed-in desktop for the real shell's chat run: a fake cloud, its identity
// provider and the scripted model. Before serving it prepares the data folder of the environment
// (QUORVIA_DATA_DIR ...): a stored sign-in whose refresh gives the access token the cloud accepts, and the
// provider key of the built-in agent's model. Prints
//   shell_peers_ready cloud=<address> anthropic=<messages address>
// once the shell may start against them, and stops on SIGINT or SIGTERM.
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <iostream>

#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/common/runtime.hpp"
#include "tests/peers/fake_cloud.hpp"
#include "tests/peers/fake_idp.hpp"
#include "tests/peers/scripted_model.hpp"

using namespace quorvia;

namespace {

// Opens the backend on the shell's data folder once, signs it in and stores the model's key.
bool prepare(testing::FakeCloud& cloud, testing::FakeIdp& idp, testing::ScriptedModel& model) {
  Options options = Options::defaults();
  options.cloud_url = cloud.url();
  options.start_background = false;
  auto app = App::open(std::move(options));
  if (!app) {
    std::cerr << "shell_peers: the backend did not open: " << app.error().message << "\n";
    return false;
  }
  State& state = *(*app)->state();
  const Json record = idp.stored_sign_in("person-1", state.fernet.encrypt(idp.issue_refresh_token("person-1")));
  const bool ok = state.account.core().store(record).has_value() && testing::seed_chat_model(cloud, **app, model);
  runtime::block_on((*app)->shutdown());
  return ok;
}

}  // namespace

int main() {
  testing::FakeCloud cloud;
  testing::FakeIdp idp;
  idp.set_access_token(cloud.token());
  testing::ScriptedModel model(testing::chat_rules(), testing::ScriptedModel::text(testing::kChatAnswer));
  if (!prepare(cloud, idp, model)) return 1;
  std::cout << "shell_peers_ready cloud=" << cloud.url() << " anthropic=" << model.url() << "/v1/messages" << std::endl;
  runtime::block_on([]() -> asio::awaitable<void> {
    asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
    co_await signals.async_wait(asio::use_awaitable);
  }());
  return 0;
}
