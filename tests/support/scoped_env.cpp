/*
 * Swaps one environment variable for a scope, telling a variable that was unset (no old value)
 * from one set to an empty string.
 */
#include "tests/support/scoped_env.hpp"

#include <cstdlib>

namespace quorvia::testing {

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_, old_->c_str(), 1);
  else
    ::unsetenv(name_);
}

}  // namespace quorvia::testing
