// A download of one skill in a process of its own, for the tests that kill it part-way:
//
//   skill_pull_child CLOUD_URL TOKEN SKILLS_DIR DATABASE RECORD_DIR
//
// pulls the first skill item the cloud lists into SKILLS_DIR (over the local copy when there is one), as
// a sync pass does, its temporary files recorded in RECORD_DIR (see temp_record.hpp), and exits 0 when the
// pull finished, 1 when it failed, 2 on wrong arguments.
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "backend/cloud/cloud_configs.hpp"
#include "backend/cloud/cloud_store.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/temp_record.hpp"
#include "backend/net/http.hpp"
#include "backend/skills/skill_sync.hpp"
#include "backend/skills/skills.hpp"
#include "backend/store/db.hpp"

int main(int argc, char** argv) {
  using namespace quorvia;
  if (argc != 6) {
    std::cerr << "usage: skill_pull_child CLOUD_URL TOKEN SKILLS_DIR DATABASE RECORD_DIR\n";
    return 2;
  }
  temp_record::keep_in(argv[5]);
  auto db = db::Db::open(argv[4]);
  auto http = http::Client::create();
  if (!db || !http) return 1;
  auto store = std::make_shared<cloud_store::CloudStore>(*db);
  cloud_configs::TokenFn token = [token = std::string(argv[2])]() -> asio::awaitable<cloud_configs::TokenResult> {
    co_return token;
  };
  store->set_client(cloud_configs::item_client(
      std::make_shared<const cloud_configs::CloudConfigsClient>(argv[1], *http, std::move(token))));
  const skill_sync::Deps deps{*db, store, argv[3], std::make_shared<skill_sync::SkillSync>()};

  auto listed = runtime::block_on(store->items_now("skill"));
  if (!listed || listed->empty()) return 1;
  const Json item = listed->front();
  const std::string name = json::string_at(item, "item_id").value_or("");
  std::optional<skills::Skill> local;
  if (auto read = skills::read(deps.skills_dir, name); read && *read) local = std::move(**read);
  auto failed = runtime::block_on(skill_sync::pull(deps, name, item, std::move(local)));
  if (failed) std::cerr << *failed << "\n";
  return failed ? 1 : 0;
}
