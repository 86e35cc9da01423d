/*
 * Gives tests a probe host to pair with, mostly inside the test process. A Server thread accepts
 * WebSocket connections over TLS, sends a nonce, checks the proof that comes back, then announces
 * itself and reads frames. Requests go to reply_to, which records them and answers from the test's
 * script; replies to the test's own calls are kept for wait_reply. Test threads send by posting to
 * the io thread, while recorded frames are guarded by mutex_ and announced through changed_.
 * PythonProbe instead runs fake_probe.py as the host, and FakeRecording collects what is recorded.
 */
#include "tests/peers/fake_probe.hpp"

#include <fmt/format.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <future>
#include <thread>

#include "backend/browser/protocol.hpp"
#include "tests/peers/peer_io.hpp"
#include "tests/peers/thread_cpu.hpp"
#include "tests/support/build_tree.hpp"

namespace quorvia::testing {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using Tcp = asio::ip::tcp;

constexpr auto kPairLimit = std::chrono::seconds(10);
constexpr std::string_view kPairingKey = "fake-probe-pairing-key-0123456789abcdefghij";

// The freeing function is a template argument, so the deleter holds no state and the unique_ptr
// stays as small as a raw pointer.
template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

// The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string new_nonce() {
  std::array<unsigned char, 32> bytes{};
  RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
  std::string nonce;
  // Two digits per byte keep leading zeros (10 becomes "0a"), so the nonce is always 64
  // characters.
  for (unsigned char b : bytes) nonce += fmt::format("{:02x}", b);
  return nonce;
}

Json hello_frame(const std::string& nonce) {
  Json frame = Json::object();
  frame["type"] = "hello";
  frame["version"] = 1;
  frame["nonce"] = nonce;
  return frame;
}

Json status_frame() {
  Json extension = Json::object();
  extension["version"] = nullptr;
  extension["paused"] = false;
  extension["pending_approvals"] = 0;
  Json status = Json::object();
  status["type"] = "status";
  status["uptime"] = 0;
  status["extension"] = std::move(extension);
  return status;
}

Json ready_frame(std::string_view machine) {
  Json info = Json::object();
  info["kind"] = "browser";
  info["name"] = std::string(machine);
  info["hostname"] = "";
  info["os"] = "Linux";
  info["os_release"] = "";
  info["arch"] = "x86_64";
  info["probe_version"] = "0.1.0";
  info["protocol"] = 1;
  Json frame = Json::object();
  frame["type"] = "ready";
  frame["info"] = std::move(info);
  return frame;
}

}  // namespace

// Self-signed: the subject is also the issuer, and the certificate is signed with its own key. A
// client can therefore recognise it by the fingerprint, not by a chain.
PeerCertificate make_peer_certificate() {
  KeyPtr key(EVP_EC_gen("P-256"));
  CertPtr cert(X509_new());
  // X.509 versions count from zero, so 2 means version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Validity starts an hour ago, so the certificate already holds when the clocks compared differ
  // a little; it ends 365 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  X509_set_pubkey(cert.get(), key.get());
  // This points into the certificate, so the entry added below changes the subject in place and
  // the name must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_sign(cert.get(), key.get(), EVP_sha256());

  PeerCertificate out;
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cert_bio.get(), cert.get());
  out.certificate_pem = bio_text(cert_bio.get());
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = bio_text(key_bio.get());
  // With a null target i2d_X509 only reports the length, which sizes the buffer.
  const int size = i2d_X509(cert.get(), nullptr);
  std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
  // The second call moves the pointer it is given past the bytes written, so it gets a copy of the
  // start.
  unsigned char* at = der.data();
  i2d_X509(cert.get(), &at);
  out.fingerprint = protocol::fingerprint_of(der);
  return out;
}

