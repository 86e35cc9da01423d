// The test programs' main: the runtime has stopped by the time static objects are destroyed, so that no
// task still running then reads what is being destroyed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "backend/common/runtime.hpp"

namespace quorvia::runtime {
namespace {

// Made after the runtime starts, so destroyed before the runtime is; the process fails if the runtime's
// loops still run at that moment.
struct StoppedByNow {
  ~StoppedByNow() {
    if (io().stopped()) return;
    std::fputs("The runtime still ran while static objects were destroyed.\n", stderr);
    std::_Exit(1);
  }
};

TEST(TestMain, StopsTheRuntimeBeforeStaticObjectsGo) {
  EXPECT_EQ(block_on([]() -> asio::awaitable<int> { co_return 1; }()), 1);
  static StoppedByNow check;
}

}  // namespace
}  // namespace quorvia::runtime
