#pragma once
// The one client of the cloud service's JSON API. Each call asks the token function for a fresh access
// token, sends one request to the cloud base address and turns every outcome into a JSON answer or a
// `CloudError` whose code and sentence callers pass on unchanged. Nothing is retried and nothing is kept
// between calls: the caller decides whether to try again.
//
// Two interfaces sit on top of it: `CloudClient` (cloud items, pictures and skill files; used by the item
// store) and `DataClient` (rows of the mirrored tables and reminder delivery; used by the table mirror).
// Other modules send requests of their own with `call`, `call_within` and `long_poll`; every id or key
// they place in a path must go through `segment`.
//
//   auto cloud = std::make_shared<const cloud_configs::CloudConfigsClient>(base, http_client, token_fn);
//   store.set_client(cloud_configs::item_client(cloud));
//   QV_CO_ASSIGN_OR_RETURN(auto list, co_await cloud->call("GET", "/api/v1/desktops"));
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/cloud/cloud_error.hpp"
#include "backend/common/json_fwd.hpp"

namespace quorvia {
namespace asio = boost::asio;
}
namespace quorvia::http {
class Client;
struct Request;
}  // namespace quorvia::http

namespace quorvia::cloud_configs {

// A revision: an integer that fits a signed 64-bit value; nothing for any other JSON value or none.
[[nodiscard]] std::optional<std::int64_t> revision_of(const Json* value);

template <typename T>
using CloudResult = std::expected<T, CloudError>;

// The token function: a shared, thread-safe callable that yields the access token text or the
// `CloudError` to hand back (then nothing is sent). The account provides it; it does its own caching.
using TokenResult = std::expected<std::string, CloudError>;
using TokenFn = std::function<asio::awaitable<TokenResult>()>;

// The header that carries `instance_id()` on every request this process sends to the cloud.
inline constexpr std::string_view kClientHeader = "X-Quorvia-Client";

inline constexpr std::string_view kSignedOutText = "Sign in again to use what is in Quorvia Cloud.";
inline constexpr std::string_view kUnreachableText = "Could not reach Quorvia Cloud.";
inline constexpr std::string_view kUnexpectedText = "Quorvia Cloud answered with something unexpected.";
inline constexpr std::string_view kWrongFileText = "Quorvia Cloud answered a file that is not the one asked for.";
inline constexpr std::string_view kBadIdText = "That is not the id of a picture or file in Quorvia Cloud.";

inline constexpr std::chrono::seconds kCallLimit{15};
// The largest skill file; `get_file` reads no more, and a longer answer is refused (`kWrongFileText`).
inline constexpr std::size_t kMaxFileBytes = 5242880;
// The largest picture: the most that a base64 data URL in a request body of 2 MiB (the route table's
// limit, which the profile's upload keeps) can carry. `get_asset` reads no more, and refuses a longer answer.
inline constexpr std::size_t kMaxPictureBytes = 2097152 / 4 * 3;

// The largest data row the cloud may answer: what a desktop may store in one row, which the page's largest
// request body (16 MiB, a conversation) bounds, with room for the members the cloud writes around it.
// `DataClient::get` reads no more than this; `DataClient::list` takes rows up to this long each, as compact
// text, in an answer up to the HTTP client's bound. A longer row or answer is refused (`kRowTooLargeText`).
inline constexpr std::size_t kMaxRowAnswerBytes = std::size_t{16} * 1024 * 1024 + 64 * 1024;
inline constexpr std::string_view kRowTooLargeText =
    "Quorvia Cloud answered with more data than this desktop can store, so it was not read.";

// This process's client id: a random version-4 UUID as 32 lower-case hex digits, made on first use
// (thread-safe) and the same for the rest of the process.
[[nodiscard]] const std::string& instance_id();

// `text` percent-encoded as exactly one path segment: letters, digits, "-._~:@" stay, every other byte
// becomes %XX (upper-case hex), and a segment made only of dots has its dots encoded, so that no value
// can add, remove or climb a path segment. The empty text stays empty.
[[nodiscard]] std::string segment(std::string_view text);

// Adds what every signed-in request to the cloud carries: the bearer `token` and this process's client header.
void sign(http::Request& request, const std::string& token);

// True for the only accepted form of a picture or skill-file id: 64 lower-case hexadecimal digits (the
// SHA-256 of the content).
[[nodiscard]] bool is_content_id(std::string_view id);

// The elements of the answer's "items" array; the refused error (`kUnexpectedText`, no status) when
// "items" is missing, is not an array or holds anything but objects.
[[nodiscard]] CloudResult<std::vector<Json>> items(Json answer);

// A failed answer's "detail" as a sentence: a string detail gives itself, an object detail its "message"
// string; anything else (or no detail) gives nothing.
[[nodiscard]] std::optional<std::string> detail_message(const Json* detail);

// A failure error with these three fields, for modules that send cloud requests of their own.
[[nodiscard]] CloudError unavailable(CloudErrorCode code, std::string_view message,
                                     std::optional<std::uint16_t> status = std::nullopt);

// Raw bytes and their media type, up or down.
struct Bytes {
  std::string data;
  std::string content_type;
};

// Cloud items, pictures and skill files. Every operation fails with the `CloudError` of its request; only
// `put_item` and `delete_item` give the conflict. Ids of pictures and files must pass `is_content_id`,
// else the refused error (`kBadIdText`) comes back and nothing is sent.
struct CloudClient {
  // Every item of the person, all kinds, in the cloud's order.
  std::function<asio::awaitable<CloudResult<std::vector<Json>>>()> list_items;
  // `item` holds "kind", "item_id", "name", "data" and, for a conditional write, "base_revision".
  // Answers the item as stored, with its new revision.
  std::function<asio::awaitable<CloudResult<Json>>(Json item)> put_item;
  std::function<asio::awaitable<CloudResult<std::vector<Json>>>(std::vector<Json> items)> put_items;
  std::function<asio::awaitable<CloudResult<void>>(std::string kind, std::string item_id,
                                                   std::optional<std::int64_t> base_revision)>
      delete_item;
  // Answers the picture's id.
  std::function<asio::awaitable<CloudResult<std::string>>(std::string bytes, std::string content_type)> put_asset;
  std::function<asio::awaitable<CloudResult<Bytes>>(std::string id)> get_asset;
  std::function<asio::awaitable<CloudResult<void>>(std::string id)> delete_asset;
  // Answers the file's id.
  std::function<asio::awaitable<CloudResult<std::string>>(std::string bytes)> put_file;
  std::function<asio::awaitable<CloudResult<std::string>>(std::string id)> get_file;
  std::function<asio::awaitable<CloudResult<void>>(std::string id)> delete_file;
};

// Rows of the mirrored tables, by cloud table name and row key. No request carries a base revision.
// A row's members that are arrays or objects (the stored documents) arrive kept as their text
// (`json::is_kept`); `json::dump` writes them as they were, and a reader that looks inside takes
// `json::unkept` first.
struct DataClient {
  using Filters = std::vector<std::pair<std::string, std::string>>;
  // The matching rows (each an object); the filters are sent as a form-encoded query in the given order.
  std::function<asio::awaitable<CloudResult<std::vector<Json>>>(std::string table, Filters filters)> list;
  // The row (an object), or nothing when the cloud has no such row.
  std::function<asio::awaitable<CloudResult<std::optional<Json>>>(std::string table, std::string key)> get;
  std::function<asio::awaitable<CloudResult<void>>(std::string table, std::string key, Json row)> put;
  // A row the cloud does not have counts as removed.
  std::function<asio::awaitable<CloudResult<void>>(std::string table, std::string key)> remove;
  // Whether the cloud recorded this delivery of the reminder; nothing for a reminder it does not know.
  std::function<asio::awaitable<CloudResult<std::optional<bool>>>(std::string id)> deliver;
};

// Immutable; share it by reference count. Every member may be called from any thread, any number of times
// at once; the object must outlive the calls (the interfaces below keep it alive).
class CloudConfigsClient {
 public:
  // `base`: scheme, host, optional port and path, without trailing "/". `client` may be null: every
  // request then answers "unreachable".
  CloudConfigsClient(std::string base, std::shared_ptr<http::Client> client, TokenFn token);

