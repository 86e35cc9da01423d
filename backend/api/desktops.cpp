#include "backend/api/desktops.hpp"

#include "backend/api/chat_deps.hpp"
#include "backend/app/state.hpp"
#include "backend/desktops/remote_turns.hpp"

namespace quorvia::api::desktops {

std::shared_ptr<const cloud_configs::CloudConfigsClient> client(const State& state) {
  return remote_turns::client(chat::remote_deps(state));
}

}  // namespace quorvia::api::desktops
