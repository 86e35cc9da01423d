#pragma once
// A failed cloud operation: the conflict (a write on a stale revision), or a failure of the person's
// sign-in, of the cloud's answer or of the connection, with a sentence for the person and, when an
// answer caused it, the answer's HTTP status.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvia {

enum class CloudErrorCode {
  conflict,     // the item changed since the revision the write was based on
  signed_out,   // no usable sign-in, or the cloud answered 401
  refused,      // the cloud answered with an error status or something unusable
  unreachable,  // no answer at all
};

// "conflict", "signed_out", "refused" or "unreachable": the text the page and the logs show.
[[nodiscard]] constexpr std::string_view code_name(CloudErrorCode code) {
  switch (code) {
    case CloudErrorCode::conflict:
      return "conflict";
    case CloudErrorCode::signed_out:
      return "signed_out";
    case CloudErrorCode::refused:
      return "refused";
    case CloudErrorCode::unreachable:
      break;
  }
  return "unreachable";
}

// The HTTP status a failure of this kind answers with: 409 for the conflict, 401 signed out, 502 refused,
// 503 unreachable.
[[nodiscard]] constexpr std::uint16_t answer_status(CloudErrorCode code) {
  switch (code) {
    case CloudErrorCode::conflict:
      return 409;
    case CloudErrorCode::signed_out:
      return 401;
    case CloudErrorCode::refused:
      return 502;
    case CloudErrorCode::unreachable:
      break;
  }
  return 503;
}

struct CloudError {
  static constexpr std::string_view kConflictText = "This was changed on another device. Reload it and try again.";

  CloudErrorCode code = CloudErrorCode::unreachable;
  std::string message;  // the conflict sentence for the conflict
  std::optional<std::uint16_t> status;

  [[nodiscard]] static CloudError stale() {
    return {CloudErrorCode::conflict, std::string(kConflictText), std::nullopt};
  }
  [[nodiscard]] static CloudError failure(CloudErrorCode code, std::string message,
                                          std::optional<std::uint16_t> status = std::nullopt) {
    return {code, std::move(message), status};
  }
  [[nodiscard]] const std::string& text() const { return message; }
};

}  // namespace quorvia
