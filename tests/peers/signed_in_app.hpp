#pragma once
// A real backend on a temporary data folder whose cloud is a `FakeCloud`, signed in as a person with the
// fake's token. Without `background` no background work starts (tests start the loops they need). A
// `docker_host` points its Docker tools at that engine (a `FakeEngine`'s host()).
//
//   testing::FakeCloud cloud;
//   testing::SignedInApp desktop(cloud);
//   runtime::block_on(cloud_data::flush(api::cloud::mirror_deps(*desktop.state())));
#include <memory>
#include <string>
#include <string_view>

#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/common/json_fwd.hpp"
#include "tests/peers/fake_cloud.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::testing {

class SignedInApp {
 public:
  explicit SignedInApp(FakeCloud& cloud, std::string subject = "person-1", bool background = false,
                       std::string docker_host = {});
  ~SignedInApp();

  [[nodiscard]] const std::shared_ptr<State>& state() const { return app_->state(); }
  [[nodiscard]] App& app() { return *app_; }
  [[nodiscard]] const std::shared_ptr<App>& shared_app() const { return app_; }

  // Stores the account record of `subject` (a change of person kicks the cloud loops) with a fresh token.
  void sign_in(std::string subject);
  void sign_out();

  // Runs one statement on the database; fails the test on an error.
  void exec(std::string_view sql);
  // The single text of a query, "" for none.
  [[nodiscard]] std::string text(std::string_view sql);
  // The number of rows a query answers.
  [[nodiscard]] long long count(std::string_view sql);

 private:
  FakeCloud& cloud_;
  TempDir dir_;
  std::shared_ptr<App> app_;
};

}  // namespace quorvia::testing
