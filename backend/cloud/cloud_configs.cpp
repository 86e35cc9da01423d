/*
 * Turns each cloud operation into one signed HTTP request and maps whatever comes back to a value
 * or a `CloudError`. JSON operations run through `exchange_json` and raw uploads and downloads
 * through `bytes_request`; both ask for a token first, send through `exchange`, treat 401 on its
 * own and word other failures with `refusal`. The typed operations above them build paths, pick
 * size bounds and check the shape of the answer before handing it on. `item_client` and
 * `data_client` wrap those operations in function tables that share ownership of the client. The
 * client's members are set at construction and only read afterwards, so concurrent calls share no
 * changing state here.
 */
#include "backend/cloud/cloud_configs.hpp"

#include <fmt/format.h>

#include <limits>

#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"
#include "backend/common/try.hpp"
#include "backend/net/http.hpp"
#include "backend/store/db.hpp"

namespace quorvia::cloud_configs {
namespace {

constexpr std::string_view kModule = "quorvia::cloud_configs";
constexpr std::string_view kConfigsPath = "/api/v1/configs";
constexpr std::string_view kAssetsPath = "/api/v1/assets";
constexpr std::string_view kFilesPath = "/api/v1/skill-files";
constexpr std::string_view kDataPath = "/api/v1/data";
// What the account answers when nobody is signed in; used when no token function was given at all.
constexpr std::string_view kNoAccountText = "Sign in to use what is in Quorvia Cloud.";

// An answer up to this long is read where it arrives; a longer one on the blocking pool.
constexpr std::size_t kParseInPlace = 64 * 1024;

// Of these fixed errors only `signed_out` carries a status. The refusals made here have none, so
// `is_not_found` cannot mistake one for a 404 from the service.
CloudError unreachable() { return unavailable(CloudErrorCode::unreachable, kUnreachableText); }
CloudError signed_out() { return unavailable(CloudErrorCode::signed_out, kSignedOutText, 401); }
CloudError unexpected() { return unavailable(CloudErrorCode::refused, kUnexpectedText); }
CloudError bad_id() { return unavailable(CloudErrorCode::refused, kBadIdText); }
CloudError too_large() { return unavailable(CloudErrorCode::refused, kRowTooLargeText); }

// The refusal of an answer of 400 or more, worded by its "detail" when it has a usable one.
CloudError refusal(std::uint16_t status, const std::optional<Json>& document) {
  // A body that could not be read as JSON leaves `document` empty, and the status alone then makes
  // the sentence: a 503 with an HTML page becomes "Quorvia Cloud answered 503."
  const Json* detail = document ? json::find(*document, "detail") : nullptr;
  auto message = detail_message(detail);
  return unavailable(CloudErrorCode::refused, message ? *message : fmt::format("Quorvia Cloud answered {}.", status),
                     status);
}

// Tells a conflict from other uses of 409: only a "detail" whose "code" is the string "stale"
// counts. A missing document, detail or code gives false, and the answer then ends as an ordinary
// refusal.
bool is_stale(const std::optional<Json>& document) {
  const Json* detail = document ? json::find(*document, "detail") : nullptr;
  if (detail == nullptr) return false;
  const Json* code = json::find(*detail, "code");
  return code != nullptr && code->is_string() && code->get<std::string>() == "stale";
}

}  // namespace

std::optional<std::int64_t> revision_of(const Json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // Unsigned values count as integers too, so they need their own range check before the cast:
  // 9223372036854775807 passes, while 9223372036854775808 would turn negative and gives nothing
  // instead. A number written as 1.0 is a float and was already turned away above.
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return value->get<std::int64_t>();
}

namespace {

bool printable(std::string_view value) {
  for (const char c : value) {
    // The cast makes bytes of 128 and more compare as 128 to 255 whatever the sign of `char`, so
    // UTF-8 text is rejected by the upper bound. Tab is the one control character let through, and
    // empty text passes.
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 32 || b > 126)) return false;
  }
  return true;
}

// The status, headers and body of an answer. A failure after the head arrived counts as that answer with
// an empty body; only a failure before it is an error (its message, for the log).
struct Answer {
  std::uint16_t status = 0;
  http::Headers headers;
  std::string body;
};

