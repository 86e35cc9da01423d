/*
 * Turns the errors of the lower modules into the one error the page sees, and renders it as JSON.
 * Database and cipher causes go to the log while the page gets a fixed sentence; cloud, credential
 * and upload errors bring their own text or a fixed one.
 */
#include "backend/api/error.hpp"

#include "backend/cloud/cloud_error.hpp"
#include "backend/cloud/cloud_store.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/core/credentials.hpp"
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
  // The fields go in declaration order, so the code's name lands in `cloud` and `code` stays
  // empty. make() fills them the other way round.
  return ApiError{answer_status(error.code), error.message, code_name(error.code), std::nullopt};
}

ApiError ApiError::from(const credentials::CredentialError& error) { return make(500, error.detail); }

ApiError ApiError::from(const cloud_store::UploadError& error) {
  if (error.code == cloud_store::UploadErrorCode::bad_picture)
    return unprocessable(std::string(cloud_store::kBadPictureText));
  // The remaining upload errors carry a cloud error, which gets the same status as anywhere else.
  return from(error.cloud);
}

std::string ApiError::body() const {
  Json out = Json::object();
  // An error from conflict() has neither optional part and renders as {"detail":"..."} alone.
  out["detail"] = detail;
  if (cloud) out["cloud"] = std::string(*cloud);
  if (code) out["code"] = std::string(*code);
  return json::dump(out);
}

}  // namespace quorvia