  [[nodiscard]] const std::string& base() const { return base_; }

  // One JSON request to `base` + `path` (sent exactly as given). With a body: compact JSON and
  // "Content-Type: application/json"; with a base revision: `If-Match: "<revision>"`. `limit` covers the
  // whole exchange. Answers the parsed JSON of any answer below 400 (null when it carries none); 401 is
  // "signed_out", a 409 whose "detail" object has "code" "stale" is the conflict, any other answer of 400
  // or more is "refused" with its status, no answer at all is "unreachable".
  [[nodiscard]] asio::awaitable<CloudResult<Json>> call_within(std::string method, std::string path,
                                                               std::optional<Json> body,
                                                               std::optional<std::int64_t> base_revision,
                                                               std::chrono::milliseconds limit) const;
  // `call_within` with a limit of 15 s (without body and revision for the first form).
  [[nodiscard]] asio::awaitable<CloudResult<Json>> call(std::string method, std::string path) const;
  [[nodiscard]] asio::awaitable<CloudResult<Json>> call(std::string method, std::string path, std::optional<Json> body,
                                                        std::optional<std::int64_t> base_revision) const;
  // `call_within` without body or revision, giving the service `wait` plus 15 s to answer.
  [[nodiscard]] asio::awaitable<CloudResult<Json>> long_poll(std::string method, std::string path,
                                                             std::chrono::seconds wait) const;
  // `call` on "/api/v1/configs" followed by `suffix`.
  [[nodiscard]] asio::awaitable<CloudResult<Json>> request(std::string method, std::string suffix,
                                                           std::optional<Json> body,
                                                           std::optional<std::int64_t> base_revision) const;
  // One raw-bytes request (limit 15 s): the upload's bytes go out with its content type. Answers the body
  // and its content type ("" when missing or not printable ASCII). There is no conflict here: a 409 is
  // "refused".
  // The answer's body is read up to `max_body` (the HTTP client's default bound when none); past it the
  // connection is dropped and the request is refused with `past_bound`.
  [[nodiscard]] asio::awaitable<CloudResult<Bytes>> bytes_request(std::string method, std::string path,
                                                                  std::optional<Bytes> upload = std::nullopt,
                                                                  std::optional<std::size_t> max_body = std::nullopt,
                                                                  std::string_view past_bound = kUnexpectedText) const;
  // `bytes_request` on "/api/v1/assets" followed by `suffix`.
  [[nodiscard]] asio::awaitable<CloudResult<Bytes>> asset_request(std::string method, std::string suffix,
                                                                  std::optional<Bytes> upload = std::nullopt) const;

