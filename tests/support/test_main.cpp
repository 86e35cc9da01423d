// The test programs' main: Google Test's, and then, as the programs' own mains do, the runtime is stopped
// while every static object still lives. Left to its own destructor, the runtime would stop only after the
// statics made after it were gone, and a task still running then (one a sign-in started, say) would read
// them freed.
#include <gtest/gtest.h>

#include "backend/common/runtime.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int failed = RUN_ALL_TESTS();
  quorvia::runtime::shutdown_shared();
  return failed;
}
