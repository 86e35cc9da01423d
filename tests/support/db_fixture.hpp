#pragma once
// A fresh, migrated database file in a temporary folder for each test, with the few reads and writes that
// store tests make directly.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/store/db.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::testing {

class DbFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  // Runs `sql` (one or more statements); a failure fails the test.
  void exec(std::string_view sql);
  // Each row of a one-column query; NULL shows as "NULL".
  std::vector<std::string> rows(std::string_view sql);
  // The outbox's waiting (table, row key) pairs, oldest first.
  std::vector<std::pair<std::string, std::string>> waiting();

  TempDir dir_;
  std::shared_ptr<db::Db> db_;
};

}  // namespace quorvia::testing
