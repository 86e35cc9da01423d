#pragma once
// A real backend for route and wiring tests: opened on a fresh data folder, without background work.
#include <memory>

#include "backend/app/app.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::testing {

// Opens a backend with `options`; an empty data folder becomes `dir`/data, and background work is always
// off. Fails the running test and answers null when the backend does not open.
[[nodiscard]] std::shared_ptr<App> open_local_app(const TempDir& dir, Options options = {});

}  // namespace quorvia::testing