// Both parameters are taken by value so that the coroutine frame owns them across the suspension
// in `send`. A null client becomes an error without a head, which the callers report as
// unreachable.
asio::awaitable<std::expected<Answer, http::HttpError>> exchange(std::shared_ptr<http::Client> client,
                                                                 http::Request request) {
  if (!client) co_return std::unexpected(http::HttpError{http::ErrorKind::other, "no HTTP client", {}});
  auto result = co_await client->send(std::move(request));
  if (result) co_return Answer{result->status, std::move(result->headers), std::move(result->body)};
  // Keeping the status matters when the body broke off: a 401 still reads as signed out and a 500
  // as a refusal, not as unreachable. For JSON calls the empty body of a successful status becomes
  // null, which is why operations that need content check its shape.
  if (result.error().head) {
    co_return Answer{result.error().head->status, std::move(result.error().head->headers), std::string()};
  }
  co_return std::unexpected(std::move(result).error());
}

// Sets only the method, the address and the signing headers. Body, content type, time limit and
// size bound are left to the caller, which must add them before sending.
http::Request signed_request(std::string method, std::string url, const std::string& token) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  sign(r, token);
  return r;
}

// The id of an upload answer: {"id": <content id>}.
CloudResult<std::string> upload_id(const Bytes& answer) {
  auto document = json::parse(answer.data);
  auto id = document ? json::string_at(*document, "id") : std::nullopt;
  // The id is held to the same form that the get and delete operations demand, so an upload cannot
  // report success with an id that they would later refuse.
  if (!id || !is_content_id(*id)) return std::unexpected(unexpected());
  return std::move(*id);
}

// Lets `get`, `remove` and `deliver` treat an absent row or reminder as a normal outcome. Both
// fields are compared, so an error with another code does not match even if its status is 404.
bool is_not_found(const CloudError& e) { return e.code == CloudErrorCode::refused && e.status == 404; }

// Both parts are encoded separately, so a slash inside a key stays in the key: table "notes" and
// key "a/b" give "/api/v1/data/notes/a%2Fb".
std::string data_path(std::string_view table, std::string_view key) {
  return fmt::format("{}/{}/{}", kDataPath, segment(table), segment(key));
}

// Starts with a slash because `request` appends it directly to the configs path.
std::string item_path(std::string_view kind, std::string_view item_id) {
  return fmt::format("/{}/{}", segment(kind), segment(item_id));
}

// Keeps the client alive for as long as `op` runs.
template <typename T>
asio::awaitable<T> holding(std::shared_ptr<const CloudConfigsClient> keep, asio::awaitable<T> op) {
  (void)keep;
  // A member coroutine's frame holds only a raw `this`. `keep` lives in this outer frame until
  // `op` has finished, so the client survives even if the function table that started the call is
  // dropped in the meantime.
  co_return co_await std::move(op);
}

}  // namespace

const std::string& instance_id() {
  static const std::string id = db::new_id();
  return id;
}

