/*
 * Turns database, encryption and cloud failures into HTTP answers. The first two log their cause
 * and answer 500 with a fixed sentence, so the cause stays out of the body; a cloud failure is not
 * logged here. `body` then writes the answer as JSON, leaving out the optional members that are
 * not set.
 */
#include "backend/core/error.hpp"

#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/crypto/fernet.hpp"
#include "backend/store/db.hpp"

namespace quorvia {
namespace {
constexpr std::string_view kModule = "quorvia::error";
}

ApiError ApiError::from(const db::DbError& error) {
  log::event(log::Level::error, kModule, "db_error", {{"error", error.text()}});
  return make(500, std::string(kDbText));
}

ApiError ApiError::from(const fernet::FernetError& error) {
  log::event(log::Level::error, kModule, "credential_crypto_error", {{"error", error.text()}});
  return make(500, std::string(kCredentialText));
}

ApiError ApiError::from(const CloudError& error) {
  // The flag wins over `kind` and answers the fixed text; a `kind` of "conflict" without the flag
  // also gives 409 but keeps `error.message`.
  if (error.conflict) return ApiError{409, std::string(CloudError::kConflictText), "conflict", std::nullopt};
  std::uint16_t status = 503;
  std::string_view kind = "unreachable";
  if (error.kind == "signed_out") {
    status = 401;
    kind = "signed_out";
  } else if (error.kind == "conflict") {
    status = 409;
    kind = "conflict";
  } else if (error.kind == "refused") {
    status = 502;
    kind = "refused";
  }
  // "cloud" holds only fixed texts: an unknown kind is reported as unreachable, like its status.
  return ApiError{status, error.message, kind, std::nullopt};
}

std::string ApiError::body() const {
  Json out = Json::object();
  out["detail"] = detail;
  if (cloud) out["cloud"] = std::string(*cloud);
  if (code) out["code"] = std::string(*code);
  return json::dump(out);
}

}  // namespace quorvia
