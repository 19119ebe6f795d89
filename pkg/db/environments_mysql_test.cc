// The environment, project, quota and workspace statements against the real server.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "pkg/db/db.h"
#include "pkg/db/dbtest/assert_ok.h"
#include "pkg/db/dbtest/database_test.h"
#include "pkg/db/dbtest/test_querier_generated.h"
#include "pkg/mysql/errors.h"
#include "pkg/mysql/mysqltest/mysqltest.h"

namespace velto::db {
namespace {

// Runs the environment, project, quota and workspace statements on a real server and checks them
// by reading back what they wrote. Writes go through the RW handle and lookups through RO, except
// in the paging test, which keeps all its statements inside one transaction that it rolls back.
// The upsert tests build the expected row by hand, change just the fields an upsert may touch, and
// compare it whole with the stored row, so a column that changes by mistake shows up. Steps within
// a test build on the rows left by earlier ones, so their order matters.
class EnvironmentsTest : public dbtest::DatabaseTest {
 protected:
  EnvironmentsTest() : DatabaseTest("env") {}

  // Workspace and project are the same for each environment; a test that needs others overwrites
  // the field. UpdatedAt is left at its default, and the description uses the plain id, so "prev"
  // gives "about prev".
  InsertEnvironmentParams Environment(std::string_view id, std::string_view app, std::string slug) {
    return {.ID = Id(id),
            .WorkspaceID = Id("ws"),
            .ProjectID = Id("proj"),
            .AppID = Id(app),
            .Slug = std::move(slug),
            .Description = "about " + std::string(id),
            .CreatedAt = 10};
  }