// The host's listener and connections, on an io_context and thread of their own.
struct FakeProbe::Server {
  explicit Server(FakeProbe& owner) : owner(owner), certificate(make_peer_certificate()) {
    tls.use_certificate_chain(asio::buffer(certificate.certificate_pem));
    tls.use_private_key(asio::buffer(certificate.key_pem), ssl::context::pem);
    // Port 0 lets the system choose a free port for each acceptor; pair and pair_stalled read the
    // chosen one back.
    const Tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    for (Tcp::acceptor* a : {&acceptor, &stalled}) {
      a->open(endpoint.protocol());
      a->bind(endpoint);
      a->listen();
    }
    // Spawned before the thread starts, because io.run() returns at once when it has no work.
    asio::co_spawn(io, accept_loop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~Server() {
    // The thread must have left io.run() before the members its coroutines use are destroyed,
    // hence stop, then join.
    io.stop();
    if (thread.joinable()) thread.join();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      // Each connection gets its own coroutine, so one that hangs in its handshake does not keep
      // others from being accepted.
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  // One connection: its stream, and the frames waiting to be written (one write at a time). Used only on
  // the io thread.
  struct Connection {
    Connection(Tcp::socket socket, ssl::context& tls) : ws(std::move(socket), tls) {}
    websocket::stream<beast::ssl_stream<Tcp::socket>> ws;
    std::deque<std::string> waiting;
    bool writing = false;
  };

  // Writes the waiting frames in order. It holds the connection by shared_ptr, which keeps the
  // stream alive during a write even if serve has ended.
  static asio::awaitable<void> drain(std::shared_ptr<Connection> c) {
    while (!c->waiting.empty()) {
      // Moved out first because push may add to the deque while the write is suspended.
      const std::string text = std::move(c->waiting.front());
      c->waiting.pop_front();
      // After a failed write the rest is discarded, which ends the loop.
      if (auto [ec, n] = co_await c->ws.async_write(asio::buffer(text), kTuple); ec) c->waiting.clear();
    }
    // Nothing suspends between the last empty check and this line, so on the single io thread no
    // push can slip in and leave its frame unsent.
    c->writing = false;
  }

  static void push(const std::shared_ptr<Connection>& c, const Json& frame) {
    c->waiting.push_back(protocol::encode(frame));
    // A running drain picks the new frame up itself; a second one would start overlapping writes,
    // which a Beast stream does not allow.
    if (c->writing) return;
    c->writing = true;
    asio::co_spawn(c->ws.get_executor(), drain(c), asio::detached);
  }

  // Queues a frame on the current connection from any thread; false when there is none.
  bool send(const Json& frame) {
    std::promise<bool> sent;
    asio::post(io, [this, &frame, &sent] {
      auto c = current.lock();
      if (c) push(c, frame);
      sent.set_value(c != nullptr);
    });
    // Waiting keeps frame and sent alive for the posted handler, which holds them by reference. On
    // the io thread, for instance inside a script, this would wait for itself. True means the
    // frame was queued, not that it was written.
    return sent.get_future().get();
  }

  asio::awaitable<void> serve(Tcp::socket socket) {
    auto c = std::make_shared<Connection>(std::move(socket), tls);
    auto& ws = c->ws;
    if (auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, kTuple); ec) co_return;
    if (auto [ec] = co_await ws.async_accept(kTuple); ec) co_return;
    ws.text(true);
    const std::string nonce = new_nonce();
    // Writes straight to the stream, past the queue. That works only until current is set, since
    // from then on push may be writing too.
    auto send_now = [&ws](const Json& frame) -> asio::awaitable<bool> {
      const std::string text = protocol::encode(frame);
      auto [ec, n] = co_await ws.async_write(asio::buffer(text), kTuple);
      (void)n;
      co_return !ec;
    };
    if (!co_await send_now(hello_frame(nonce))) co_return;
    beast::flat_buffer buffer;
    if (auto [ec, n] = co_await ws.async_read(buffer, kTuple); ec) co_return;
    auto auth = protocol::decode(beast::buffers_to_string(buffer.data()));
    // An absent proof is checked as an empty one; a first frame that does not decode is refused
    // the same way.
    if (!auth || !protocol::verify_proof(kPairingKey, nonce, json::string_at(*auth, "proof").value_or(""))) {
      co_await ws.async_close(websocket::close_code(protocol::kCloseBadProof), kTuple);
      co_return;
    }
    if (!co_await send_now(ready_frame(owner.machine_))) co_return;
    if (!co_await send_now(status_frame())) co_return;
    // Set only after the ready and status frames, so frames from the test cannot mix with the
    // opening exchange. A later connection takes the place of this one.
    current = c;
    for (;;) {
      // async_read appends to the buffer, so the previous message has to go first.
      buffer.clear();
      if (auto [ec, n] = co_await ws.async_read(buffer, kTuple); ec) co_return;
      auto frame = protocol::decode(beast::buffers_to_string(buffer.data()));
      if (!frame) continue;
      if ((*frame)["type"] == "reply") {
        owner.keep_reply(std::move(*frame));
        continue;
      }
      if ((*frame)["type"] != "req") continue;
      bool drop = false;
      auto reply = owner.reply_to(*frame, drop);
      if (drop) {
        // Closes the TCP socket directly, so the client sees the connection break without a
        // WebSocket close frame or a TLS shutdown.
        beast::get_lowest_layer(ws).close();
        co_return;
      }
      // Goes through the queue because the test may be sending at the same moment; with no reply
      // the request simply stays open.
      if (reply) push(c, *reply);
    }
  }

  FakeProbe& owner;
  PeerCertificate certificate;
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  Tcp::acceptor acceptor{io};
  Tcp::acceptor stalled{io};          // never accepts: connections wait in its backlog
  std::weak_ptr<Connection> current;  // the newest serving connection; io thread only
  std::thread thread;
};

FakeProbe::FakeProbe(std::string machine) : machine_(std::move(machine)), server_(std::make_unique<Server>(*this)) {}

FakeProbe::~FakeProbe() = default;

void FakeProbe::set_script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void FakeProbe::answer_ok(Json result) {
  set_script([result](const Json& request) -> std::optional<Json> {
    // The request's id is copied into the answer, which is how the client matches the two.
    return Json{{"type", "res"}, {"id", request["id"]}, {"ok", true}, {"result", result}};
  });
}

void FakeProbe::answer_error(std::optional<std::string> error) {
  set_script([error](const Json& request) -> std::optional<Json> {
    Json reply{{"type", "res"}, {"id", request["id"]}, {"ok", false}};
    if (error) reply["error"] = *error;
    return reply;
  });
}

void FakeProbe::never_answer() {
  // The request is still recorded, so a test can see that it arrived.
  set_script([](const Json&) -> std::optional<Json> { return std::nullopt; });
}

void FakeProbe::drop_on_request() {
  // Holds for one request, the next that is not a configure; later ones are answered by the script
  // again.
  std::lock_guard lock(mutex_);
  drop_next_ = true;
}

// Runs on the io thread. A configure is accepted here without asking the script and is kept apart
// from requests_, so pairing works whatever the test has scripted.
std::optional<Json> FakeProbe::reply_to(const Json& request, bool& drop) {
  std::lock_guard lock(mutex_);
  std::optional<Json> reply;
  if (request["op"] == "configure") {
    configures_.push_back(request["args"]);
    reply = Json{{"type", "res"}, {"id", request["id"]}, {"ok", true}, {"result", Json::object()}};
  } else {
    requests_.push_back(request);
    if (drop_next_) {
      drop_next_ = false;
      drop = true;
    } else if (script_) {
      // The script runs with mutex_ held, so it must not call methods of this probe that lock it,
      // such as requests() or set_script().
      reply = script_(request);
    }
  }
  changed_.notify_all();
  return reply;
}

bool FakeProbe::send_frame(const Json& frame) { return server_->send(frame); }

bool FakeProbe::send_call(const std::string& id, const std::string& op, const Json& args) {
  Json frame = Json::object();
  frame["type"] = "call";
  frame["id"] = id;
  frame["op"] = op;
  frame["args"] = args;
  return send_frame(frame);
}

bool FakeProbe::send_cancel(const std::string& id) {
  Json frame = Json::object();
  frame["type"] = "cancel";
  frame["id"] = id;
  return send_frame(frame);
}

void FakeProbe::keep_reply(Json frame) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(frame));
  changed_.notify_all();
}

