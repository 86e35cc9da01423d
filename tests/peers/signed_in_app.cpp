#include "tests/peers/signed_in_app.hpp"

#include <gtest/gtest.h>

#include "backend/cloud/account.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/store/db.hpp"

namespace quorvia::testing {

SignedInApp::SignedInApp(FakeCloud& cloud, std::string subject, bool background, std::string docker_host)
    : cloud_(cloud) {
  Options options;
  options.data_dir = dir_ / "data";
  options.probe_home = dir_ / "probe";
  options.home = dir_.path();
  options.recordings_dir = dir_ / "recordings";
  options.skills_dir = dir_ / "skills";
  options.extensions_root = dir_ / "extensions";
  options.cloud_url = cloud.url();
  options.start_background = background;
  options.docker_host = std::move(docker_host);
  auto app = App::open(std::move(options));
  if (!app) ADD_FAILURE() << "backend did not open: " << app.error().message;
  app_ = std::move(*app);
  sign_in(std::move(subject));
}

SignedInApp::~SignedInApp() { runtime::block_on(app_->shutdown()); }

void SignedInApp::sign_in(std::string subject) {
  Json record = Json::object();
  record["sub"] = std::move(subject);
  auto& core = state()->account.core();
  EXPECT_TRUE(core.store(std::move(record)).has_value());
  core.set_token(cloud_.token(), account::Clock::now() + std::chrono::hours(1));
  // The store's kick may have reached the event stream before the token was there; a real sign-in stores
  // the token first.
  state()->cloud_events.kick(false);
}

void SignedInApp::sign_out() {
  auto done = runtime::block_on(state()->account.sign_out());
  EXPECT_TRUE(done.has_value());
}

void SignedInApp::exec(std::string_view sql) {
  auto done = state()->db->with([&](db::Conn& conn) { return conn.exec(sql); });
  EXPECT_TRUE(done.has_value()) << sql << ": " << (done ? "" : done.error().text());
}

std::string SignedInApp::text(std::string_view sql) {
  auto value = state()->db->with([&](db::Conn& conn) { return conn.scalar_text(sql); });
  return value && *value ? **value : std::string();
}

long long SignedInApp::count(std::string_view sql) {
  auto value = state()->db->with([&](db::Conn& conn) -> db::Result<long long> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    long long n = 0;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return n;
      ++n;
    }
  });
  EXPECT_TRUE(value.has_value()) << sql;
  return value.value_or(-1);
}

}  // namespace quorvia::testing