std::string segment(std::string_view text) {
  // A segment of dots alone would be read as a step within the path, so ".." becomes "%2E%2E",
  // while the dot in "a.b" stays as it is.
  const bool only_dots = !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Encoding works byte by byte on the unsigned value, so "é" in UTF-8 becomes "%C3%A9". A
    // negative `char` would be formatted with a minus sign.
    const auto b = static_cast<unsigned char>(c);
    const bool plain = text::is_ascii_alnum(c) || b == '-' || b == '.' || b == '_' || b == '~' || b == ':' || b == '@';
    if (plain && !only_dots) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

void sign(http::Request& request, const std::string& token) {
  request.headers.add("Authorization", "Bearer " + token);
  request.headers.add(std::string(kClientHeader), instance_id());
}

// Upper-case digits are refused as well. What passes holds only characters that need no encoding,
// which is why the asset and file operations put the id into a path without `segment`.
bool is_content_id(std::string_view id) {
  if (id.size() != 64) return false;
  for (const char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Takes the answer by value so that the elements can be moved out instead of copied. One element
// that is not an object fails the whole list, so callers do not get a partial one; an empty array
// gives an empty vector.
CloudResult<std::vector<Json>> items(Json answer) {
  if (!answer.is_object()) return std::unexpected(unexpected());
  auto it = answer.find("items");
  if (it == answer.end() || !it->is_array()) return std::unexpected(unexpected());
  std::vector<Json> out;
  out.reserve(it->size());
  for (auto& item : *it) {
    if (!item.is_object()) return std::unexpected(unexpected());
    out.push_back(std::move(item));
  }
  return out;
}

std::optional<std::string> detail_message(const Json* detail) {
  if (detail == nullptr) return std::nullopt;
  if (detail->is_string()) return detail->get<std::string>();
  return json::string_at(*detail, "message");
}

CloudError unavailable(CloudErrorCode code, std::string_view message, std::optional<std::uint16_t> status) {
  return CloudError::failure(code, std::string(message), status);
}

CloudConfigsClient::CloudConfigsClient(std::string base, std::shared_ptr<http::Client> client, TokenFn token)
    : base_(std::move(base)), client_(std::move(client)), token_(std::move(token)) {}

// Passes `Rows::none`: the reader's default limits apply, nested values are built rather than kept
// as text, and an answer too large for the HTTP client is reported as unexpected.
asio::awaitable<CloudResult<Json>> CloudConfigsClient::call_within(std::string method, std::string path,
                                                                   std::optional<Json> body,
                                                                   std::optional<std::int64_t> base_revision,
                                                                   std::chrono::milliseconds limit) const {
  co_return co_await exchange_json(std::move(method), std::move(path), std::move(body), base_revision, limit,
                                   Rows::none);
}

asio::awaitable<CloudResult<Json>> CloudConfigsClient::exchange_json(std::string method, std::string path,
                                                                     std::optional<Json> body,
                                                                     std::optional<std::int64_t> base_revision,
                                                                     std::chrono::milliseconds limit, Rows rows) const {
  // Calling an empty `std::function` would throw, so a missing token function is answered here as
  // signed out. This error has no status, unlike the one for a 401 from the service.
  if (!token_) co_return std::unexpected(unavailable(CloudErrorCode::signed_out, kNoAccountText));
  // The token is asked for on each call, and its error goes back unchanged before a request is
  // built.
  QV_CO_ASSIGN_OR_RETURN(const std::string token, co_await token_());

  http::Request request = signed_request(std::move(method), base_ + path, token);
  // HTTP entity tags are written in quotes, so revision 7 is sent as "7" with the quote marks.
  // Without a base revision the header is left out and the write is unconditional.
  if (base_revision) request.headers.add("If-Match", fmt::format("\"{}\"", *base_revision));
  if (body) {
    request.body = json::dump(*body);
    request.headers.add("Content-Type", "application/json");
    body.reset();  // its text is all that is sent
  }
  // The limit belongs to the HTTP request, so time spent waiting for the token above does not
  // count against it.
  request.timeout = limit;
  // One row is read up to the row bound; a list up to the client's own, its rows bounded one by one below.
  if (rows == Rows::one) request.max_body = kMaxRowAnswerBytes;

  auto answer = co_await exchange(client_, std::move(request));
  if (!answer) {
    log::event(log::Level::info, kModule, "cloud_configs_unreachable", {{"error", answer.error().message}});
    // Every failure without an answer, a timeout or a missing client included, is unreachable,
    // except an oversized body: there the service did answer, so retrying as if the network were
    // down would mislead the caller.
    if (answer.error().kind != http::ErrorKind::too_large) co_return std::unexpected(unreachable());
    co_return std::unexpected(rows != Rows::none ? too_large() : unexpected());
  }
  if (answer->status == 401) co_return std::unexpected(signed_out());
  // The data rows are what a desktop stored (a conversation of a few million values is one row), which
  // its own readers take whatever their count of values: their answers are bounded by the answer's bytes
  // alone. A text of n bytes holds at most (n + 1) / 2 values, so this count never refuses one. Their
  // stored documents are only passed along to the database, so they are kept as text, not built.
  const bool kept = rows != Rows::none && answer->status < 400;
  // For example, "[1,1]" has 5 bytes and 3 values, the array and two numbers, and the limit comes
  // to 5 / 2 + 1 = 3. Error answers and non-row answers keep the default limits.
  const json::Limits values = kept ? json::Limits{.max_values = answer->body.size() / 2 + 1} : json::Limits{};
  // Levels count from the outermost value as 1. In a list the object is 1, the "rows" array 2,
  // each row 3 and a row's members 4, so rows are bounded at 3 and members kept at 4. A single row
  // is itself level 1, which puts its members at 2. For `Rows::none` this value is not used.
  const json::Keeping keeping =
      rows == Rows::list ? json::Keeping{.kept_level = 4, .bounded_level = 3, .max_bytes = kMaxRowAnswerBytes}
                         : json::Keeping{.kept_level = 2};
  // Captures by reference, which holds on the pool too: the coroutine is suspended while `read`
  // runs, so the body and the limits stay in its frame untouched.
  auto read = [&]() -> std::expected<Json, json::ParseError> {
    if (kept) return json::read_keeping(answer->body, keeping, values);
    return json::read(answer->body, {}, values);
  };
  std::expected<Json, json::ParseError> parsed;
  // A body of exactly 65536 bytes is still read in place; the pool starts at one byte more.
  if (answer->body.size() > kParseInPlace) {
    // Reading megabytes takes a while: the pool does it, and the io thread goes on serving other requests.
    parsed = co_await runtime::blocking(read);
  } else {
    parsed = read();
  }
  // Assigning a new string gives the memory back, where `clear` could keep the capacity. It has to
  // come after the read, since `read` refers to this body.
  answer->body = std::string();  // the text goes before the caller builds on the values
  // Only an exceeded length limit ends the call here. Any other unreadable text leaves `document`
  // empty, which below 400 is answered as null and from 400 on as a refusal worded by the status.
  if (!parsed && parsed.error().code == json::ParseErrorCode::too_long) co_return std::unexpected(too_large());
  std::optional<Json> document;
  if (parsed) document = std::move(*parsed);
  if (answer->status < 400) co_return document ? std::move(*document) : Json();
  // Must come before the general refusal, or a conflict would be handed back as an ordinary
  // refused error and callers could not tell that their revision was old.
  if (answer->status == 409 && is_stale(document)) co_return std::unexpected(CloudError::stale());
  co_return std::unexpected(refusal(answer->status, document));
}

asio::awaitable<CloudResult<Json>> CloudConfigsClient::call(std::string method, std::string path) const {
  co_return co_await call_within(std::move(method), std::move(path), std::nullopt, std::nullopt, kCallLimit);
}

asio::awaitable<CloudResult<Json>> CloudConfigsClient::call(std::string method, std::string path,
                                                            std::optional<Json> body,
                                                            std::optional<std::int64_t> base_revision) const {
  co_return co_await call_within(std::move(method), std::move(path), std::move(body), base_revision, kCallLimit);
}

asio::awaitable<CloudResult<Json>> CloudConfigsClient::long_poll(std::string method, std::string path,
                                                                 std::chrono::seconds wait) const {
  // The service may hold the request for the whole of `wait`, so the usual limit is added on top:
  // a wait of 30 s gives 45 s.
  co_return co_await call_within(std::move(method), std::move(path), std::nullopt, std::nullopt, wait + kCallLimit);
}

asio::awaitable<CloudResult<Json>> CloudConfigsClient::request(std::string method, std::string suffix,
                                                               std::optional<Json> body,
                                                               std::optional<std::int64_t> base_revision) const {
  co_return co_await call(std::move(method), std::string(kConfigsPath) + suffix, std::move(body), base_revision);
}

// `past_bound` is a view that is still read after the suspensions, so its text must outlive the
// call. The callers in this class pass constants or take the constant default.
asio::awaitable<CloudResult<Bytes>> CloudConfigsClient::bytes_request(std::string method, std::string path,
                                                                      std::optional<Bytes> upload,
                                                                      std::optional<std::size_t> max_body,
                                                                      std::string_view past_bound) const {
  if (!token_) co_return std::unexpected(unavailable(CloudErrorCode::signed_out, kNoAccountText));
  QV_CO_ASSIGN_OR_RETURN(const std::string token, co_await token_());

  http::Request request = signed_request(std::move(method), base_ + path, token);
  if (upload) {
    request.body = std::move(upload->data);
    request.headers.add("Content-Type", std::move(upload->content_type));
  }
  request.timeout = kCallLimit;
  // Without a bound given here the HTTP client's own default stays in force.
  if (max_body) request.max_body = *max_body;

  auto answer = co_await exchange(client_, std::move(request));
  if (!answer) {
    log::event(log::Level::info, kModule, "cloud_assets_unreachable", {{"error", answer.error().message}});
    co_return std::unexpected(answer.error().kind == http::ErrorKind::too_large
                                  ? unavailable(CloudErrorCode::refused, past_bound)
                                  : unreachable());
  }
  if (answer->status == 401) co_return std::unexpected(signed_out());
  // Successful answers are raw bytes, but failures are still read as JSON to find their "detail".
  // `is_stale` is not consulted here, so a 409 is worded like any other refusal.
  if (answer->status >= 400) co_return std::unexpected(refusal(answer->status, json::parse(answer->body)));
  std::string content_type;
  // A missing or unprintable type does not fail the download; the bytes are returned with an empty
  // type.
  if (auto value = answer->headers.get("Content-Type"); value && printable(*value)) content_type = *value;
  co_return Bytes{std::move(answer->body), std::move(content_type)};
}

// Leaves the size bound at the client's default. `get_asset` calls `bytes_request` itself because
// it needs the tighter picture bound.
asio::awaitable<CloudResult<Bytes>> CloudConfigsClient::asset_request(std::string method, std::string suffix,
                                                                      std::optional<Bytes> upload) const {
  co_return co_await bytes_request(std::move(method), std::string(kAssetsPath) + suffix, std::move(upload));
}

asio::awaitable<CloudResult<std::vector<Json>>> CloudConfigsClient::list_items() const {
  QV_CO_ASSIGN_OR_RETURN(auto answer, co_await request("GET", "", std::nullopt, std::nullopt));
  co_return items(std::move(answer));
}

// Splits the item over the request: "kind" and "item_id" form the path, "base_revision" becomes
// the If-Match header, and only "name" and "data" go into the body. Each of these two is copied
// only when present, so an absent member is not sent as null.
asio::awaitable<CloudResult<Json>> CloudConfigsClient::put_item(Json item) const {
  const std::string kind = json::string_at(item, "kind").value_or("");
  const std::string item_id = json::string_at(item, "item_id").value_or("");
  Json body = Json::object();
  if (const Json* name = json::find(item, "name")) body["name"] = *name;
  if (const Json* data = json::find(item, "data")) body["data"] = *data;
  // A revision that is missing or does not fit gives nothing, and the item is then written without
  // a condition.
  const auto base = revision_of(json::find(item, "base_revision"));
  QV_CO_ASSIGN_OR_RETURN(auto stored, co_await request("PUT", item_path(kind, item_id), std::move(body), base));
  // A stored item is what the cache and the callers build on; anything else is not one.
  if (!stored.is_object()) co_return std::unexpected(unexpected());
  co_return stored;
}

asio::awaitable<CloudResult<std::vector<Json>>> CloudConfigsClient::put_items(std::vector<Json> list) const {
  Json body = Json::object();
  // Created as an array before the loop so that an empty list is sent as {"items": []} and not
  // without the member.
  body["items"] = Json::array();
  for (auto& item : list) body["items"].push_back(std::move(item));
  QV_CO_ASSIGN_OR_RETURN(auto answer, co_await request("PUT", "", std::move(body), std::nullopt));
  co_return items(std::move(answer));
}

// The answer's content is dropped; only success counts. Unlike `remove`, a 404 is passed on as an
// error here.
asio::awaitable<CloudResult<void>> CloudConfigsClient::delete_item(std::string kind, std::string item_id,
                                                                   std::optional<std::int64_t> base_revision) const {
  QV_CO_ASSIGN_OR_RETURN([[maybe_unused]] auto answer,
                         co_await request("DELETE", item_path(kind, item_id), std::nullopt, base_revision));
  co_return CloudResult<void>();
}

asio::awaitable<CloudResult<std::string>> CloudConfigsClient::put_asset(std::string bytes,
                                                                        std::string content_type) const {
  // Named first: g++ 12 destroys a braced temporary inside a co_await expression twice.
  std::optional<Bytes> upload = Bytes{std::move(bytes), std::move(content_type)};
  QV_CO_ASSIGN_OR_RETURN(auto answer, co_await asset_request("PUT", "", std::move(upload)));
  co_return upload_id(answer);
}

asio::awaitable<CloudResult<Bytes>> CloudConfigsClient::get_asset(std::string id) const {
  if (!is_content_id(id)) co_return std::unexpected(bad_id());
  // The picture bound is 2097152 / 4 * 3 = 1572864 bytes. A longer answer is refused with the
  // default unexpected text, as no sentence of its own is passed.
  co_return co_await bytes_request("GET", fmt::format("{}/{}", kAssetsPath, id), std::nullopt, kMaxPictureBytes);
}

asio::awaitable<CloudResult<void>> CloudConfigsClient::delete_asset(std::string id) const {
  if (!is_content_id(id)) co_return std::unexpected(bad_id());
  QV_CO_ASSIGN_OR_RETURN([[maybe_unused]] auto answer, co_await asset_request("DELETE", "/" + id));
  co_return CloudResult<void>();
}

asio::awaitable<CloudResult<std::string>> CloudConfigsClient::put_file(std::string bytes) const {
  // Named before the await for the same reason as in `put_asset`. The media type is fixed, as
  // skill files are handled as plain bytes, and `get_file` likewise returns only the data.
  std::optional<Bytes> upload = Bytes{std::move(bytes), "application/octet-stream"};
  QV_CO_ASSIGN_OR_RETURN(auto answer, co_await bytes_request("PUT", std::string(kFilesPath), std::move(upload)));
  co_return upload_id(answer);
}

asio::awaitable<CloudResult<std::string>> CloudConfigsClient::get_file(std::string id) const {
  if (!is_content_id(id)) co_return std::unexpected(bad_id());
  // Passes both the file bound and its sentence, so an answer above 5242880 bytes is refused as
  // the wrong file rather than as something unexpected.
  QV_CO_ASSIGN_OR_RETURN(auto answer, co_await bytes_request("GET", fmt::format("{}/{}", kFilesPath, id), std::nullopt,
                                                             kMaxFileBytes, kWrongFileText));
  co_return std::move(answer.data);
}

asio::awaitable<CloudResult<void>> CloudConfigsClient::delete_file(std::string id) const {
  if (!is_content_id(id)) co_return std::unexpected(bad_id());
  QV_CO_ASSIGN_OR_RETURN([[maybe_unused]] auto answer,
                         co_await bytes_request("DELETE", fmt::format("{}/{}", kFilesPath, id)));
  co_return CloudResult<void>();
}

asio::awaitable<CloudResult<std::vector<Json>>> CloudConfigsClient::list(std::string table,
                                                                         DataClient::Filters filters) const {
  // The table name is encoded as a path segment and the filters as a query, each by its own rules;
  // mixing them would let a value change the structure of the address.
  const std::string path = fmt::format("{}/{}?{}", kDataPath, segment(table), http::form_encode(filters));
  QV_CO_ASSIGN_OR_RETURN(auto answer,
                         co_await exchange_json("GET", path, std::nullopt, std::nullopt, kCallLimit, Rows::list));
  // An answer that is not an object takes the same way out as one without "rows", through the end
  // iterator.
  auto rows = answer.is_object() ? answer.find("rows") : answer.end();
  if (rows == answer.end() || !rows->is_array()) co_return std::unexpected(unexpected());
  std::vector<Json> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    // One element that is not an object fails the whole list, so a mirror does not take an
    // incomplete list for a full one. An empty array is a valid answer and gives no rows.
    if (!row.is_object()) co_return std::unexpected(unexpected());
    out.push_back(std::move(row));
  }
  co_return out;
}

asio::awaitable<CloudResult<std::optional<Json>>> CloudConfigsClient::get(std::string table, std::string key) const {
  // The error is inspected by hand instead of returned by the macro, because a 404 has to become
  // an empty optional: the row is absent, which callers must be able to tell from a failed
  // request.
  auto answer = co_await exchange_json("GET", data_path(table, key), std::nullopt, std::nullopt, kCallLimit, Rows::one);
  if (!answer) {
    if (is_not_found(answer.error())) co_return std::optional<Json>();
    co_return std::unexpected(std::move(answer).error());
  }
  // A row is an object; null (an empty answer) or anything else must never be stored as one.
  if (!answer->is_object()) co_return std::unexpected(unexpected());
  co_return std::optional<Json>(std::move(*answer));
}

// Sent without a base revision, so this write has no conflict check of its own. Nothing in the
// answer is used beyond its success.
asio::awaitable<CloudResult<void>> CloudConfigsClient::put(std::string table, std::string key, Json row) const {
  QV_CO_ASSIGN_OR_RETURN([[maybe_unused]] auto answer,
                         co_await call("PUT", data_path(table, key), std::move(row), std::nullopt));
  co_return CloudResult<void>();
}

asio::awaitable<CloudResult<void>> CloudConfigsClient::remove(std::string table, std::string key) const {
  auto answer = co_await call("DELETE", data_path(table, key));
  // Treating 404 as success makes the removal repeatable: a second call for the same key succeeds
  // like the first.
  if (!answer && !is_not_found(answer.error())) co_return std::unexpected(std::move(answer).error());
  co_return CloudResult<void>();
}

// Has three outcomes besides an error: an empty optional for a reminder answered with 404,
// otherwise true or false from "delivered". Callers must test for a value before reading the flag,
// since an empty result and false mean different things.
asio::awaitable<CloudResult<std::optional<bool>>> CloudConfigsClient::deliver(std::string id) const {
  auto answer = co_await call("POST", fmt::format("{}/reminders/{}/deliver", kDataPath, segment(id)));
  if (!answer) {
    if (is_not_found(answer.error())) co_return std::optional<bool>();
    co_return std::unexpected(std::move(answer).error());
  }
  co_return std::optional<bool>(json::is_true(*answer, "delivered"));
}

// Each function captures its own reference to `c`, and `holding` takes another for each running
// call, so the client lives until both the table and its last call are gone. `c` must not be null,
// as the functions dereference it when called.
std::shared_ptr<CloudClient> item_client(std::shared_ptr<const CloudConfigsClient> c) {
  auto out = std::make_shared<CloudClient>();
  out->list_items = [c]() { return holding(c, c->list_items()); };
  out->put_item = [c](Json item) { return holding(c, c->put_item(std::move(item))); };
  out->put_items = [c](std::vector<Json> list) { return holding(c, c->put_items(std::move(list))); };
  out->delete_item = [c](std::string kind, std::string item_id, std::optional<std::int64_t> base) {
    return holding(c, c->delete_item(std::move(kind), std::move(item_id), base));
  };
  out->put_asset = [c](std::string bytes, std::string type) {
    return holding(c, c->put_asset(std::move(bytes), std::move(type)));
  };
  out->get_asset = [c](std::string id) { return holding(c, c->get_asset(std::move(id))); };
  out->delete_asset = [c](std::string id) { return holding(c, c->delete_asset(std::move(id))); };
  out->put_file = [c](std::string bytes) { return holding(c, c->put_file(std::move(bytes))); };
  out->get_file = [c](std::string id) { return holding(c, c->get_file(std::move(id))); };
  out->delete_file = [c](std::string id) { return holding(c, c->delete_file(std::move(id))); };
  return out;
}

// Follows the ownership scheme of `item_client`, and both tables can be built over the same
// client. Arguments are moved into the member coroutine's own parameters, so a call does not
// depend on the caller's variables while it is suspended.
std::shared_ptr<DataClient> data_client(std::shared_ptr<const CloudConfigsClient> c) {
  auto out = std::make_shared<DataClient>();
  out->list = [c](std::string table, DataClient::Filters filters) {
    return holding(c, c->list(std::move(table), std::move(filters)));
  };
  out->get = [c](std::string table, std::string key) { return holding(c, c->get(std::move(table), std::move(key))); };
  out->put = [c](std::string table, std::string key, Json row) {
    return holding(c, c->put(std::move(table), std::move(key), std::move(row)));
  };
  out->remove = [c](std::string table, std::string key) {
    return holding(c, c->remove(std::move(table), std::move(key)));
  };
  out->deliver = [c](std::string id) { return holding(c, c->deliver(std::move(id))); };
  return out;
}

}  // namespace quorvia::cloud_configs
