#pragma once
// The desktop's sign-in to the person's cloud account: the stored sign-in (the settings field `account`),
// the access token in memory, and the callbacks other parts install.
//
// `Account` is a cheap, copyable, thread-safe handle to one shared `Core`; every clone sees the same
// state. The stored record is read from the database on every question, nothing about it is cached.
// Only the refresh token is kept encrypted (a Fernet token made with the credentials key).
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/cloud/cloud_error.hpp"
#include "backend/common/async.hpp"
#include "backend/common/async_lock.hpp"
#include "backend/common/json_fwd.hpp"
#include "backend/common/runtime.hpp"
#include "backend/crypto/fernet.hpp"
#include "backend/store/db.hpp"

namespace quorvia {
namespace asio = boost::asio;
namespace http {
class Client;
}
namespace cloud_store {
class CloudStore;
}
namespace http_server {
class Server;
}
}  // namespace quorvia

namespace quorvia::account {

using Clock = std::chrono::steady_clock;
using Hook = std::function<void()>;
using TokenResult = std::expected<std::string, CloudError>;

inline constexpr std::string_view kSignedOutText = "Sign in to use what is in Quorvia Cloud.";
inline constexpr std::string_view kUnreachableText = "Could not reach your Quorvia account.";

struct Config {
  // Loopback ports for the sign-in listener, tried in order; 0 takes any free port (tests).
  std::vector<std::uint16_t> ports{47820, 47821, 47822};
  std::optional<std::string> base_url;  // the cloud base address
  std::chrono::seconds timeout{300};    // how long a sign-in through the browser may take
  // Called, on any thread, each time a sign-in's listener has closed its socket (tests wait on it).
  std::function<void()> listener_closed;
};

// Whether a settings field `account` is an account record: an object whose "sub" is a non-empty text.
[[nodiscard]] bool is_record(const Json& value);
// The stored account record when the settings field `account` is one; nothing otherwise. A database failure
// is passed on.
[[nodiscard]] db::Result<std::optional<Json>> stored_in(db::Db& db);

// The member's text; "" when missing or not a text (also when `value` is not an object).
[[nodiscard]] std::string str_of(const Json& value, std::string_view key);
// The member's text when it is a non-empty text.
[[nodiscard]] std::optional<std::string> non_empty(const Json& value, std::string_view key);
// "sub" when a non-empty text.
[[nodiscard]] std::optional<std::string> sub_of(const Json& value);
// The ID-token claim "name"; "" when absent, not a text, or equal to the "email" claim ignoring ASCII case.
[[nodiscard]] std::string name_of(const Json& claims);
// The seconds a token answer's "expires_in" gives (a number, or a text holding a decimal number), 60 when
// there is none or it is not finite, clamped to [0, 315360000].
[[nodiscard]] double expires_in_seconds(const Json& answer);
// `now` plus `expires_in_seconds(answer)`, fractions kept.
[[nodiscard]] Clock::time_point expires_at(const Json& answer, Clock::time_point now = Clock::now());

// The identity provider of one sign-in, from the cloud's metadata and the provider's discovery document.
// Every address in it has passed `environment::secure`.
struct Provider {
  std::string issuer;  // trailing '/' removed
  std::string client_id;
  std::string audience;
  std::string connection;  // blanks trimmed
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string revocation_endpoint;  // "" when the provider has none
  std::string jwks_uri;             // the keys the ID token's signature is checked against
};

// One sign-in through the browser, shared by the listener, its connections, the timer and `Mem.flow`.
struct Flow {
  std::string issuer;
  std::string client_id;
  std::string token_endpoint;
  std::string revocation_endpoint;
  std::string jwks_uri;
  std::string redirect_uri;  // http://127.0.0.1:<port>/callback
  std::string auth_url;
  std::string state;
  std::string nonce;
  std::string verifier;

  std::mutex listener_mutex;
  std::unique_ptr<http_server::Server> listener;  // until the flow is closed
  std::mutex timer_mutex;
  std::optional<runtime::AbortHandle> timer_task;

  // Set when the flow is closed or a callback has been taken; at most one callback reaches the exchange.
  std::atomic<bool> done{false};

  // Closing and storing exclude each other, so that a closed flow never stores a sign-in.
  std::mutex store_mutex;
  bool closed = false;

  // Set once the listener's socket is closed.
  std::atomic<bool> listener_ended{false};
  runtime::Notify listener_end;
};

class Core;

class Account {
 public:
  // An empty handle; only `with_config` makes a usable one.
  Account() = default;
  [[nodiscard]] static Account with_config(std::shared_ptr<db::Db> db, fernet::Fernet fernet,
                                           std::shared_ptr<http::Client> client, Config config);

  // Keeps a weak reference to the cloud item store, whose cached items are dropped when the signed-in
  // person changes.
  void attach(std::weak_ptr<cloud_store::CloudStore> store) const;
  void set_kick_hook(Hook hook) const;
  void set_restore_hook(Hook hook) const;
  void set_signed_in_hook(Hook hook) const;

  // Readers of the stored sign-in; a database failure answers the signed-out value.
  [[nodiscard]] bool signed_in() const;
  [[nodiscard]] std::optional<std::string> user_id() const;
  // "name" when a non-empty text, else "username" when a non-empty text, else nothing.
  [[nodiscard]] std::optional<std::string> name() const;
  [[nodiscard]] std::string email() const;