// The predicate is checked before waiting, so a reply that came earlier is found at once. Replies
// are never removed, so reusing an id can return an old one; the newest match wins. Gives nothing
// when the limit passes.
std::optional<Json> FakeProbe::wait_reply(const std::string& id, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  std::optional<Json> found;
  changed_.wait_for(lock, limit, [&] {
    for (const Json& reply : replies_) {
      if (reply["id"] == id) found = reply;
    }
    return found.has_value();
  });
  return found;
}

std::optional<Json> FakeProbe::call(const std::string& id, const std::string& op, const Json& args,
                                    std::chrono::milliseconds limit) {
  // Nothing comes back either when no connection is serving or when the reply is late.
  if (!send_call(id, op, args)) return std::nullopt;
  return wait_reply(id, limit);
}

std::vector<Json> FakeProbe::replies() const {
  std::lock_guard lock(mutex_);
  return replies_;
}

void FakeProbe::pair(probe::Probes& probes) {
  // Counted before connecting so that a repeated pairing waits for a new configure: with 2 already
  // seen it waits for the third. As serve sets current before it reads requests, send_frame has a
  // connection to use once this returns.
  const std::size_t before = configures().size();
  probe::Machine m{.name = machine_,
                   .host = "127.0.0.1",
                   .port = server_->acceptor.local_endpoint().port(),
                   .fingerprint = server_->certificate.fingerprint};
  probes.connect(m, std::string(kPairingKey));
  if (!wait_configures(before + 1)) throw std::runtime_error("the fake probe host was not connected in time");
}