  // The operations of `CloudClient` and `DataClient`, as documented there.
  [[nodiscard]] asio::awaitable<CloudResult<std::vector<Json>>> list_items() const;
  [[nodiscard]] asio::awaitable<CloudResult<Json>> put_item(Json item) const;
  [[nodiscard]] asio::awaitable<CloudResult<std::vector<Json>>> put_items(std::vector<Json> items) const;
  [[nodiscard]] asio::awaitable<CloudResult<void>> delete_item(std::string kind, std::string item_id,
                                                               std::optional<std::int64_t> base_revision) const;
  [[nodiscard]] asio::awaitable<CloudResult<std::string>> put_asset(std::string bytes, std::string content_type) const;
  [[nodiscard]] asio::awaitable<CloudResult<Bytes>> get_asset(std::string id) const;
  [[nodiscard]] asio::awaitable<CloudResult<void>> delete_asset(std::string id) const;
  [[nodiscard]] asio::awaitable<CloudResult<std::string>> put_file(std::string bytes) const;
  [[nodiscard]] asio::awaitable<CloudResult<std::string>> get_file(std::string id) const;
  [[nodiscard]] asio::awaitable<CloudResult<void>> delete_file(std::string id) const;

  [[nodiscard]] asio::awaitable<CloudResult<std::vector<Json>>> list(std::string table,
                                                                     DataClient::Filters filters) const;
  [[nodiscard]] asio::awaitable<CloudResult<std::optional<Json>>> get(std::string table, std::string key) const;
  [[nodiscard]] asio::awaitable<CloudResult<void>> put(std::string table, std::string key, Json row) const;
  [[nodiscard]] asio::awaitable<CloudResult<void>> remove(std::string table, std::string key) const;
  [[nodiscard]] asio::awaitable<CloudResult<std::optional<bool>>> deliver(std::string id) const;

 private:
  // What an answer holds: anything, one data row, or a list of them ({"rows": [...]}).
  enum class Rows { none, one, list };

  // `call_within`; an answer of rows is bounded as `kMaxRowAnswerBytes` says, its count of values by its
  // length alone, and its rows' members that are arrays or objects are kept as text (see the .cpp).
  [[nodiscard]] asio::awaitable<CloudResult<Json>> exchange_json(std::string method, std::string path,
                                                                 std::optional<Json> body,
                                                                 std::optional<std::int64_t> base_revision,
                                                                 std::chrono::milliseconds limit, Rows rows) const;

  std::string base_;
  std::shared_ptr<http::Client> client_;
  TokenFn token_;
};

// The two interfaces over one shared client; each keeps the client alive.
[[nodiscard]] std::shared_ptr<CloudClient> item_client(std::shared_ptr<const CloudConfigsClient> client);
[[nodiscard]] std::shared_ptr<DataClient> data_client(std::shared_ptr<const CloudConfigsClient> client);

}  // namespace quorvia::cloud_configs