  Context ctx_;
};

TEST_F(EnvironmentsTest, InsertFindListAndDeleteEnvironments) {
  VELTO_ASSERT_OK(
      Query.InsertEnvironment(ctx_, db_->RW(), Environment("prod", "app", "production")));
  InsertEnvironmentParams preview = Environment("prev", "app", "preview");
  // Set on this environment only, so that the lookup below has a non-null update time to find.
  preview.UpdatedAt = 11;
  VELTO_ASSERT_OK(Query.InsertEnvironment(ctx_, db_->RW(), preview));
  // The same parameters a second time. The check asks for the duplicate-key error in particular,
  // so a failure for some other reason does not pass.
  Error duplicate = Query.InsertEnvironment(ctx_, db_->RW(), preview);
  EXPECT_TRUE(mysql::IsDuplicateKeyError(duplicate)) << duplicate.Text();

  auto byId = Query.FindEnvironmentById(ctx_, db_->RO(), Id("prev"));
  VELTO_ASSERT_OK(byId);
  EXPECT_EQ(byId->ID, Id("prev"));
  EXPECT_EQ(byId->WorkspaceID, Id("ws"));
  EXPECT_EQ(byId->ProjectID, Id("proj"));
  EXPECT_EQ(byId->AppID, Id("app"));
  EXPECT_EQ(byId->Slug, "preview");
  EXPECT_EQ(byId->Description, "about prev");
  EXPECT_EQ(byId->DeleteProtection, mysql::NullBool(false));  // the column default
  EXPECT_EQ(byId->CreatedAt, 10);
  EXPECT_EQ(byId->UpdatedAt, mysql::NullInt64(11));
  // A missing row comes back as the ErrNoRows error, not as an empty environment.
  EXPECT_TRUE(Query.FindEnvironmentById(ctx_, db_->RO(), Id("none")).error() == mysql::ErrNoRows());

  // Each case looks up one app and slug pair. The last one uses a slug that does exist, but under
  // another app, so it fails if the statement ignores the app.
  struct Case {
    std::string app, slug;
    bool found;
  };
  const Case cases[] = {
      {"app", "preview", true},  {"app", "production", true},
      {"app", "Preview", false},  // slugs compare byte for byte
      {"app", "staging", false}, {"other_app", "preview", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app + "/" + c.slug);
    auto row =
        Query.FindEnvironmentByAppIdAndSlug(ctx_, db_->RO(), {.AppID = Id(c.app), .Slug = c.slug});
    // A miss has no row to dereference, so the case ends here.
    if (!c.found) {
      EXPECT_TRUE(row.error() == mysql::ErrNoRows()) << row.error().Text();
      continue;
    }
    VELTO_ASSERT_OK(row);
    // This lookup nests the environment in a larger row. Reading the same environment by its id
    // and comparing the two whole shows that both statements fill its columns alike.
    auto same = Query.FindEnvironmentById(ctx_, db_->RO(), row->Environment.ID);
    VELTO_ASSERT_OK(same);
    EXPECT_TRUE(row->Environment == *same);
    EXPECT_EQ(row->Environment.Slug, c.slug);
  }

  auto ids = Query.ListEnvironmentIdsByApp(ctx_, db_->RO(), Id("app"));
  VELTO_ASSERT_OK(ids);
  // Sorted because the test does not rely on the order in which the statement returns the ids.
  std::sort(ids->begin(), ids->end());
  EXPECT_EQ(*ids, (std::vector<std::string>{Id("prev"), Id("prod")}));
  ids = Query.ListEnvironmentIdsByApp(ctx_, db_->RO(), Id("other_app"));
  // An app without environments is a success with an empty list, unlike the single-row lookups,
  // which return an error.
  VELTO_ASSERT_OK(ids);
  EXPECT_TRUE(ids->empty());

  VELTO_ASSERT_OK(Query.DeleteEnvironmentById(ctx_, db_->RW(), Id("prev")));
  EXPECT_TRUE(IsNotFound(Query.FindEnvironmentById(ctx_, db_->RO(), Id("prev")).error()));
  ids = Query.ListEnvironmentIdsByApp(ctx_, db_->RO(), Id("app"));
  VELTO_ASSERT_OK(ids);
  // The sibling environment of the same app must survive the delete.
  EXPECT_EQ(*ids, (std::vector<std::string>{Id("prod")}));
  VELTO_ASSERT_OK(Query.DeleteEnvironmentById(ctx_, db_->RW(), Id("prev")));  // gone: no error
}

// The preview environments of every workspace, page by page. Other tests add preview
// environments at the same time, so the walk runs in a transaction whose snapshot is taken
// before this test's rows get their keys: rows that others insert later are invisible to it,
// and rows with smaller keys lie below the first cursor.
TEST_F(EnvironmentsTest, ListPreviewEnvironmentsInPages) {
  auto tx = db_->RW().Begin(ctx_);
  VELTO_ASSERT_OK(tx);
  // Reads and writes below must all use this handle. Through RO the uncommitted rows would not be
  // seen, and through RW they would be visible to other tests.
  DBTX& db = **tx;
  // The result is empty by design, since no key is above the largest uint64. The read itself
  // matters: under InnoDB's repeatable read the snapshot is taken by the first consistent read,
  // not by Begin, so this must come before the inserts.
  auto snapshot = Query.ListPreviewEnvironments(
      ctx_, db, {.PaginationCursor = std::numeric_limits<uint64_t>::max(), .Limit = 1});
  VELTO_ASSERT_OK(snapshot);
  EXPECT_TRUE(snapshot->empty());

  // Five preview environments of apps in two workspaces, among production ones.
  std::vector<std::string> previews;
  // Apps 1 and 3 go to ws_odd, and apps 0, 2 and 4 to ws_even, so the walk has to cross
  // workspaces. Within each app production is inserted first, which gives app0_prod the smallest
  // key of the ten rows.
  for (int i = 0; i < 5; ++i) {
    std::string app = "app" + std::to_string(i);
    InsertEnvironmentParams prod = Environment(app + "_prod", app, "production");
    InsertEnvironmentParams prev = Environment(app + "_prev", app, "preview");
    prod.WorkspaceID = prev.WorkspaceID = Id(i % 2 ? "ws_odd" : "ws_even");
    VELTO_ASSERT_OK(Query.InsertEnvironment(ctx_, db, prod));
    VELTO_ASSERT_OK(Query.InsertEnvironment(ctx_, db, prev));
    // Kept in insertion order, which is also the ascending key order the pages must follow.
    previews.push_back(prev.ID);
  }
  auto first = Query.FindEnvironmentById(ctx_, db, Id("app0_prod"));
  VELTO_ASSERT_OK(first);
  // The cursor is exclusive, so starting at the key of app0_prod skips that row and older ones
  // while leaving all five preview environments ahead.
  const uint64_t start = first->Pk;

  std::vector<std::string> seen;
  std::vector<size_t> pageSizes;
  uint64_t cursor = start;
  // The bound ends the loop if the cursor ever stops advancing; a correct walk takes three rounds.
  for (int guard = 0; guard < 10; ++guard) {
    auto page = Query.ListPreviewEnvironments(ctx_, db, {.PaginationCursor = cursor, .Limit = 2});
    VELTO_ASSERT_OK(page);
    pageSizes.push_back(page->size());
    for (const auto& e : *page) {
      // The cursor moves with each row, so this checks the order inside a page as well as between
      // pages.
      EXPECT_GT(e.Pk, cursor);
      EXPECT_EQ(e.Slug, "preview");
      cursor = e.Pk;
      seen.push_back(e.ID);
    }
    // A page shorter than the limit is the last one. Five rows at two per page give 2, 2 and 1,
    // and the walk stops without asking for an empty page.
    if (page->size() < 2) break;
  }
  EXPECT_EQ(pageSizes, (std::vector<size_t>{2, 2, 1}));
  EXPECT_EQ(seen, previews);

  struct Case {
    const char* name;
    uint64_t cursor;
    int32_t limit;
    size_t want;
  };
  // Built after the walk because the first case needs the cursor where the walk left it, at the
  // last preview environment. A limit of 0 must give no rows rather than all of them, and the
  // limit of 100 gives exactly the five rows above the start.
  const Case cases[] = {
      {"cursor at the last preview environment", cursor, 2, 0},
      {"cursor past every key", std::numeric_limits<uint64_t>::max(), 2, 0},
      {"limit 0", start, 0, 0},
      {"limit above the rows left", start, 100, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page =
        Query.ListPreviewEnvironments(ctx_, db, {.PaginationCursor = c.cursor, .Limit = c.limit});
    VELTO_ASSERT_OK(page);
    EXPECT_EQ(page->size(), c.want);
  }
  // Drops the ten environments, so none of them reaches tests that list previews at the same time.
  VELTO_ASSERT_OK((*tx)->Rollback());
}

TEST_F(EnvironmentsTest, ProjectsAndTheirDepotId) {
  InsertProjectParams project{.ID = Id("p"),
                              .WorkspaceID = Id("ws"),
                              .Name = "Project",
                              .Slug = Id("slug"),
                              .DeleteProtection = true,
                              .CreatedAt = 20};
  VELTO_ASSERT_OK(Query.InsertProject(ctx_, db_->RW(), project));
  // Id and slug both repeat here, so the check does not tell which key caused the error.
  Error duplicate = Query.InsertProject(ctx_, db_->RW(), project);
  EXPECT_TRUE(mysql::IsDuplicateKeyError(duplicate)) << duplicate.Text();

  auto found = Query.FindProjectById(ctx_, db_->RO(), Id("p"));
  VELTO_ASSERT_OK(found);
  EXPECT_EQ(found->WorkspaceID, Id("ws"));
  EXPECT_EQ(found->Name, "Project");
  EXPECT_EQ(found->Slug, Id("slug"));
  EXPECT_FALSE(found->DepotProjectID.Valid);  // the column default
  EXPECT_EQ(found->DeleteProtection, mysql::NullBool(true));
  EXPECT_EQ(found->CreatedAt, 20);
  EXPECT_FALSE(found->UpdatedAt.Valid);

  struct Step {
    mysql::NullString depot;
    int64_t updatedAt;
  };
  // The depot id can be set, replaced and cleared again by NULL, unlike the workspace namespace
  // tested further down. Each step has its own update time, which shows that the time is written
  // even when the id is cleared.
  for (const Step& s : {Step{std::string("depot-1"), 21}, Step{std::string("depot-2"), 22},
                        Step{std::nullopt, 23}}) {
    SCOPED_TRACE(s.updatedAt);
    VELTO_ASSERT_OK(Query.UpdateProjectDepotID(
        ctx_, db_->RW(), {.DepotProjectID = s.depot, .UpdatedAt = s.updatedAt, .ID = Id("p")}));
    auto now = Query.FindProjectById(ctx_, db_->RO(), Id("p"));
    VELTO_ASSERT_OK(now);
    EXPECT_EQ(now->DepotProjectID, s.depot);
    EXPECT_EQ(now->UpdatedAt, mysql::NullInt64(s.updatedAt));
    EXPECT_EQ(now->Name, "Project");
  }

  VELTO_ASSERT_OK(Query.DeleteProjectById(ctx_, db_->RW(), Id("p")));
  EXPECT_TRUE(Query.FindProjectById(ctx_, db_->RO(), Id("p")).error() == mysql::ErrNoRows());
  // Deleting a project that is already gone succeeds.
  VELTO_ASSERT_OK(Query.DeleteProjectById(ctx_, db_->RW(), Id("p")));
}

TEST_F(EnvironmentsTest, UpsertQuotaChangesOnlyTheAuditLogRetention) {
  // A new quota takes the three values and the column defaults.
  VELTO_ASSERT_OK(Query.UpsertQuota(
      ctx_, db_->RW(), {.WorkspaceID = Id("ws_new"), .AuditLogsRetentionDays = 30, .Team = true}));
  auto fresh = Query.FindQuotaByWorkspaceID(ctx_, db_->RO(), Id("ws_new"));
  VELTO_ASSERT_OK(fresh);
  EXPECT_EQ(fresh->AuditLogsRetentionDays, 30);
  EXPECT_TRUE(fresh->Team);
  EXPECT_EQ(fresh->RequestsPerMonth, 0);
  EXPECT_EQ(fresh->MaxConcurrentBuilds, 0u);
  // The workspace has a quota now, so this takes the update path: retention goes from 30 to 90,
  // while the false passed for Team is ignored and the stored true remains.
  VELTO_ASSERT_OK(Query.UpsertQuota(
      ctx_, db_->RW(), {.WorkspaceID = Id("ws_new"), .AuditLogsRetentionDays = 90, .Team = false}));
  auto again = Query.FindQuotaByWorkspaceID(ctx_, db_->RO(), Id("ws_new"));
  VELTO_ASSERT_OK(again);
  // An unchanged key means the row was updated in place, not deleted and inserted anew.
  EXPECT_EQ(again->Pk, fresh->Pk);
  EXPECT_EQ(again->AuditLogsRetentionDays, 90);
  EXPECT_TRUE(again->Team);

  // A full quota keeps every other column, team included.
  Quotas want{.WorkspaceID = Id("ws_full"),
              .RequestsPerMonth = 1'000'000,
              .LogsRetentionDays = 7,
              .AuditLogsRetentionDays = 14,
              .Team = false,
              .AllocatedCpuMillicoresTotal = 4000,
              .AllocatedMemoryMibTotal = 8192,
              .AllocatedStorageMibTotal = 10240,
              .MaxCpuMillicoresPerInstance = 2000,
              .MaxMemoryMibPerInstance = 4096,
              .MaxStorageMibPerInstance = 5120,
              .MaxConcurrentBuilds = 3};
  // The upsert accepts just three values, so the full row needs the test insert. The numeric
  // columns all hold different non-zero values, which makes a swapped or reset column visible.
  auto inserted = dbtest::Query.TestInsertQuotas(
      ctx_, db_->RW(),
      {.WorkspaceID = want.WorkspaceID,
       .RequestsPerMonth = want.RequestsPerMonth,
       .LogsRetentionDays = want.LogsRetentionDays,
       .AuditLogsRetentionDays = want.AuditLogsRetentionDays,
       .Team = want.Team,
       .AllocatedCpuMillicoresTotal = want.AllocatedCpuMillicoresTotal,
       .AllocatedMemoryMibTotal = want.AllocatedMemoryMibTotal,
       .AllocatedStorageMibTotal = want.AllocatedStorageMibTotal,
       .MaxCpuMillicoresPerInstance = want.MaxCpuMillicoresPerInstance,
       .MaxMemoryMibPerInstance = want.MaxMemoryMibPerInstance,
       .MaxStorageMibPerInstance = want.MaxStorageMibPerInstance,
       .MaxConcurrentBuilds = want.MaxConcurrentBuilds});
  VELTO_ASSERT_OK(inserted);
  // The server assigns the key, and the whole-row comparison below needs it.
  want.Pk = static_cast<uint64_t>(inserted->LastInsertId);
  // Team is tried in the other direction this time, true over a stored false, so the two halves
  // together show that neither value overwrites the other.
  VELTO_ASSERT_OK(Query.UpsertQuota(
      ctx_, db_->RW(),
      {.WorkspaceID = Id("ws_full"), .AuditLogsRetentionDays = 365, .Team = true}));
  want.AuditLogsRetentionDays = 365;
  auto full = Query.FindQuotaByWorkspaceID(ctx_, db_->RO(), Id("ws_full"));
  VELTO_ASSERT_OK(full);
  EXPECT_TRUE(*full == want);
  EXPECT_FALSE(full->Team);

  EXPECT_TRUE(IsNotFound(Query.FindQuotaByWorkspaceID(ctx_, db_->RO(), Id("ws_none")).error()));
}

TEST_F(EnvironmentsTest, UpsertWorkspaceChangesOnlyNameAndBetaFeatures) {
  // A new workspace is enabled and not protected.
  VELTO_ASSERT_OK(Query.UpsertWorkspace(ctx_, db_->RW(),
                                        {.ID = Id("ws"),
                                         .OrgID = Id("org"),
                                         .Name = "Acme",
                                         .Slug = Id("acme"),
                                         .CreatedAtM = 1000,
                                         .Tier = std::nullopt,
                                         .BetaFeatures = std::string("{\"b\": true,  \"a\":[]}")}));
  auto fresh = Query.FindWorkspaceByID(ctx_, db_->RO(), Id("ws"));
  VELTO_ASSERT_OK(fresh);
  EXPECT_EQ(fresh->OrgID, Id("org"));
  EXPECT_EQ(fresh->Name, "Acme");
  EXPECT_EQ(fresh->Slug, Id("acme"));
  EXPECT_FALSE(fresh->K8sNamespace.Valid);
  EXPECT_FALSE(fresh->Tier.Valid);
  // The expected text keeps the double space and has b before a, just as it was written; MySQL's
  // native JSON type would preserve neither.
  EXPECT_EQ(fresh->BetaFeatures, mysql::RawJSON("{\"b\": true,  \"a\":[]}"));
  EXPECT_TRUE(fresh->Enabled);
  EXPECT_EQ(fresh->DeleteProtection, mysql::NullBool(false));
  EXPECT_EQ(fresh->CreatedAtM, 1000);
  EXPECT_FALSE(fresh->DeletedAtM.Valid);

  // A disabled, deleted and protected workspace stays so; only its name and beta features
  // take the new values.
  Workspace want{.ID = Id("ws_off"),
                 .OrgID = Id("org"),
                 .Name = "Old name",
                 .Slug = Id("old"),
                 .K8sNamespace = std::string("ns-old"),
                 .Tier = std::string("pro"),
                 .StripeCustomerID = std::string("cus_1"),
                 .StripeSubscriptionID = std::string("sub_1"),
                 .BetaFeatures = std::string("{}"),
                 .Subscriptions = std::string("{\"plan\":\"pro\"}"),
                 .Enabled = false,
                 .DeleteProtection = true,
                 .CreatedAtM = 5,
                 .UpdatedAtM = 6,
                 .DeletedAtM = 7};
  // The test insert can set columns that the upsert has no parameter for, such as Enabled and
  // DeletedAtM.
  auto inserted =
      dbtest::Query.TestInsertWorkspace(ctx_, db_->RW(),
                                        {.ID = want.ID,
                                         .OrgID = want.OrgID,
                                         .Name = want.Name,
                                         .Slug = want.Slug,
                                         .K8sNamespace = want.K8sNamespace,
                                         .Tier = want.Tier,
                                         .StripeCustomerID = want.StripeCustomerID,
                                         .StripeSubscriptionID = want.StripeSubscriptionID,
                                         .BetaFeatures = want.BetaFeatures,
                                         .Subscriptions = want.Subscriptions,
                                         .Enabled = want.Enabled,
                                         .DeleteProtection = want.DeleteProtection,
                                         .CreatedAtM = want.CreatedAtM,
                                         .UpdatedAtM = want.UpdatedAtM,
                                         .DeletedAtM = want.DeletedAtM});
  VELTO_ASSERT_OK(inserted);
  want.Pk = static_cast<uint64_t>(inserted->LastInsertId);
  auto stored = Query.FindWorkspaceByID(ctx_, db_->RO(), want.ID);  // found though deleted
  VELTO_ASSERT_OK(stored);
  // Confirms the starting row first, so that a mismatch after the upsert can be blamed on the
  // upsert.
  EXPECT_TRUE(*stored == want);

  // The id matches the stored row, while organisation, slug, creation time and tier all differ
  // from it. On an existing workspace these four must be ignored.
  VELTO_ASSERT_OK(Query.UpsertWorkspace(ctx_, db_->RW(),
                                        {.ID = want.ID,
                                         .OrgID = Id("org_new"),
                                         .Name = "New name",
                                         .Slug = Id("new"),
                                         .CreatedAtM = 99,
                                         .Tier = std::string("free"),
                                         .BetaFeatures = std::string("{\"x\": 1}")}));
  // Nothing else in the expected row moves, not even UpdatedAtM, which stays 6: the upsert does
  // not stamp the update time.
  want.Name = "New name";
  want.BetaFeatures = std::string("{\"x\": 1}");
  auto after = Query.FindWorkspaceByID(ctx_, db_->RO(), want.ID);
  VELTO_ASSERT_OK(after);
  EXPECT_TRUE(*after == want);
  EXPECT_FALSE(after->Enabled);
  // The whole-row comparison already covers these fields; checking them singly names the column
  // when one of them was overwritten.
  EXPECT_EQ(after->Tier, mysql::NullString("pro"));
  EXPECT_EQ(after->OrgID, Id("org"));
  EXPECT_EQ(after->Slug, Id("old"));

  EXPECT_TRUE(Query.FindWorkspaceByID(ctx_, db_->RO(), Id("none")).error() == mysql::ErrNoRows());
}

TEST_F(EnvironmentsTest, WorkspaceNamespaceIsSetOnce) {
  VELTO_ASSERT_OK(Query.UpsertWorkspace(ctx_, db_->RW(),
                                        {.ID = Id("ws"),
                                         .OrgID = Id("org"),
                                         .Name = "Acme",
                                         .Slug = Id("acme"),
                                         .CreatedAtM = 1,
                                         .BetaFeatures = std::string("{}")}));
  struct Step {
    const char* name;
    mysql::NullString value;
    mysql::NullString want;
  };
  // The steps share one workspace and depend on their order: the stored value goes from NULL to
  // NULL, then to ns-1, and stays ns-1 for the last two.
  const Step steps[] = {
      {"NULL into an unset namespace leaves it unset", std::nullopt, std::nullopt},
      {"the first value is written", std::string("ns-1"), std::string("ns-1")},
      {"a second value is ignored", std::string("ns-2"), std::string("ns-1")},
      {"NULL does not clear it", std::nullopt, std::string("ns-1")},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // The statement succeeds even when it keeps the old value, so a caller has to read the
    // workspace back to learn which namespace holds.
    VELTO_ASSERT_OK(
        Query.SetWorkspaceK8sNamespace(ctx_, db_->RW(), {.K8sNamespace = s.value, .ID = Id("ws")}));
    auto ws = Query.FindWorkspaceByID(ctx_, db_->RO(), Id("ws"));
    VELTO_ASSERT_OK(ws);
    EXPECT_EQ(ws->K8sNamespace, s.want);
  }
  // An unknown workspace is no error.
  VELTO_ASSERT_OK(Query.SetWorkspaceK8sNamespace(
      ctx_, db_->RW(), {.K8sNamespace = std::string("ns"), .ID = Id("none")}));
}

}  // namespace
}  // namespace velto::db