// The system completes the TCP connection from the listen backlog, but no TLS answer ever follows.
// No configure can arrive, so there is nothing to wait for here.
void FakeProbe::pair_stalled(probe::Probes& probes) {
  probe::Machine m{.name = machine_,
                   .host = "127.0.0.1",
                   .port = server_->stalled.local_endpoint().port(),
                   .fingerprint = server_->certificate.fingerprint};
  probes.connect(m, std::string(kPairingKey));
}

std::uint16_t FakeProbe::port() const { return server_->acceptor.local_endpoint().port(); }

const std::string& FakeProbe::fingerprint() const { return server_->certificate.fingerprint; }

std::string_view FakeProbe::pairing_key() { return kPairingKey; }

double FakeProbe::host_cpu_seconds() const { return thread_cpu_seconds(server_->thread); }

std::vector<Json> FakeProbe::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<Json> FakeProbe::configures() const {
  std::lock_guard lock(mutex_);
  return configures_;
}

bool FakeProbe::wait_configures(std::size_t count) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kPairLimit, [&] { return configures_.size() >= count; });
}

FakeProbes::FakeProbes() : probes_(std::make_unique<probe::Probes>(probe::Configure{})) {}

// Stops the connections while the hosts still exist, since members are destroyed only after this
// body.
FakeProbes::~FakeProbes() { probes_->stop_all(); }

FakeProbe& FakeProbes::add(std::string machine) {
  auto probe = std::make_unique<FakeProbe>(machine);
  // The probe lives on the heap, so this reference stays good after the pointer moves into the
  // map. Adding the same name again destroys the earlier probe and ends references to it.
  FakeProbe& added = *probe;
  by_name_[std::move(machine)] = std::move(probe);
  added.pair(*probes_);
  return added;
}