  // A fresh access token: the cached one while it has more than 30 s left, otherwise one refresh with the
  // stored refresh token (one at a time; callers that waited reuse its result). Fails with `signed_out`
  // when nothing usable is stored, `unreachable` when a stored sign-in could not be refreshed. After a
  // refresh failed, none is tried for 30 s: calls then answer `unreachable` at once, so that a write of
  // several cloud calls waits for one refresh at most.
  [[nodiscard]] asio::awaitable<TokenResult> access_token() const;

  // Clears the in-memory token and error and the stored record, then revokes the refresh token at the
  // provider (a failed revocation is only logged). Fails only when the record cannot be read or cleared.
  [[nodiscard]] asio::awaitable<db::Result<void>> sign_out() const;

  // Starts a sign-in through the browser: ends any earlier one, discovers the provider through the cloud,
  // binds the loopback listener and answers the status carrying "auth_url". Problems of the network or the
  // provider show as the status's "error"; only a database failure is an error.
  [[nodiscard]] asio::awaitable<db::Result<Json>> start_sign_in() const;

  // Ends the sign-in in progress, if any, and waits until its listener is closed; the error becomes "".
  [[nodiscard]] asio::awaitable<void> cancel_sign_in() const;

  // Ends any sign-in in progress without waiting and empties the in-memory state (no token, no error); the
  // stored record stays.
  void forget() const;

  void set_mcp_connected(bool connected) const;

  [[nodiscard]] Core& core() const { return *core_; }
  [[nodiscard]] explicit operator bool() const { return core_ != nullptr; }

 private:
  explicit Account(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// The state behind every `Account` handle. Every member may be called from any thread.
class Core {
 public:
  Core(std::shared_ptr<db::Db> db, fernet::Fernet fernet, std::shared_ptr<http::Client> client, Config config);
  ~Core();

  // The account status the page shows; fails only when the stored record cannot be read.
  [[nodiscard]] db::Result<Json> status_now() const;

  // The in-memory access token when it is still valid for more than 30 s. Never waits on the network.
  [[nodiscard]] std::optional<std::string> fresh() const;

  // Writes the settings field `account` (the record, or null for nothing). When the subject changed:
  // drops the cached cloud items, runs the kick hook, and the restore hook when a record was written.
  [[nodiscard]] db::Result<void> store(std::optional<Json> record);

  // One refresh with the stored refresh token; the new access token, or nothing.
  struct Refreshed {
    std::optional<std::string> token;
    bool unusable = false;  // nothing usable to refresh with: no refresh token, or it does not decrypt
  };
  [[nodiscard]] asio::awaitable<Refreshed> refresh();

  // The configured base address (trimmed, trailing '/' removed) followed by `path`.
  [[nodiscard]] std::string cloud_url(std::string_view path) const;

  void set_error(std::string text);
  void notify_signed_in() const;
  // Keeps `token` as the in-memory access token until `expiry`.
  void set_token(std::string token, Clock::time_point expiry);
  // Forgets the token, the error and a failed refresh, and bumps the generation: a refresh still out keeps
  // nothing.
  void clear_memory();

  // GET `url` for a JSON object (10 s); nothing when it fails, answers another status or is not an object.
  [[nodiscard]] asio::awaitable<std::optional<Json>> get_json(std::string url) const;
  // The identity provider, or nothing (logged) when the metadata, the discovery document or an endpoint
  // is unusable.
  [[nodiscard]] asio::awaitable<std::optional<Provider>> provider() const;
  // Exchanges the callback's code for tokens, checks the ID token and stores the sign-in. "" on success,
  // else "failed".
  [[nodiscard]] asio::awaitable<std::string> exchange(std::shared_ptr<Flow> flow, std::string code);
  // Closes `flow`: marks it done, stops its listener (callbacks being answered still finish) and its timer,
  // and clears `Mem.flow` when it is this one.
  void close(const std::shared_ptr<Flow>& flow);
  // Records the outcome of a taken callback ("" for success) as the error, when the flow is still the
  // current one, and closes it.
  void finish(const std::shared_ptr<Flow>& flow, std::string outcome);
  // The end of the sign-in's time: "timed_out" when no callback was taken, then closes the flow.
  void expire(const std::shared_ptr<Flow>& flow);
  [[nodiscard]] const Config& config() const { return config_; }

  // Bumped whenever the stored subject changes or the person signs out: a refresh that started before
  // stores nothing.
  [[nodiscard]] std::uint64_t generation() const { return generation_.load(); }

 private:
  friend class Account;

  Config config_;
  std::shared_ptr<db::Db> db_;
  std::shared_ptr<http::Client> client_;
  fernet::Fernet fernet_;

  struct Mem {
    std::optional<std::pair<std::string, Clock::time_point>> token;
    std::string error;
    std::shared_ptr<Flow> flow;
    std::optional<Clock::time_point> no_refresh_until;  // a refresh failed: the next waits until then
  };
  // Whether a failed refresh is too recent to try again.
  [[nodiscard]] bool resting() const;
  // Notes a failed refresh that started at `generation`, unless the signed-in person changed since.
  void rest(std::uint64_t generation);
  // Takes `Mem.flow` out, leaving none.
  std::shared_ptr<Flow> take_flow();
  mutable std::mutex mem_mutex_;
  Mem mem_;

  runtime::AsyncLock refresh_lock_;

  struct Hooks {
    Hook signed_in;
    Hook kick;
    Hook restore;
  };
  mutable std::shared_mutex hooks_mutex_;
  Hooks hooks_;

  mutable std::shared_mutex store_mutex_;
  std::weak_ptr<cloud_store::CloudStore> store_;

  std::atomic<bool> mcp_connected_{false};
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace quorvia::account
