// Every statement of the catalogue is prepared by the server against db/schema.sql, so a
// statement that names a missing table or column, or is not valid SQL, fails here before any
// test of its own runs.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "pkg/db/bind.h"
#include "pkg/db/db.h"
#include "pkg/mysql/mysqltest/mysqltest.h"

namespace velto::db {
namespace {

// The text as sent with every list parameter holding one value.
std::string WithOneValuePerList(std::string_view text) {
  std::string query(text);
  static const std::regex marker(R"(/\*SLICE:(\w+)\*/\?)");
  std::smatch m;
  while (std::regex_search(query, m, marker)) internal::ExpandSlice(query, m[1].str(), 1);
  return query;
}

TEST(Catalogue, EveryStatementPreparesAgainstTheSchema) {
  VELTO_REQUIRE_MYSQL(dsn);
  auto database = New(Config{.PrimaryDSN = dsn});
  ASSERT_TRUE(database.ok()) << database.error().Text();
  Context ctx;
  std::set<std::string_view> names;
  for (const StatementInfo& s : kAllStatements) {
    SCOPED_TRACE(s.Name);
    EXPECT_TRUE(names.insert(s.Name).second) << "listed twice";
    // The text begins with its own name line and ends with a line break.
    std::string head = "-- name: " + std::string(s.Name) + " " + std::string(s.Kind) + "\n";
    EXPECT_EQ(s.Text.substr(0, head.size()), head);
    EXPECT_TRUE(s.Text.ends_with("\n"));
    std::string query = WithOneValuePerList(s.Text);
    EXPECT_EQ(query.find("/*SLICE:"), std::string::npos);
    auto prepared = (*database)->RW().PrepareContext(ctx, query);
    EXPECT_TRUE(prepared.ok()) << query << "\n" << prepared.error().Text();
  }
  (*database)->Close().Ignore();
}

}  // namespace
}  // namespace velto::db
