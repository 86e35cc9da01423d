#pragma once
// A failed cloud operation: the conflict (a write on a stale revision), or a failure of one of the kinds
// "signed_out", "refused", "unreachable" with a sentence for the person and, when an answer caused it,
// the answer's HTTP status.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvia {

struct CloudError {
  static constexpr std::string_view kConflictText = "This was changed on another device. Reload it and try again.";

  bool conflict = false;
  std::string kind;     // "conflict" for the conflict
  std::string message;  // the conflict sentence for the conflict
  std::optional<std::uint16_t> status;

  [[nodiscard]] static CloudError stale() { return {true, "conflict", std::string(kConflictText), std::nullopt}; }
  [[nodiscard]] static CloudError failure(std::string_view kind, std::string message,
                                          std::optional<std::uint16_t> status = std::nullopt) {
    return {false, std::string(kind), std::move(message), status};
  }
  [[nodiscard]] const std::string& text() const { return message; }
};

}  // namespace quorvia