// The callbacks hold a bare this, so the FakeRecording must outlive every handle it gives out.
std::shared_ptr<recording::Recording> FakeRecording::handle() {
  auto recording = std::make_shared<recording::Recording>();
  recording->set_machine = [this](std::string machine) {
    std::lock_guard lock(mutex);
    machines.push_back(std::move(machine));
  };
  recording->add = [this](Json mime, Json image) -> asio::awaitable<void> {
    std::lock_guard lock(mutex);
    // The pair is stored image first, the reverse of the argument order.
    frames.emplace_back(std::move(image), std::move(mime));
    co_return;
  };
  recording->add_step = [this](Json step) -> asio::awaitable<void> {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
    co_return;
  };
  return recording;
}

}  // namespace quorvia::testing

namespace quorvia::testing {
namespace {

// Makes a self-signed EC certificate and key with the openssl program; answers its SHA-256 fingerprint as
// the desktop writes it (lowercase hex, no colons).
std::string make_openssl_certificate(const std::filesystem::path& cert, const std::filesystem::path& key) {
  // The -nodes option leaves the key unencrypted, so it can be loaded without a passphrase.
  const std::string make = fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost "
      "-keyout '{}' -out '{}' 2>/dev/null",
      key.string(), cert.string());
  if (std::system(make.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
  const std::string print = fmt::format("openssl x509 -in '{}' -noout -fingerprint -sha256", cert.string());
  FILE* pipe = ::popen(print.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("openssl could not be run");
  std::string line(256, '\0');
  const std::size_t n = std::fread(line.data(), 1, line.size(), pipe);
  ::pclose(pipe);
  line.resize(n);
  std::string hex;
  // Reading starts after the equals sign because the label before it contains hex digits of its
  // own. Colons and the newline drop out, so "AB:0C" becomes "ab0c".
  for (char c : line.substr(line.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(static_cast<char>(std::tolower(c)));
  }
  // A SHA-256 digest is 32 bytes, so anything but 64 digits means the output was not a
  // fingerprint.
  if (hex.size() != 64) throw std::runtime_error("openssl printed no fingerprint: " + line);
  return hex;
}

}  // namespace

PythonProbe::PythonProbe(Options options) : options_(std::move(options)) {
  const auto cert = dir_ / "probe.crt";
  const auto key = dir_ / "probe.key";
  // The files must exist before the script starts, as it receives their paths as arguments.
  fingerprint_ = make_openssl_certificate(cert, key);
  std::vector<std::string> args = {"--mode", options_.mode, "--cert",        cert.string(),
                                   "--key",  key.string(),  "--pairing-key", options_.pairing_key,
                                   "--kind", options_.kind};
  if (options_.ipv6) args.push_back("--ipv6");
  script_ = std::make_unique<ScriptPeer>("fake_probe.py", std::move(args));
  // The script's first event has to carry the port it listens on; without one in 30 seconds the
  // constructor throws.
  auto announced = script_->next_event(std::chrono::seconds(30));
  if (!announced || !(*announced)["port"].is_number_integer())
    throw std::runtime_error("fake_probe.py did not start (is python3-websockets installed?)");
  port_ = (*announced)["port"].get<std::uint16_t>();
}

PythonProbe::~PythonProbe() = default;

// Makes a fresh certificate only for its fingerprint, which is well formed but belongs to no
// running probe; the files go in a temporary folder.
std::string PythonProbe::other_fingerprint() {
  TempDir dir;
  return make_openssl_certificate(dir / "other.crt", dir / "other.key");
}

std::optional<Json> PythonProbe::wait_event(const std::function<bool(const Json&)>& match,
                                            std::chrono::milliseconds limit) {
  return script_->wait_event(match, limit);
}

// Matches on frame events from the script whose frame is a request with this op; other events do
// not count.
std::optional<Json> PythonProbe::wait_request(std::string_view op) {
  return wait_event([op](const Json& e) {
    return e["event"] == "frame" && e["frame"]["type"] == "req" && e["frame"]["op"] == std::string(op);
  });
}

std::vector<Json> PythonProbe::stop() { return script_->stop(); }

}  // namespace quorvia::testing
