// The fixture of the MariaDB tests of pkg/db's statements: a database on the test server and
// ids no other test process shares.
//
//   class DomainQueriesTest : public dbtest::DatabaseTest {
//    protected:
//     DomainQueriesTest() : DatabaseTest("cd") {}   // ids "cd_<unique>_<what>"
//   };
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "pkg/db/db.h"
#include "pkg/mysql/mysqltest/mysqltest.h"

namespace velto::dbtest {

class DatabaseTest : public ::testing::Test {
 protected:
  explicit DatabaseTest(std::string tag) : tag_(std::move(tag)) {}

  // Skips the test without a test server (see VELTO_REQUIRE_MYSQL).
  void SetUp() override {
    VELTO_REQUIRE_MYSQL(dsn);
    auto database = db::New(db::Config{.PrimaryDSN = dsn});
    ASSERT_TRUE(database.ok()) << database.error().Text();
    db_ = std::move(*database);
    prefix_ = mysqltest::UniqueName(tag_);
  }
  void TearDown() override {
    if (db_) db_->Close().Ignore();
  }

  // "<prefix>_<what>": an id of this test alone.
  std::string Id(std::string_view what) const { return prefix_ + "_" + std::string(what); }
  // A host name of this test alone: "<what>.<prefix>.test".
  std::string Host(std::string_view what) const {
    return std::string(what) + "." + prefix_ + ".test";
  }
  db::DBTX& RW() { return db_->RW(); }

  std::unique_ptr<db::Database> db_;
  std::string prefix_;

 private:
  std::string tag_;
};

}  // namespace velto::dbtest
