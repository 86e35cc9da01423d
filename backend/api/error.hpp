#pragma once
// Every handler's error: an HTTP status and one plain sentence for the person, optionally the kind of
// cloud failure and a machine code. Rendered as {"detail":...,"cloud":...,"code":...}, the last two only
// when set. Made only here, at the edge: the modules below answer errors of their own, which the handlers
// turn into this with the conversions below or one named function of their own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvia {
struct CloudError;
}
namespace quorvia::cloud_store {
struct UploadError;
}
namespace quorvia::credentials {
struct CredentialError;
}
namespace quorvia::db {
struct DbError;
}
namespace quorvia::fernet {
struct FernetError;
}

namespace quorvia {

struct ApiError {
  std::uint16_t status = 500;
  std::string detail;
  std::optional<std::string_view> cloud;  // fixed texts only, never built from input
  std::optional<std::string_view> code;

  static constexpr std::string_view kDbText = "The database could not be read or written.";
  static constexpr std::string_view kCredentialText = "A stored credential could not be read.";

  [[nodiscard]] static ApiError make(std::uint16_t status, std::string detail,
                                     std::optional<std::string_view> code = std::nullopt) {
    return ApiError{status, std::move(detail), std::nullopt, code};
  }
  [[nodiscard]] static ApiError unprocessable(std::string detail) { return make(422, std::move(detail)); }
  [[nodiscard]] static ApiError conflict(std::string detail) { return make(409, std::move(detail)); }
  [[nodiscard]] static ApiError not_found(std::string detail) { return make(404, std::move(detail)); }

  // Conversions; the database and cipher ones log the cause at error level and hide it from the page.
  [[nodiscard]] static ApiError from(const db::DbError& error);
  // 409 for the conflict, 401 signed out, 502 refused, 503 unreachable; the error's sentence, and its
  // code's name as "cloud".
  [[nodiscard]] static ApiError from(const CloudError& error);
  [[nodiscard]] static ApiError from(const fernet::FernetError& error);
  // 500 with the error's sentence; the credentials module has logged the cause.
  [[nodiscard]] static ApiError from(const credentials::CredentialError& error);
  // 422 with the sentence for a bad picture, else the cloud error's answer.
  [[nodiscard]] static ApiError from(const cloud_store::UploadError& error);

  // The JSON body: "detail" first, then "cloud" and "code" when set.
  [[nodiscard]] std::string body() const;
};

}  // namespace quorvia
