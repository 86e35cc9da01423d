/*
 * Opens the backend for a test, overriding only the background setting and an empty data folder,
 * and reports a failed opening as a test failure.
 */
#include "tests/support/local_app.hpp"

#include <gtest/gtest.h>

namespace quorvia::testing {

std::shared_ptr<App> open_local_app(const TempDir& dir, Options options) {
  if (options.data_dir.empty()) options.data_dir = dir / "data";
  options.start_background = false;
  auto opened = App::open(std::move(options));
  if (!opened) {
    ADD_FAILURE() << "backend did not open: " << opened.error().message;
    return nullptr;
  }
  return std::move(*opened);
}

}  // namespace quorvia::testing
