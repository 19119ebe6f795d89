// The query catalogue against the real server: the statements of the API routes, a round
// trip of every row record and enum, NULLs, JSON columns, list expansion and result kinds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "internal/services/keys/db/querier_generated.h"
#include "pkg/db/bind.h"
#include "pkg/db/db.h"
#include "pkg/db/dbtest/columns.h"
#include "pkg/db/dbtest/database_test.h"
#include "pkg/db/dbtest/filler.h"
#include "pkg/db/dbtest/test_querier_generated.h"
#include "pkg/mysql/mysqltest/mysqltest.h"
#include "pkg/otel/tracing/tracingtest/tracingtest.h"

namespace velto::db {
namespace {

using dbtest::TestQuerier;

// Shares one database handle and context among tests of the generated statements. The helpers
// insert parent and route rows through the test-only querier, and the tests then read them through
// the catalogue's Query, so a wrong column order or conversion on either side shows up as a
// mismatch. Ids made with Id() keep the rows of one test apart from others.
class QueriesTest : public dbtest::DatabaseTest {
 protected:
  QueriesTest() : DatabaseTest("q") {}

  // The slug doubles as the name. ASSERT_TRUE leaves only this helper, so after a failed insert
  // the calling test is marked as failed but its body continues.
  void InsertProject(const std::string& workspace, const std::string& id, const std::string& slug) {
    auto r = dbtest::Query.TestInsertProject(
        ctx_, db_->RW(),
        {.ID = id, .WorkspaceID = workspace, .Name = slug, .Slug = slug, .CreatedAt = 1});
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  void InsertApp(const std::string& workspace, const std::string& project, const std::string& id,
                 const std::string& slug) {
    auto r = dbtest::Query.TestInsertApp(ctx_, db_->RW(),
                                         {.ID = id,
                                          .WorkspaceID = workspace,
                                          .ProjectID = project,
                                          .Name = slug,
                                          .Slug = slug,
                                          .DefaultBranch = "main",
                                          .CreatedAt = 2});
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  // Project, app and environment are fixed literals shared by all routes, so tests tell routes
  // apart by id and deployment. The domain name is derived from the id and is therefore as
  // distinct as the id is.
  void InsertRoute(const std::string& id, const std::string& deployment) {
    auto r = dbtest::Query.TestInsertFrontlineRoute(ctx_, db_->RW(),
                                                    {.ID = id,
                                                     .ProjectID = "p",
                                                     .AppID = "a",
                                                     .DeploymentID = deployment,
                                                     .EnvironmentID = "e",
                                                     .FullyQualifiedDomainName = id + ".example",
                                                     .Sticky = FrontlineRoutesStickyLive,
                                                     .CreatedAt = 3});
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }

  Context ctx_;
};

TEST_F(QueriesTest, FindAppByWorkspaceAndSlugs) {
  std::string ws = Id("ws"), other = Id("ws_other");
  InsertProject(ws, Id("p1"), "api");
  InsertProject(ws, Id("p2"), "web");
  InsertProject(other, Id("p3"), "only-elsewhere");
  // All three apps have the slug "svc", so the app slug alone decides nothing; project slug and
  // workspace have to narrow the result to one row.
  InsertApp(ws, Id("p1"), Id("a1"), "svc");
  InsertApp(ws, Id("p2"), Id("a2"), "svc");
  InsertApp(other, Id("p3"), Id("a3"), "svc");

  auto found = Query.FindAppByWorkspaceAndSlugs(
      ctx_, db_->RO(), {.WorkspaceID = ws, .ProjectSlug = "web", .AppSlug = "svc"});
  ASSERT_TRUE(found.ok()) << found.error().Text();
  EXPECT_EQ(found->Project.ID, Id("p2"));
  EXPECT_EQ(found->Project.Slug, "web");
  EXPECT_EQ(found->App.ID, Id("a2"));  // told apart from the same slug in project p1
  EXPECT_EQ(found->App.DefaultBranch, "main");
  // InsertApp gives no current deployment, so the column must come back as NULL and not as an
  // empty id.
  EXPECT_FALSE(found->App.CurrentDeploymentID.Valid);
  EXPECT_EQ(found->App.CreatedAt, 2);

  // Both slugs exist, but under the other workspace, so only the workspace condition can keep this
  // row out.
  auto elsewhere = Query.FindAppByWorkspaceAndSlugs(
      ctx_, db_->RO(), {.WorkspaceID = ws, .ProjectSlug = "only-elsewhere", .AppSlug = "svc"});
  EXPECT_TRUE(elsewhere.error() == mysql::ErrNoRows());
  // Slugs compare byte for byte: the collation is binary.
  auto upper = Query.FindAppByWorkspaceAndSlugs(
      ctx_, db_->RO(), {.WorkspaceID = ws, .ProjectSlug = "WEB", .AppSlug = "svc"});
  EXPECT_TRUE(IsNotFound(upper.error()));
}

TEST_F(QueriesTest, FindDeploymentByIdNotFoundIsUnwrappedAndSpanUnmarked) {
  // The recorder has to exist before the query runs in order to catch its span.
  tracingtest::Recorder recorder;
  auto r = Query.FindDeploymentById(ctx_, db_->RO(), Id("missing"));
  // Direct equality is stricter than IsNotFound here: it requires the plain ErrNoRows, with no
  // context wrapped round it.
  EXPECT_TRUE(r.error() == mysql::ErrNoRows());
  auto spans = recorder.Ended();
  // This assertion is fatal because the lines below index spans[0]; the one on the "query"
  // attribute likewise protects the dereference that follows it.
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "QueryRowContext");
  // A missing row is an ordinary outcome, so the span keeps its unset status and is not marked as
  // an error.
  EXPECT_EQ(spans[0].status, tracing::StatusCode::kUnset);
  ASSERT_TRUE(spans[0].Attr("query"));
  EXPECT_EQ(std::get<std::string>(spans[0].Attr("query")->value()), kFindDeploymentById);
  // The expected mode is "rw" although the call goes through RO(), so do not read this attribute
  // as the name of the accessor used.
  EXPECT_EQ(std::get<std::string>(spans[0].Attr("mode")->value()), "rw");
}

TEST_F(QueriesTest, FindFrontlineRoutesByDeploymentID) {
  // Querying before any insert covers the empty case: the call succeeds with an empty list and no
  // ErrNoRows.
  auto none = Query.FindFrontlineRoutesByDeploymentID(ctx_, db_->RO(), Id("dep"));
  ASSERT_TRUE(none.ok()) << none.error().Text();
  EXPECT_TRUE(none->empty());
  for (const char* r : {"r1", "r2", "r3"}) InsertRoute(Id(r), Id("dep"));
  // A route of another deployment is added so that the count of three below also proves the
  // filter.
  InsertRoute(Id("r4"), Id("dep_other"));
  auto some = Query.FindFrontlineRoutesByDeploymentID(ctx_, db_->RO(), Id("dep"));
  ASSERT_TRUE(some.ok()) << some.error().Text();
  ASSERT_EQ(some->size(), 3u);
  for (const FrontlineRoute& r : *some) {
    EXPECT_EQ(r.DeploymentID, Id("dep"));
    EXPECT_EQ(r.Sticky, FrontlineRoutesStickyLive);
    EXPECT_FALSE(r.UpdatedAt.Valid);
  }
}

TEST_F(QueriesTest, ListExpansionZeroOneMany) {
  std::string dep = Id("dep");
  for (const char* r : {"a", "b", "c"}) InsertRoute(Id(r), dep);
  // The lambda returns a value, and googletest's ASSERT macros need a void function, hence
  // EXPECT_TRUE with a check of r.ok(). A failed query is recorded and then yields an empty list.
  auto ids = [&](std::vector<std::string> list) {
    auto r = dbtest::Query.TestListFrontlineRoutesByIds(ctx_, db_->RO(),
                                                        {.DeploymentID = dep, .Ids = list});
    EXPECT_TRUE(r.ok()) << r.error().Text();
    std::vector<std::string> out;
    if (r.ok()) {
      for (const auto& route : *r) out.push_back(route.ID);
    }
    return out;
  };
  EXPECT_TRUE(ids({}).empty());  // IN (NULL) matches nothing
  EXPECT_EQ(ids({Id("b")}), (std::vector<std::string>{Id("b")}));
  // An id with no row is skipped without an error, so three ids give two routes. The result is not
  // sorted here, so the test also expects a before c from the statement.
  EXPECT_EQ(ids({Id("a"), Id("c"), Id("zzz")}), (std::vector<std::string>{Id("a"), Id("c")}));

  // NOT IN over an empty list is never true either.
  auto notIn = dbtest::Query.TestListFrontlineRouteIdsNotIn(ctx_, db_->RO(),
                                                            {.DeploymentID = dep, .Ids = {}});
  ASSERT_TRUE(notIn.ok());
  EXPECT_TRUE(notIn->empty());
  notIn = dbtest::Query.TestListFrontlineRouteIdsNotIn(ctx_, db_->RO(),
                                                       {.DeploymentID = dep, .Ids = {Id("a")}});
  ASSERT_TRUE(notIn.ok());
  // Excluding a leaves b and c, which shows that the empty result above came from the empty list
  // and not from missing rows.
  EXPECT_EQ(*notIn, (std::vector<std::string>{Id("b"), Id("c")}));

  // The expanded text is what is sent and traced; the bound values follow the list.
  tracingtest::Recorder recorder;
  auto changed = dbtest::Query.TestUpdateFrontlineRoutesSticky(
      ctx_, db_->RW(),
      {.Sticky = FrontlineRoutesStickyBranch, .UpdatedAt = 99, .Ids = {Id("a"), Id("b"), Id("c")}});
  ASSERT_TRUE(changed.ok()) << changed.error().Text();
  // The routes were inserted as live and become branch, so each row really changes and the count
  // is 3 whether matched or changed rows are reported.
  EXPECT_EQ(*changed, 3);
  auto spans = recorder.Ended();
  ASSERT_EQ(spans.size(), 1u);
  // Three ids expand to three placeholders. With the two SET values that makes five bound values,
  // sticky and updated_at first and the ids after them.
  EXPECT_EQ(std::get<std::string>(spans[0].Attr("query")->value()),
            "-- name: TestUpdateFrontlineRoutesSticky :execrows\nUPDATE frontline_routes\nSET "
            "sticky = ?, updated_at = ?\nWHERE id IN (?,?,?)\n");
  // An empty list must update nothing. Were the condition dropped instead, every route in the
  // table would be changed.
  auto none = dbtest::Query.TestUpdateFrontlineRoutesSticky(
      ctx_, db_->RW(), {.Sticky = FrontlineRoutesStickyNone, .UpdatedAt = 100, .Ids = {}});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
  EXPECT_FALSE(dbtest::Query.TestDeleteFrontlineRoutesByDeployment(ctx_, db_->RW(), dep));
  auto count = dbtest::Query.TestCountDeploymentsByWorkspace(ctx_, db_->RO(), Id("nobody"));
  // A count over no rows is still one row holding 0, so this succeeds where a single-row lookup
  // would report ErrNoRows.
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 0);
}

TEST_F(QueriesTest, EnumColumnsAcceptUnknownValuesAndRefuseNull) {
  DeploymentsStatus status;
  // Selecting a literal tests the scan alone, without a table whose column definition might refuse
  // the value. The enum keeps text it has no constant for, so a status added to the schema later
  // can still be read.
  Error err = db_->RO().QueryRowContext(ctx_, "SELECT 'brand_new_status'", {}).Scan(status);
  EXPECT_FALSE(err);
  EXPECT_EQ(status.str(), "brand_new_status");
  // The alias supplies the column name that the expected error text quotes.
  err = db_->RO().QueryRowContext(ctx_, "SELECT NULL AS status", {}).Scan(status);
  EXPECT_EQ(err.Text(),
            "sql: Scan error on column index 0, name \"status\": unsupported scan type for "
            "DeploymentsStatus: <nil>");
}

// ---- Every row record through insert and select -------------------------------------------

// Copies record fields into the parameter record of the insert, by tag, through the same
// bind and scan conversions the catalogue uses.
template <class Record, class Params>
Params ToParams(Record& record) {
  // Works in two passes: the first turns each record field into a bound value stored under its
  // column tag, the second looks up each parameter's tag and scans the value into it. Record
  // fields without a parameter stay unused in the map, while a parameter whose tag no record field
  // has fails the test.
  std::map<std::string, mysql::Value> values;
  Record::VisitFields(record, [&](std::string_view tag, auto& field) {
    std::vector<mysql::Value> one;
    EXPECT_FALSE(internal::Append(one, field));
    values[std::string(tag)] = one.at(0);
  });
  Params params;
  Params::VisitFields(params, [&](std::string_view tag, auto& field) {
    auto it = values.find(std::string(tag));
    ASSERT_NE(it, values.end()) << tag;
    mysql::Value v = it->second;
    // A value bound as Blob is unwrapped to its data first, so ScanValue works on the content and
    // not on the wrapper.
    if (auto* blob = std::get_if<mysql::Blob>(&v.get())) v = mysql::Value(blob->data);
    EXPECT_FALSE(mysql::ScanValue(v, field)) << tag;
  });
  return params;
}

// Every record goes in and comes back the same in each pass of the filler: distinct values,
// NULLs, empty texts and byte sequences apart from NULL, zero and limit integers, non-ASCII
// text and binary bytes.
template <class Record, class Params, class Insert, class Select>
void RoundTrip(const std::string& name, Database& db, Insert insert, Select select) {
  using dbtest::Fill;
  for (Fill fill : {Fill::kValues, Fill::kNulls, Fill::kEmpty, Fill::kLimits, Fill::kText}) {
    SCOPED_TRACE(name + " with " + dbtest::FillName(fill));
    Record want{};
    // The tag is generated anew in each pass, since all passes insert into the same table and
    // their texts should not collide.
    dbtest::Filler filler{.fill = fill, .tag = mysqltest::UniqueName(name)};
    Record::VisitFields(want, filler);
    Params params = ToParams<Record, Params>(want);
    Result<mysql::ExecResult> inserted = insert(params);
    // A fatal failure leaves RoundTrip, so the remaining fills of this record are skipped, but the
    // test goes on to the next record.
    ASSERT_TRUE(inserted.ok()) << inserted.error().Text();
    // The server assigns the key, so it is copied into the expected record before the comparison;
    // it is also what the select looks up.
    want.Pk = static_cast<uint64_t>(inserted->LastInsertId);
    Result<Record> got = select(want.Pk);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_TRUE(*got == want);
    // Column by column, for a readable failure (compared without the catalogue's binding).
    EXPECT_EQ(dbtest::ChangedColumns(want, *got), std::vector<std::string>{});
  }
}

// Token pasting ties each record to three generated names: App needs TestInsertAppParams,
// TestInsertApp and TestSelectApp. The lambdas use ctx_ and db_, so the macro works only inside a
// fixture that has both. A new record needs its insert and select statements before it can be
// listed in the test below.
#define VELTO_ROUND_TRIP(Record)                                     \
  RoundTrip<Record, dbtest::TestInsert##Record##Params>(             \
      #Record, *db_,                                                 \
      [&](const dbtest::TestInsert##Record##Params& p) {             \
        return dbtest::Query.TestInsert##Record(ctx_, db_->RW(), p); \
      },                                                             \
      [&](uint64_t pk) { return dbtest::Query.TestSelect##Record(ctx_, db_->RO(), pk); })

TEST_F(QueriesTest, EveryRowRecordRoundTrips) {
  // Each line makes five passes, one for each fill, so the twenty records give a hundred inserted
  // rows when nothing fails.
  VELTO_ROUND_TRIP(AcmeChallenge);
  VELTO_ROUND_TRIP(AcmeUser);
  VELTO_ROUND_TRIP(AppBuildSetting);
  VELTO_ROUND_TRIP(AppRuntimeSetting);
  VELTO_ROUND_TRIP(App);
  VELTO_ROUND_TRIP(Certificate);
  VELTO_ROUND_TRIP(CiliumNetworkPolicy);
  VELTO_ROUND_TRIP(CustomDomain);
  VELTO_ROUND_TRIP(DeploymentChange);
  VELTO_ROUND_TRIP(DeploymentTopology);
  VELTO_ROUND_TRIP(Deployment);
  VELTO_ROUND_TRIP(Environment);
  VELTO_ROUND_TRIP(FrontlineRoute);
  VELTO_ROUND_TRIP(GithubRepoConnection);
  VELTO_ROUND_TRIP(Instance);
  VELTO_ROUND_TRIP(Project);
  VELTO_ROUND_TRIP(Quotas);
  VELTO_ROUND_TRIP(Region);
  VELTO_ROUND_TRIP(Sentinel);
  VELTO_ROUND_TRIP(Workspace);
}

TEST_F(QueriesTest, DeploymentThroughTheRouteStatement) {
  Deployment want{};
  dbtest::Filler filler{.tag = Id("dep")};
  Deployment::VisitFields(want, filler);
  // Set after the filler, which would overwrite it, and before ToParams, so that the inserted row
  // and the expected record carry the same status.
  want.Status = DeploymentsStatusAwaitingApproval;
  auto params = ToParams<Deployment, dbtest::TestInsertDeploymentParams>(want);
  auto inserted = dbtest::Query.TestInsertDeployment(ctx_, db_->RW(), params);
  ASSERT_TRUE(inserted.ok()) << inserted.error().Text();
  want.Pk = static_cast<uint64_t>(inserted->LastInsertId);
  // RoundTrip reads rows back by Pk with a test statement; this reads by id with the catalogue's
  // own statement, whose column list has to match the record as well.
  auto got = Query.FindDeploymentById(ctx_, db_->RO(), want.ID);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_TRUE(*got == want);
  EXPECT_FALSE(got->Status.IsTerminal());
  // An element with a space and one with quotation marks show that the list is neither split at
  // blanks nor altered in its quoting.
  EXPECT_EQ(got->Command, (dbtype::StringSlice{"a", "b c", "\"q\""}));
  ASSERT_TRUE(got->Healthcheck.Valid);
  EXPECT_EQ(got->Healthcheck.Healthcheck->Path, "/health");
}

}  // namespace
}  // namespace velto::db

namespace velto::db {
namespace {

// The key lookup runs against the schema: keys, their permissions and both workspaces.
TEST_F(QueriesTest, KeyLookupJoinsWhatTheSchemaHolds) {
  std::string ws = Id("ws"), forWs = Id("ws_for"), key = Id("key"), hash = Id("hash");
  // The assertion leaves only the lambda, so a failed insert is reported with its SQL text and the
  // test continues.
  auto exec = [&](std::string_view q, mysql::Args args) {
    auto r = db_->RW().ExecContext(ctx_, q, args);
    ASSERT_TRUE(r.ok()) << q << ": " << r.error().Text();
  };
  exec(
      "INSERT INTO workspaces (id, org_id, name, slug, enabled, created_at_m) VALUES (?, 'org', "
      "'n', ?, true, 1)",
      {mysql::Value(ws), mysql::Value(ws)});
  // This workspace is disabled while the first is enabled, so the two joined flags have different
  // values and a lookup that swapped them would fail below.
  exec(
      "INSERT INTO workspaces (id, org_id, name, slug, enabled, created_at_m) VALUES (?, 'org', "
      "'n', ?, false, 1)",
      {mysql::Value(forWs), mysql::Value(forWs)});
  // The moment is 2030-01-02 03:00:00.250 UTC. The quarter second makes the later equality check
  // fail if fractions are cut off anywhere on the way.
  mysql::TimePoint expires =
      mysql::TimePoint(std::chrono::sys_days(std::chrono::year{2030} / 1 / 2)) +
      std::chrono::hours(3) + std::chrono::milliseconds(250);
  // The table name is quoted because KEYS is a reserved word in MySQL.
  exec(
      "INSERT INTO `keys` (id, hash, workspace_id, for_workspace_id, name, expires, enabled) "
      "VALUES (?, ?, ?, ?, 'root', ?, true)",
      {mysql::Value(key), mysql::Value(hash), mysql::Value(ws), mysql::Value(forWs),
       mysql::Value(expires)});
  // A permission reaches the key through two rows, the permission itself and its link in
  // keys_permissions; the lookup has to join both to return the slug.
  for (const char* slug : {"api.*.create_deployment", "api.*.read_deployment"}) {
    std::string perm = Id(slug);
    exec("INSERT INTO permissions (id, workspace_id, slug) VALUES (?, ?, ?)",
         {mysql::Value(perm), mysql::Value(ws), mysql::Value(slug)});
    exec("INSERT INTO keys_permissions (key_id, permission_id, workspace_id) VALUES (?, ?, ?)",
         {mysql::Value(key), mysql::Value(perm), mysql::Value(ws)});
  }

  auto row = keys::db::Query.FindKeyForVerification(ctx_, db_->RO(), hash);
  ASSERT_TRUE(row.ok()) << row.error().Text();
  EXPECT_EQ(row->ID, key);
  EXPECT_EQ(row->ForWorkspaceID.V, forWs);
  ASSERT_TRUE(row->Expires.Valid);
  EXPECT_EQ(row->Expires.V, expires);  // DATETIME read as UTC
  EXPECT_FALSE(row->DeletedAtM.Valid);
  EXPECT_TRUE(row->WorkspaceEnabled.Valid && row->WorkspaceEnabled.V);
  EXPECT_TRUE(row->ForWorkspaceEnabled.Valid && !row->ForWorkspaceEnabled.V);
  auto perms = UnmarshalNullableJSONTo<std::vector<std::string>>(row->Permissions);
  ASSERT_TRUE(perms.ok()) << perms.error().Text();
  // Sorted before comparing, since the test does not rely on the order in which the permissions
  // are gathered into the array.
  std::sort(perms->begin(), perms->end());
  EXPECT_EQ(*perms, (std::vector<std::string>{"api.*.create_deployment", "api.*.read_deployment"}));

  // A key without permissions reads an empty array; a deleted key is not found; hashes
  // compare byte for byte.
  exec("INSERT INTO `keys` (id, hash, workspace_id, enabled) VALUES (?, ?, ?, true)",
       {mysql::Value(key + "_bare"), mysql::Value(hash + "_bare"), mysql::Value(ws)});
  auto bare = keys::db::Query.FindKeyForVerification(ctx_, db_->RO(), hash + "_bare");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(*bare->Permissions.bytes, "[]");
  // The bare key names no second workspace, so the flag is NULL. That differs from the first key,
  // where it was valid and false.
  EXPECT_FALSE(bare->ForWorkspaceEnabled.Valid);
  // The row stays in the table and only its deletion time is set, so the lookup itself has to
  // leave deleted keys out.
  exec("UPDATE `keys` SET deleted_at_m = 5 WHERE id = ?", {mysql::Value(key)});
  EXPECT_TRUE(IsNotFound(keys::db::Query.FindKeyForVerification(ctx_, db_->RO(), hash).error()));
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(IsNotFound(keys::db::Query.FindKeyForVerification(ctx_, db_->RO(), upper).error()));
}

}  // namespace
}  // namespace velto::db
