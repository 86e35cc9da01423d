#pragma once
// One variable of the process environment, set (or unset) for the life of a test's scope.
#include <optional>
#include <string>

namespace quorvia::testing {

// Sets `name` to `value` (unsets it for nothing) and puts the earlier value back when destroyed.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace quorvia::testing
