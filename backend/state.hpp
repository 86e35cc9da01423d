#pragma once
// The backend's shared state: one reference-counted record held by every request handler and background
// task. Each field guards itself; handlers reach shared resources only through here.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "backend/db.hpp"
#include "backend/fernet.hpp"
#include "backend/http.hpp"
#include "backend/runtime.hpp"
#include "backend/usage.hpp"

namespace quorvia {

struct Options;

struct State {
  std::shared_ptr<db::Db> db;
  usage::Usage usage;
  std::shared_ptr<http::Client> client;  // one client for all cloud and provider calls
  std::string cloud_url;
  std::filesystem::path data_dir;
  std::filesystem::path probe_home;
  std::filesystem::path home;
  std::filesystem::path extensions_root;
  std::filesystem::path recordings_dir;
  std::filesystem::path skills_dir;

  // Running chat turns by turn id; each entry aborts its turn.
  struct Turns {
    std::mutex mutex;
    std::map<std::string, runtime::AbortHandle> by_id;
  } turns;

  // The credentials key, borrowed by every credential store.
  fernet::Fernet fernet;

  // Built only by App::open.
  State(std::shared_ptr<db::Db> db, fernet::Fernet key, const Options& options);
};

}  // namespace quorvia
