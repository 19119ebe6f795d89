// The app, app-settings and repository-connection statements against the real server. Most
// tests share one seed, since the environment variables of a push and its deploy contexts
// pick an app's environment by the same rule and must agree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <map>

#include "pkg/db/db.h"
#include "pkg/db/dbtest/assert_ok.h"
#include "pkg/db/dbtest/columns.h"
#include "pkg/db/dbtest/database_test.h"
#include "pkg/db/dbtest/test_querier_generated.h"
#include "pkg/mysql/errors.h"
#include "pkg/mysql/mysqltest/mysqltest.h"

namespace velto::db {
namespace {

// A number no other test process uses at the same time (installation and repository ids are
// integers, so the text prefix of the other ids cannot keep tests apart).
int64_t UniqueNumber() {
  // Packs three parts into decimal digits: the clock's seconds, then seven digits of process id,
  // then two digits of counter. With second 1,700,000,000, pid 4321 and counter 0 the result is
  // 1,700,000,000,000,432,100. The counter wraps after 100 draws, so one process may draw at most
  // 100 numbers per second.
  static std::atomic<int> counter{0};
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return ((seconds % 100'000'000'000) * 10'000'000 + getpid() % 10'000'000) * 100 +
         counter.fetch_add(1) % 100;
}

dbtype::NullHealthcheck Health(std::string path) {
  return {dbtype::Healthcheck{"GET", std::move(path), 10, 2, 3, 1}, true};
}

// Fixture for statements on apps, their settings and their repository connections. Text ids go
// through Id, while the two integer ids are drawn afresh for each test, since gtest builds a new
// fixture object per test. Tests call Seed themselves when they need the shared rows; VarsFor and
// ContextsFor then turn the two push statements into maps that can be compared directly.
class AppsTest : public dbtest::DatabaseTest {
 protected:
  AppsTest() : DatabaseTest("apps") {}
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it must be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    installation_ = UniqueNumber();
    repository_ = UniqueNumber();
  }
  // The id of an app's environment: Env("main", "preview").
  std::string Env(std::string_view app, std::string_view slug) const {
    // The app is part of the id because both apps use the same two slugs: Env("main", "preview")
    // is Id("main_preview") and trunk's is Id("trunk_preview").
    return Id(std::string(app) + "_" + std::string(slug));
  }

  // Two apps of one project, both connected to one repository: "main" has an empty default
  // branch (so it deploys "main"), "trunk" deploys "trunk". Each has a "production" and a
  // "preview" environment, with build settings for all four and runtime settings for all
  // but trunk's preview. Each environment has one variable ENV_NAME whose value names it
  // ("main/preview"). main's production has regional settings in a region with an
  // autoscaling policy, in a region without one, and in a region that has no row.
  void Seed() {
    // Callers wrap Seed in ASSERT_NO_FATAL_FAILURE, because a fatal failure in here ends only this
    // function and the test would carry on with half the rows. CreatedAt grows from 1 for the
    // project to 6 for regional settings, with build and runtime settings sharing 4; tests of
    // later upserts compare against these numbers.
    VELTO_ASSERT_OK(Query.InsertProject(ctx_, db_->RW(),
                                        {.ID = Id("proj"),
                                         .WorkspaceID = Id("ws"),
                                         .Name = "Project",
                                         .Slug = Id("proj"),
                                         .CreatedAt = 1}));
    // An empty DefaultBranch is a case of its own: the push statements read it as "main", so the
    // app named main exercises the fallback and trunk the explicit value.
    for (auto [app, branch] : {std::pair{"main", ""}, std::pair{"trunk", "trunk"}}) {
      VELTO_ASSERT_OK(Query.InsertApp(ctx_, db_->RW(),
                                      {.ID = Id(app),
                                       .WorkspaceID = Id("ws"),
                                       .ProjectID = Id("proj"),
                                       .Name = app,
                                       .Slug = app,
                                       .DefaultBranch = branch,
                                       .CreatedAt = 2}));
      for (const char* slug : {"production", "preview"}) {
        // This name is stored as the environment's description, in the Dockerfile path and as the
        // value of ENV_NAME, so a row can be traced to its environment from each of the three.
        // ContextsFor relies on it when it checks that the Dockerfile is the description plus
        // ".Dockerfile".
        std::string env = Env(app, slug), name = std::string(app) + "/" + slug;
        VELTO_ASSERT_OK(Query.InsertEnvironment(ctx_, db_->RW(),
                                                {.ID = env,
                                                 .WorkspaceID = Id("ws"),
                                                 .ProjectID = Id("proj"),
                                                 .AppID = Id(app),
                                                 .Slug = slug,
                                                 .Description = name,
                                                 .CreatedAt = 3}));
        VELTO_ASSERT_OK(Query.UpsertAppBuildSettings(ctx_, db_->RW(),
                                                     {.WorkspaceID = Id("ws"),
                                                      .AppID = Id(app),
                                                      .EnvironmentID = env,
                                                      .Dockerfile = name + ".Dockerfile",
                                                      .DockerContext = ".",
                                                      .WatchPaths = {"src/**"},
                                                      .AutoDeploy = true,
                                                      .CreatedAt = 4}));
        // Several tests need this gap: the push test expects trunk's preview to have variables but
        // no deploy context, and the upsert test expects its first runtime upsert to insert a row.
        if (env != Env("trunk", "preview")) {
          VELTO_ASSERT_OK(
              Query.UpsertAppRuntimeSettings(ctx_, db_->RW(), Runtime(app, slug, 8080, 512)));
        }
        VELTO_ASSERT_OK(dbtest::Query.TestInsertAppEnvironmentVariable(
            ctx_, db_->RW(),
            {.AppID = Id(app), .EnvironmentID = env, .Key = "ENV_NAME", .Value = name}));
      }
      // Both apps get the same installation and repository numbers, so one push matches two
      // connections and the statements must choose an environment for each app separately.
      VELTO_ASSERT_OK(
          dbtest::Query.TestInsertGithubRepoConnection(ctx_, db_->RW(),
                                                       {.WorkspaceID = Id("ws"),
                                                        .ProjectID = Id("proj"),
                                                        .AppID = Id(app),
                                                        .InstallationID = installation_,
                                                        .RepositoryID = repository_,
                                                        .RepositoryFullName = "acme/repo",
                                                        .CreatedAt = 5}));
    }
    VELTO_ASSERT_OK(dbtest::Query.TestInsertRegion(
        ctx_, db_->RW(),
        {.ID = Id("scaled"), .Name = Id("scaled"), .Platform = "aws", .CanSchedule = true}));
    VELTO_ASSERT_OK(dbtest::Query.TestInsertRegion(
        ctx_, db_->RW(),
        {.ID = Id("fixed"), .Name = Id("fixed"), .Platform = "aws", .CanSchedule = false}));
    // Four different numbers, so that minimum, maximum and the two thresholds cannot be swapped
    // unnoticed when the regional settings are read back.
    VELTO_ASSERT_OK(dbtest::Query.TestInsertHorizontalAutoscalingPolicy(ctx_, db_->RW(),
                                                                        {.ID = Id("hpa"),
                                                                         .ReplicasMin = 2,
                                                                         .ReplicasMax = 9,
                                                                         .CpuThreshold = 70,
                                                                         .MemoryThreshold = 85}));
    // This row is written by a test query that takes the policy id; the rows after it go through
    // UpsertAppRegionalSettings without one, so the fixed region has no autoscaling.
    VELTO_ASSERT_OK(
        dbtest::Query.TestInsertAppRegionalSetting(ctx_, db_->RW(),
                                                   {.WorkspaceID = Id("ws"),
                                                    .AppID = Id("main"),
                                                    .EnvironmentID = Env("main", "production"),
                                                    .RegionID = Id("scaled"),
                                                    .Replicas = 3,
                                                    .HorizontalAutoscalingPolicyID = Id("hpa"),
                                                    .CreatedAt = 6}));
    // No region is inserted under Id("no_such_region"), and the upsert is still expected to
    // succeed; the row exists so that the joined read can be seen to leave it out.
    for (const char* region : {"fixed", "no_such_region"}) {
      VELTO_ASSERT_OK(Query.UpsertAppRegionalSettings(ctx_, db_->RW(),
                                                      {.WorkspaceID = Id("ws"),
                                                       .AppID = Id("main"),
                                                       .EnvironmentID = Env("main", "production"),
                                                       .RegionID = Id(region),
                                                       .Replicas = 1,
                                                       .CreatedAt = 6}));
    }
  }

  // Builds a full set of runtime settings in which the port, the storage size and the ids vary.
  // The command repeats the port, so 8080 gives {"serve", "--port", "8080"} and a changed port
  // shows in two columns. The length 4 given for the sentinel config keeps its leading NUL byte;
  // without it the text would be empty.
  UpsertAppRuntimeSettingsParams Runtime(std::string_view app, std::string_view slug, int32_t port,
                                         uint32_t storage) {
    return {.WorkspaceID = Id("ws"),
            .AppID = Id(app),
            .EnvironmentID = Env(app, slug),
            .Port = port,
            .CpuMillicores = 250,
            .MemoryMib = 256,
            .StorageMib = storage,
            .Command = {"serve", "--port", std::to_string(port)},
            .Healthcheck = Health("/health"),
            .ShutdownSignal = AppRuntimeSettingsShutdownSignalSigterm,
            .UpstreamProtocol = AppRuntimeSettingsUpstreamProtocolHttp1,
            .SentinelConfig = std::string("\0cfg", 4),
            .OpenapiSpecPath = std::string("/openapi.yaml"),
            .CreatedAt = 4};
  }

  // The environment variables of a push, as app id -> value.
  std::map<std::string, std::string> VarsFor(int64_t isForkPr, const std::string& branch,
                                             int64_t repository) {
    // EXPECT is used in this helper because gtest's ASSERT macros work only in void functions.
    // After a failed query the empty map is returned, but the failure is already recorded, so a
    // test that expects an empty map cannot pass by it.
    auto rows = Query.ListEnvVarsForRepoConnections(ctx_, db_->RO(),
                                                    {.InstallationID = installation_,
                                                     .RepositoryID = repository,
                                                     .IsForkPr = isForkPr,
                                                     .Branch = branch});
    EXPECT_TRUE(rows.ok()) << rows.error().Text();
    std::map<std::string, std::string> out;
    if (!rows.ok()) return out;
    for (const auto& r : *rows) {
      EXPECT_EQ(r.Key, "ENV_NAME");
      // emplace refuses a second row for the same app, so this also checks that an app is given
      // one environment and not both.
      EXPECT_TRUE(out.emplace(r.AppID, r.Value).second) << "two rows for " << r.AppID;
    }
    return out;
  }

  // The deploy contexts of a push, as app id -> "app/environment slug", each row checked to
  // be about one app and one environment throughout.
  std::map<std::string, std::string> ContextsFor(int64_t isForkPr, const std::string& branch,
                                                 int64_t repository) {
    // The statement joins six records into each row. The checks below follow the ids from one to
    // another, so a join that mixes main's settings with trunk's app fails even though both belong
    // to the same project.
    auto rows = Query.ListRepoConnectionDeployContexts(ctx_, db_->RO(),
                                                       {.IsForkPr = isForkPr,
                                                        .Branch = branch,
                                                        .InstallationID = installation_,
                                                        .RepositoryID = repository});
    EXPECT_TRUE(rows.ok()) << rows.error().Text();
    std::map<std::string, std::string> out;
    if (!rows.ok()) return out;
    for (const auto& r : *rows) {
      const std::string& app = r.App.ID;
      EXPECT_EQ(r.GithubRepoConnection.AppID, app);
      EXPECT_EQ(r.GithubRepoConnection.InstallationID, installation_);
      EXPECT_EQ(r.Project.ID, Id("proj"));
      EXPECT_EQ(r.Environment.AppID, app);
      EXPECT_EQ(r.AppBuildSetting.AppID, app);
      EXPECT_EQ(r.AppBuildSetting.EnvironmentID, r.Environment.ID);
      EXPECT_EQ(r.AppRuntimeSetting.AppID, app);
      EXPECT_EQ(r.AppRuntimeSetting.EnvironmentID, r.Environment.ID);
      EXPECT_EQ(r.AppBuildSetting.Dockerfile, r.Environment.Description + ".Dockerfile");
      // The description is the "app/slug" name from Seed, which makes this map comparable with the
      // one from VarsFor.
      EXPECT_TRUE(out.emplace(app, r.Environment.Description).second) << "two rows for " << app;
    }
    return out;
  }

  Context ctx_;
  int64_t installation_ = 0;
  int64_t repository_ = 0;
};

TEST_F(AppsTest, InsertFindUpdateListAndDeleteApps) {
  InsertAppParams app{.ID = Id("a1"),
                      .WorkspaceID = Id("ws"),
                      .ProjectID = Id("proj"),
                      .Name = "App One",
                      .Slug = "one",
                      .DefaultBranch = "develop",
                      .DeleteProtection = true,
                      .CreatedAt = 10};
  VELTO_ASSERT_OK(Query.InsertApp(ctx_, db_->RW(), app));
  // The same id and slug again must be refused, and the error must be recognisable as a duplicate
  // key and not just as some failure.
  Error duplicate = Query.InsertApp(ctx_, db_->RW(), app);
  EXPECT_TRUE(mysql::IsDuplicateKeyError(duplicate)) << duplicate.Text();
  // Both the id and the slug change before the second insert. Clearing the optional sends NULL,
  // and setting UpdatedAt covers the column that the first app left unset.
  app.ID = Id("a2");
  app.Slug = "two";
  app.DeleteProtection = std::nullopt;
  app.UpdatedAt = 11;
  VELTO_ASSERT_OK(Query.InsertApp(ctx_, db_->RW(), app));

  auto found = Query.FindAppById(ctx_, db_->RO(), Id("a1"));
  VELTO_ASSERT_OK(found);
  EXPECT_EQ(found->ID, Id("a1"));
  EXPECT_EQ(found->WorkspaceID, Id("ws"));
  EXPECT_EQ(found->ProjectID, Id("proj"));
  EXPECT_EQ(found->Name, "App One");
  EXPECT_EQ(found->Slug, "one");
  EXPECT_EQ(found->DefaultBranch, "develop");
  EXPECT_FALSE(found->CurrentDeploymentID.Valid);
  EXPECT_FALSE(found->IsRolledBack);
  EXPECT_EQ(found->DeleteProtection, mysql::NullBool(true));
  EXPECT_EQ(found->CreatedAt, 10);
  EXPECT_FALSE(found->UpdatedAt.Valid);
  auto second = Query.FindAppById(ctx_, db_->RO(), Id("a2"));
  VELTO_ASSERT_OK(second);
  EXPECT_FALSE(second->DeleteProtection.Valid);  // bound as NULL, not the column default
  EXPECT_EQ(second->UpdatedAt, mysql::NullInt64(11));

  auto ids = Query.ListAppIdsByProject(ctx_, db_->RO(), Id("proj"));
  VELTO_ASSERT_OK(ids);
  // Sorted here so the test does not depend on the order of the rows. An unknown project gives an
  // empty list and no error, unlike the lookup by id, which reports not found.
  std::sort(ids->begin(), ids->end());
  EXPECT_EQ(*ids, (std::vector<std::string>{Id("a1"), Id("a2")}));
  ids = Query.ListAppIdsByProject(ctx_, db_->RO(), Id("no_project"));
  VELTO_ASSERT_OK(ids);
  EXPECT_TRUE(ids->empty());

  // A deployment becomes current and is marked rolled back; a NULL clears it again.
  VELTO_ASSERT_OK(Query.UpdateAppDeployments(ctx_, db_->RW(),
                                             {.CurrentDeploymentID = Id("dep"),
                                              .IsRolledBack = true,
                                              .UpdatedAt = 20,
                                              .AppID = Id("a1")}));
  found = Query.FindAppById(ctx_, db_->RO(), Id("a1"));
  VELTO_ASSERT_OK(found);
  EXPECT_EQ(found->CurrentDeploymentID, mysql::NullString(Id("dep")));
  EXPECT_TRUE(found->IsRolledBack);
  EXPECT_EQ(found->UpdatedAt, mysql::NullInt64(20));
  EXPECT_EQ(found->Name, "App One");
  // Leaving CurrentDeploymentID out of the parameters binds NULL; it does not mean "keep the old
  // value", so a caller who only wants to change IsRolledBack must pass the deployment id again.
  VELTO_ASSERT_OK(Query.UpdateAppDeployments(
      ctx_, db_->RW(), {.IsRolledBack = false, .UpdatedAt = 21, .AppID = Id("a1")}));
  found = Query.FindAppById(ctx_, db_->RO(), Id("a1"));
  VELTO_ASSERT_OK(found);
  EXPECT_FALSE(found->CurrentDeploymentID.Valid);
  EXPECT_FALSE(found->IsRolledBack);
  second = Query.FindAppById(ctx_, db_->RO(), Id("a2"));
  VELTO_ASSERT_OK(second);
  EXPECT_FALSE(second->CurrentDeploymentID.Valid);  // the update named one app only
  VELTO_ASSERT_OK(
      Query.UpdateAppDeployments(ctx_, db_->RW(), {.AppID = Id("no_app")}));  // no row, no error

  VELTO_ASSERT_OK(Query.DeleteAppById(ctx_, db_->RW(), Id("a1")));
  EXPECT_TRUE(IsNotFound(Query.FindAppById(ctx_, db_->RO(), Id("a1")).error()));
  VELTO_ASSERT_OK(Query.FindAppById(ctx_, db_->RO(), Id("a2")));
  VELTO_ASSERT_OK(Query.DeleteAppById(ctx_, db_->RW(), Id("a1")));  // already gone: no error
}

TEST_F(AppsTest, FindAppWithSettingsNeedsBothSettingsOfTheEnvironment) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  struct Case {
    const char* name;
    std::string app, env;
    bool found;
  };
  // The read needs an app row and both settings rows for the same app and environment. Trunk's
  // preview has build settings only, and trunk's production has both but under another app, so
  // each is a miss for a different reason.
  const Case cases[] = {
      {"both settings", "main", Env("main", "production"), true},
      {"other environment of the same app", "main", Env("main", "preview"), true},
      {"build settings without runtime settings", "trunk", Env("trunk", "preview"), false},
      {"environment of another app", "main", Env("trunk", "production"), false},
      {"unknown environment", "main", Id("nowhere"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto row =
        Query.FindAppWithSettings(ctx_, db_->RO(), {.EnvironmentID = c.env, .ID = Id(c.app)});
    if (!c.found) {
      EXPECT_TRUE(row.error() == mysql::ErrNoRows()) << row.error().Text();
      continue;
    }
    VELTO_ASSERT_OK(row);
    EXPECT_EQ(row->App.ID, Id(c.app));
    // Both rows that are found belong to main, whose default branch was seeded empty; the
    // statement returns it as stored and does not replace it with "main".
    EXPECT_EQ(row->App.DefaultBranch, "");
    EXPECT_EQ(row->AppBuildSetting.AppID, Id(c.app));
    EXPECT_EQ(row->AppBuildSetting.EnvironmentID, c.env);
    EXPECT_EQ(row->AppBuildSetting.WatchPaths, (dbtype::StringSlice{"src/**"}));
    EXPECT_EQ(row->AppRuntimeSetting.EnvironmentID, c.env);
    EXPECT_EQ(row->AppRuntimeSetting.Command, (dbtype::StringSlice{"serve", "--port", "8080"}));
    // The leading NUL byte must survive the round trip, so the expected value gives its length
    // too.
    EXPECT_EQ(row->AppRuntimeSetting.SentinelConfig, mysql::Bytes(std::string("\0cfg", 4)));
    EXPECT_EQ(row->AppRuntimeSetting.OpenapiSpecPath, mysql::NullString("/openapi.yaml"));
    ASSERT_TRUE(row->AppRuntimeSetting.Healthcheck.Valid);
    EXPECT_EQ(row->AppRuntimeSetting.Healthcheck.Healthcheck->Path, "/health");
  }
}

TEST_F(AppsTest, UpsertsKeepWhatTheyDoNotUpdate) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  std::string env = Env("main", "production");

  // Build settings: the identity and creation time stay, the build fields change.
  VELTO_ASSERT_OK(Query.UpsertAppBuildSettings(ctx_, db_->RW(),
                                               {.WorkspaceID = Id("other_ws"),
                                                .AppID = Id("main"),
                                                .EnvironmentID = env,
                                                .Dockerfile = "build/Dockerfile",
                                                .DockerContext = "build",
                                                .WatchPaths = {},
                                                .AutoDeploy = false,
                                                .CreatedAt = 40,
                                                .UpdatedAt = 41}));
  auto build = Query.FindAppBuildSettingByAppEnv(ctx_, db_->RO(),
                                                 {.AppID = Id("main"), .EnvironmentID = env});
  VELTO_ASSERT_OK(build);
  // The upsert passed other_ws and creation time 40, yet the stored row must keep ws and 4 from
  // Seed; the remaining fields take the new values.
  EXPECT_EQ(build->WorkspaceID, Id("ws"));
  EXPECT_EQ(build->CreatedAt, 4);
  EXPECT_EQ(build->Dockerfile, "build/Dockerfile");
  EXPECT_EQ(build->DockerContext, "build");
  EXPECT_TRUE(build->WatchPaths.empty());
  EXPECT_FALSE(build->AutoDeploy);
  EXPECT_EQ(build->UpdatedAt, mysql::NullInt64(41));
  // Main's preview has the same app id, so an update that matched on the app alone would have
  // changed its Dockerfile too.
  auto otherBuild = Query.FindAppBuildSettingByAppEnv(
      ctx_, db_->RO(), {.AppID = Id("main"), .EnvironmentID = Env("main", "preview")});
  VELTO_ASSERT_OK(otherBuild);
  EXPECT_EQ(otherBuild->Dockerfile, "main/preview.Dockerfile");
  // The environment belongs to main, so asking for it under trunk finds nothing.
  EXPECT_TRUE(IsNotFound(Query
                             .FindAppBuildSettingByAppEnv(
                                 ctx_, db_->RO(), {.AppID = Id("trunk"), .EnvironmentID = env})
                             .error()));

  // Runtime settings: a first upsert inserts the missing row with its storage size; a second
  // one changes the port and the rest but never the storage size.
  VELTO_ASSERT_OK(
      Query.UpsertAppRuntimeSettings(ctx_, db_->RW(), Runtime("trunk", "preview", 3000, 1024)));
  // Differs from the row just inserted in the fields that may change and also in those that must
  // stay: storage 4096 against 1024, other_ws against ws and creation time 50 against 4.
  UpsertAppRuntimeSettingsParams changed = Runtime("trunk", "preview", 4000, 4096);
  changed.WorkspaceID = Id("other_ws");
  changed.CpuMillicores = 1000;
  changed.MemoryMib = 2048;
  changed.Healthcheck = {};
  changed.ShutdownSignal = AppRuntimeSettingsShutdownSignalSigint;
  changed.UpstreamProtocol = AppRuntimeSettingsUpstreamProtocolH2c;
  changed.SentinelConfig = std::nullopt;
  changed.OpenapiSpecPath = std::nullopt;
  changed.CreatedAt = 50;
  changed.UpdatedAt = 51;
  VELTO_ASSERT_OK(Query.UpsertAppRuntimeSettings(ctx_, db_->RW(), changed));
  auto withSettings = Query.FindAppWithSettings(
      ctx_, db_->RO(), {.EnvironmentID = Env("trunk", "preview"), .ID = Id("trunk")});
  VELTO_ASSERT_OK(withSettings);
  const AppRuntimeSetting& runtime = withSettings->AppRuntimeSetting;
  EXPECT_EQ(runtime.StorageMib, 1024u);
  EXPECT_EQ(runtime.WorkspaceID, Id("ws"));
  EXPECT_EQ(runtime.CreatedAt, 4);
  EXPECT_EQ(runtime.Port, 4000);
  EXPECT_EQ(runtime.CpuMillicores, 1000);
  EXPECT_EQ(runtime.MemoryMib, 2048);
  EXPECT_EQ(runtime.Command, (dbtype::StringSlice{"serve", "--port", "4000"}));
  // NULLs passed by the second upsert overwrite the earlier values; an unset optional is not taken
  // as "no change".
  EXPECT_FALSE(runtime.Healthcheck.Valid);
  EXPECT_EQ(runtime.ShutdownSignal, AppRuntimeSettingsShutdownSignalSigint);
  EXPECT_EQ(runtime.UpstreamProtocol, AppRuntimeSettingsUpstreamProtocolH2c);
  EXPECT_FALSE(runtime.SentinelConfig.has_value());
  EXPECT_FALSE(runtime.OpenapiSpecPath.Valid);
  EXPECT_EQ(runtime.UpdatedAt, mysql::NullInt64(51));

  // Regional settings: only the replica count and the update time change; the autoscaling
  // policy stays attached.
  VELTO_ASSERT_OK(Query.UpsertAppRegionalSettings(ctx_, db_->RW(),
                                                  {.WorkspaceID = Id("other_ws"),
                                                   .AppID = Id("main"),
                                                   .EnvironmentID = env,
                                                   .RegionID = Id("scaled"),
                                                   .Replicas = 7,
                                                   .CreatedAt = 60,
                                                   .UpdatedAt = 61}));
  auto regional = dbtest::Query.TestSelectAppRegionalSetting(
      ctx_, db_->RO(), {.AppID = Id("main"), .EnvironmentID = env, .RegionID = Id("scaled")});
  VELTO_ASSERT_OK(regional);
  EXPECT_EQ(regional->WorkspaceID, Id("ws"));
  EXPECT_EQ(regional->Replicas, 7);
  // The upsert carries no policy id, so the surviving hpa shows that the update leaves this column
  // alone.
  EXPECT_EQ(regional->HorizontalAutoscalingPolicyID, mysql::NullString(Id("hpa")));
  EXPECT_EQ(regional->CreatedAt, 6);
  EXPECT_EQ(regional->UpdatedAt, mysql::NullInt64(61));
}

TEST_F(AppsTest, RegionalSettingsWithTheirRegionAndPolicy) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  auto rows = Query.FindAppRegionalSettingsByAppAndEnv(
      ctx_, db_->RO(), {.AppID = Id("main"), .EnvironmentID = Env("main", "production")});
  VELTO_ASSERT_OK(rows);
  std::sort(rows->begin(), rows->end(),
            [](const auto& a, const auto& b) { return a.RegionID < b.RegionID; });
  // The setting in the region that has no row is left out.
  ASSERT_EQ(rows->size(), 2u);
  const FindAppRegionalSettingsByAppAndEnvRow& fixed = (*rows)[0];
  EXPECT_EQ(fixed.RegionID, Id("fixed"));
  EXPECT_EQ(fixed.RegionName, Id("fixed"));
  EXPECT_EQ(fixed.Replicas, 1);
  EXPECT_FALSE(fixed.RegionCanSchedule);
  // A setting without a policy still comes back, with its four autoscaling fields NULL; a missing
  // region drops the row, but a missing policy does not.
  EXPECT_FALSE(fixed.AutoscalingReplicasMin.Valid);
  EXPECT_FALSE(fixed.AutoscalingReplicasMax.Valid);
  EXPECT_FALSE(fixed.AutoscalingThresholdCpu.Valid);
  EXPECT_FALSE(fixed.AutoscalingThresholdMemory.Valid);
  const FindAppRegionalSettingsByAppAndEnvRow& scaled = (*rows)[1];
  EXPECT_EQ(scaled.RegionID, Id("scaled"));
  EXPECT_EQ(scaled.Replicas, 3);
  EXPECT_TRUE(scaled.RegionCanSchedule);
  // The values 2, 9, 70 and 85 come from the hpa policy, while the replica count 3 is the
  // setting's own.
  EXPECT_EQ(scaled.AutoscalingReplicasMin, mysql::NullInt32(2));
  EXPECT_EQ(scaled.AutoscalingReplicasMax, mysql::NullInt32(9));
  EXPECT_EQ(scaled.AutoscalingThresholdCpu, mysql::NullInt16(70));
  EXPECT_EQ(scaled.AutoscalingThresholdMemory, mysql::NullInt16(85));

  // Another environment of the app, and the environment with another app, have none.
  for (auto [app, env] : {std::pair{Id("main"), Env("main", "preview")},
                          std::pair{Id("trunk"), Env("main", "production")}}) {
    auto none = Query.FindAppRegionalSettingsByAppAndEnv(ctx_, db_->RO(),
                                                         {.AppID = app, .EnvironmentID = env});
    VELTO_ASSERT_OK(none);
    EXPECT_TRUE(none->empty()) << app << " " << env;
  }
}

TEST_F(AppsTest, EnvironmentVariablesOfOneEnvironment) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  // Trunk's preview is chosen although it has no runtime settings: its variables must be readable
  // all the same.
  auto vars = Query.FindAppEnvVarsByAppAndEnv(
      ctx_, db_->RO(), {.AppID = Id("trunk"), .EnvironmentID = Env("trunk", "preview")});
  VELTO_ASSERT_OK(vars);
  ASSERT_EQ(vars->size(), 1u);
  EXPECT_EQ((*vars)[0].Key, "ENV_NAME");
  EXPECT_EQ((*vars)[0].Value, "trunk/preview");
  // The app and the environment must both match.
  vars = Query.FindAppEnvVarsByAppAndEnv(
      ctx_, db_->RO(), {.AppID = Id("main"), .EnvironmentID = Env("trunk", "preview")});
  VELTO_ASSERT_OK(vars);
  EXPECT_TRUE(vars->empty());
}

TEST_F(AppsTest, DeletingAnEnvironmentsSettingsLeavesTheOthers) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  std::string gone = Env("main", "production"), kept = Env("main", "preview");
  VELTO_ASSERT_OK(Query.DeleteAppBuildSettingsByEnvironmentId(ctx_, db_->RW(), gone));
  VELTO_ASSERT_OK(Query.DeleteAppRuntimeSettingsByEnvironmentId(ctx_, db_->RW(), gone));
  VELTO_ASSERT_OK(Query.DeleteAppRegionalSettingsByEnvironmentId(ctx_, db_->RW(), gone));
  VELTO_ASSERT_OK(Query.DeleteAppEnvVarsByEnvironmentId(ctx_, db_->RW(), gone));

  for (const std::string& env : {gone, kept}) {
    SCOPED_TRACE(env);
    bool present = env == kept;
    auto build = Query.FindAppBuildSettingByAppEnv(ctx_, db_->RO(),
                                                   {.AppID = Id("main"), .EnvironmentID = env});
    EXPECT_EQ(build.ok(), present);
    // Needs the build and the runtime row, so for the kept environment it shows that both
    // survived.
    auto runtime =
        Query.FindAppWithSettings(ctx_, db_->RO(), {.EnvironmentID = env, .ID = Id("main")});
    EXPECT_EQ(runtime.ok(), present);
    auto vars = Query.FindAppEnvVarsByAppAndEnv(ctx_, db_->RO(),
                                                {.AppID = Id("main"), .EnvironmentID = env});
    VELTO_ASSERT_OK(vars);
    EXPECT_EQ(vars->size(), present ? 1u : 0u);
    auto regional = Query.FindAppRegionalSettingsByAppAndEnv(
        ctx_, db_->RO(), {.AppID = Id("main"), .EnvironmentID = env});
    VELTO_ASSERT_OK(regional);
    // Empty for both environments: production's rows were deleted, and preview was seeded without
    // any.
    EXPECT_TRUE(regional->empty());
  }
  // Looks for the stored row directly, since the joined list also leaves out settings whose region
  // is missing and so cannot tell absent from hidden.
  auto policy = dbtest::Query.TestSelectAppRegionalSetting(
      ctx_, db_->RO(), {.AppID = Id("main"), .EnvironmentID = gone, .RegionID = Id("scaled")});
  EXPECT_TRUE(IsNotFound(policy.error()));
}

// Which environment a push or pull request reaches: both statements that decide it must agree,
// and the deploy contexts leave out an app whose chosen environment lacks settings (trunk's
// preview has no runtime settings).
TEST_F(AppsTest, EnvironmentChosenForAPush) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  std::string main = Id("main"), trunk = Id("trunk");
  using Choice = std::map<std::string, std::string>;
  // vars and contexts are kept apart because they differ where trunk should use its preview: it
  // has a variable there but no runtime settings, so it appears in vars and is missing from
  // contexts.
  struct Case {
    const char* name;
    int64_t isForkPr;
    std::string branch;
    Choice vars, contexts;
  };
  // The expected rule: a fork flag of exactly 1 gives preview; otherwise a branch equal to the
  // app's default gives production, and another branch gives preview. For a push to "trunk", trunk
  // matches its default and gets production, while main's empty default counts as "main", does not
  // match and gets preview. An empty branch name does not match main's empty default, because the
  // default is replaced before the comparison.
  const Case cases[] = {
      {"fork to the default branch",
       1,
       "trunk",
       {{main, "main/preview"}, {trunk, "trunk/preview"}},
       {{main, "main/preview"}}},
      {"fork to main",
       1,
       "main",
       {{main, "main/preview"}, {trunk, "trunk/preview"}},
       {{main, "main/preview"}}},
      {"push to a set default branch",
       0,
       "trunk",
       {{main, "main/preview"}, {trunk, "trunk/production"}},
       {{main, "main/preview"}, {trunk, "trunk/production"}}},
      {"push to main with an empty default branch",
       0,
       "main",
       {{main, "main/production"}, {trunk, "trunk/preview"}},
       {{main, "main/production"}}},
      {"push to another branch",
       0,
       "feature/x",
       {{main, "main/preview"}, {trunk, "trunk/preview"}},
       {{main, "main/preview"}}},
      {"push to an empty branch name",
       0,
       "",
       {{main, "main/preview"}, {trunk, "trunk/preview"}},
       {{main, "main/preview"}}},
      {"branch names compare byte for byte",
       0,
       "TRUNK",
       {{main, "main/preview"}, {trunk, "trunk/preview"}},
       {{main, "main/preview"}}},
      {"a fork flag other than 1 is no fork",
       2,
       "trunk",
       {{main, "main/preview"}, {trunk, "trunk/production"}},
       {{main, "main/preview"}, {trunk, "trunk/production"}}},
      {"a negative fork flag is no fork",
       -1,
       "main",
       {{main, "main/production"}, {trunk, "trunk/preview"}},
       {{main, "main/production"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs both statements on the same seed; they only read, so the order of the cases
    // does not matter.
    EXPECT_EQ(VarsFor(c.isForkPr, c.branch, repository_), c.vars);
    EXPECT_EQ(ContextsFor(c.isForkPr, c.branch, repository_), c.contexts);
  }

  // A repository without connections.
  EXPECT_TRUE(VarsFor(0, "main", repository_ + 1).empty());
  EXPECT_TRUE(ContextsFor(0, "main", repository_ + 1).empty());

  // Without a "preview" environment, an app contributes nothing to a push that targets it.
  VELTO_ASSERT_OK(Query.DeleteEnvironmentById(ctx_, db_->RW(), Env("main", "preview")));
  // From here on the steps build on each other, as each deletion stays in force. With main's
  // preview gone, main has no environment to offer for feature/x, while trunk still has its
  // variable.
  EXPECT_EQ(VarsFor(0, "feature/x", repository_), (Choice{{trunk, "trunk/preview"}}));
  // Main has no preview any more and trunk's preview lacks runtime settings, so no context is
  // left.
  EXPECT_TRUE(ContextsFor(0, "feature/x", repository_).empty());
  EXPECT_EQ(ContextsFor(0, "main", repository_), (Choice{{main, "main/production"}}));

  // Without build settings for the chosen environment, neither.
  VELTO_ASSERT_OK(
      Query.DeleteAppBuildSettingsByEnvironmentId(ctx_, db_->RW(), Env("trunk", "production")));
  // A push to "trunk" sends main to its deleted preview and trunk to a production without build
  // settings, so both drop out. The variables do not depend on build settings, and trunk keeps its
  // row in the next check.
  EXPECT_EQ(ContextsFor(0, "trunk", repository_), (Choice{}));
  EXPECT_EQ(VarsFor(0, "trunk", repository_), (Choice{{trunk, "trunk/production"}}));
}

TEST_F(AppsTest, RepositoryConnections) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  auto byApp = Query.FindGithubRepoConnectionByAppId(ctx_, db_->RO(), Id("trunk"));
  VELTO_ASSERT_OK(byApp);
  EXPECT_EQ(byApp->WorkspaceID, Id("ws"));
  EXPECT_EQ(byApp->ProjectID, Id("proj"));
  EXPECT_EQ(byApp->AppID, Id("trunk"));
  EXPECT_EQ(byApp->InstallationID, installation_);
  EXPECT_EQ(byApp->RepositoryID, repository_);
  EXPECT_EQ(byApp->RepositoryFullName, "acme/repo");
  EXPECT_EQ(byApp->CreatedAt, 5);
  EXPECT_FALSE(byApp->UpdatedAt.Valid);
  EXPECT_TRUE(IsNotFound(Query.FindGithubRepoConnectionByAppId(ctx_, db_->RO(), Id("x")).error()));

  // Two connections belong to this project, so either may be returned; only fields that main's and
  // trunk's rows share are checked here.
  auto byProject = Query.FindGithubRepoConnectionByProjectId(ctx_, db_->RO(), Id("proj"));
  VELTO_ASSERT_OK(byProject);
  EXPECT_EQ(byProject->ProjectID, Id("proj"));
  EXPECT_EQ(byProject->WorkspaceID, Id("ws"));
  EXPECT_EQ(byProject->RepositoryID, repository_);
  EXPECT_EQ(byProject->RepositoryFullName, "acme/repo");
  EXPECT_EQ(byProject->CreatedAt, 5);
  EXPECT_TRUE(IsNotFound(
      Query.FindGithubRepoConnectionByProjectId(ctx_, db_->RO(), Id("no_project")).error()));

  auto listed = Query.ListGithubRepoConnections(
      ctx_, db_->RO(), {.InstallationID = installation_, .RepositoryID = repository_});
  VELTO_ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 2u);
  // The primary keys show that the two rows are distinct and that one of them is the row found by
  // app, which the shared numbers alone would not show.
  std::vector<uint64_t> pks;
  for (const auto& r : *listed) {
    EXPECT_EQ(r.ProjectID, Id("proj"));
    EXPECT_EQ(r.InstallationID, installation_);
    EXPECT_EQ(r.RepositoryID, repository_);
    pks.push_back(r.Pk);
  }
  EXPECT_NE(pks[0], pks[1]);
  EXPECT_TRUE(std::find(pks.begin(), pks.end(), byApp->Pk) != pks.end());
  // Both numbers must match.
  for (auto [installation, repository] :
       {std::pair{installation_, repository_ + 1}, std::pair{installation_ + 1, repository_}}) {
    // Each pair changes one number and keeps the other, so a statement that filtered on one of
    // them alone would return rows.
    auto none = Query.ListGithubRepoConnections(
        ctx_, db_->RO(), {.InstallationID = installation, .RepositoryID = repository});
    VELTO_ASSERT_OK(none);
    EXPECT_TRUE(none->empty());
  }

  VELTO_ASSERT_OK(Query.DeleteGithubRepoConnectionsByAppId(ctx_, db_->RW(), Id("trunk")));
  EXPECT_TRUE(
      IsNotFound(Query.FindGithubRepoConnectionByAppId(ctx_, db_->RO(), Id("trunk")).error()));
  // The same list now holds main's connection only, which also makes the lookup by project
  // definite, so the primary keys can be compared.
  listed = Query.ListGithubRepoConnections(
      ctx_, db_->RO(), {.InstallationID = installation_, .RepositoryID = repository_});
  VELTO_ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  byProject = Query.FindGithubRepoConnectionByProjectId(ctx_, db_->RO(), Id("proj"));
  VELTO_ASSERT_OK(byProject);
  EXPECT_EQ(byProject->Pk, (*listed)[0].Pk);
}

// Each row of a push's deploy contexts carries the six records whole: every one of its
// columns lands in its own field, as the statements that read each record alone find them.
TEST_F(AppsTest, DeployContextRowsCarryEachRecordWhole) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  // The branch "trunk" gives a context for both apps: main's preview and trunk's production. With
  // "main", trunk would need its preview and only one row would come back.
  auto rows = Query.ListRepoConnectionDeployContexts(ctx_, db_->RO(),
                                                     {.IsForkPr = 0,
                                                      .Branch = "trunk",
                                                      .InstallationID = installation_,
                                                      .RepositoryID = repository_});
  VELTO_ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 2u);
  for (const auto& r : *rows) {
    SCOPED_TRACE(r.App.ID);
    auto connection = Query.FindGithubRepoConnectionByAppId(ctx_, db_->RO(), r.App.ID);
    VELTO_ASSERT_OK(connection);
    EXPECT_EQ(dbtest::ChangedColumns(*connection, r.GithubRepoConnection),
              std::vector<std::string>{});
    auto project = Query.FindProjectById(ctx_, db_->RO(), r.Project.ID);
    VELTO_ASSERT_OK(project);
    EXPECT_EQ(dbtest::ChangedColumns(*project, r.Project), std::vector<std::string>{});
    auto environment = Query.FindEnvironmentById(ctx_, db_->RO(), r.Environment.ID);
    VELTO_ASSERT_OK(environment);
    EXPECT_EQ(dbtest::ChangedColumns(*environment, r.Environment), std::vector<std::string>{});
    auto app = Query.FindAppWithSettings(ctx_, db_->RO(),
                                         {.EnvironmentID = r.Environment.ID, .ID = r.App.ID});
    VELTO_ASSERT_OK(app);
    EXPECT_EQ(dbtest::ChangedColumns(app->App, r.App), std::vector<std::string>{});
    EXPECT_EQ(dbtest::ChangedColumns(app->AppBuildSetting, r.AppBuildSetting),
              std::vector<std::string>{});
    EXPECT_EQ(dbtest::ChangedColumns(app->AppRuntimeSetting, r.AppRuntimeSetting),
              std::vector<std::string>{});
    // Guards against two NULLs comparing equal: the health check must hold a real value for the
    // comparison above to say something.
    EXPECT_TRUE(r.AppRuntimeSetting.Healthcheck.Valid);
  }
}

// A connection's numbers are 64-bit: the largest installation and repository ids are stored,
// found and told apart from ids that share their low 32 bits; its columns come back as bound.
TEST_F(AppsTest, RepositoryConnectionOfTheLargestIds) {
  // All 32 low bits of this value are set, so cut to 32 bits it would read as 0xffffffff, or as -1
  // when signed; both are tried as installation ids below.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Bit 62 makes the number too large for 32 bits, and the low half comes from this test's own
  // number. With a low half of 5 it is 4,611,686,018,427,387,909, and 5 alone must not find the
  // row.
  const int64_t repository = (int64_t{1} << 62) + (repository_ & 0xffffffff);
  // The name holds a two-byte and a four-byte UTF-8 character, and the two times are the largest
  // and smallest 64-bit values, so a narrower column or field would show in the comparison.
  dbtest::TestInsertGithubRepoConnectionParams p{
      .WorkspaceID = Id("ws"),
      .ProjectID = Id("big_proj"),
      .AppID = Id("big"),
      .InstallationID = kMax,
      .RepositoryID = repository,
      .RepositoryFullName = "acme/\xc3\xa9\xf0\x9f\x98\x80",
      .CreatedAt = kMax,
      .UpdatedAt = std::numeric_limits<int64_t>::min()};
  VELTO_ASSERT_OK(dbtest::Query.TestInsertGithubRepoConnection(ctx_, db_->RW(), p));
  auto byApp = Query.FindGithubRepoConnectionByAppId(ctx_, db_->RO(), Id("big"));
  VELTO_ASSERT_OK(byApp);
  // The count is checked as well as the list, because an empty list would also result from
  // comparing nothing; the eight are the fields set in p.
  int compared = 0;
  EXPECT_EQ(dbtest::MismatchedColumns(p, *byApp, &compared), std::vector<std::string>{});
  EXPECT_EQ(compared, 8);
  auto byProject = Query.FindGithubRepoConnectionByProjectId(ctx_, db_->RO(), Id("big_proj"));
  VELTO_ASSERT_OK(byProject);
  EXPECT_EQ(byProject->InstallationID, kMax);
  EXPECT_EQ(byProject->RepositoryID, repository);
  EXPECT_EQ(byProject->UpdatedAt, mysql::NullInt64(std::numeric_limits<int64_t>::min()));

  // Returns the primary keys for one pair of numbers. A failed query also gives an empty list, but
  // EXPECT has recorded it by then, so the checks for empty cannot hide it.
  auto list = [&](int64_t installation, int64_t repo) {
    auto r = Query.ListGithubRepoConnections(
        ctx_, db_->RO(), {.InstallationID = installation, .RepositoryID = repo});
    EXPECT_TRUE(r.ok()) << r.error().Text();
    std::vector<uint64_t> pks;
    if (r.ok()) {
      for (const auto& row : *r) pks.push_back(row.Pk);
    }
    return pks;
  };
  // The full pair finds the row; the next three calls cut the repository to its low 32 bits, then
  // the installation, then use -1, and each must miss.
  EXPECT_EQ(list(kMax, repository), std::vector<uint64_t>{byApp->Pk});
  EXPECT_TRUE(list(kMax, repository & 0xffffffff).empty());
  EXPECT_TRUE(list(int64_t{0xffffffff}, repository).empty());
  EXPECT_TRUE(list(-1, repository).empty());

  // Deleting for an app without connections succeeds and leaves this row alone; the delete that
  // names the row's own app removes it.
  VELTO_ASSERT_OK(Query.DeleteGithubRepoConnectionsByAppId(ctx_, db_->RW(), Id("nobody")));
  EXPECT_EQ(list(kMax, repository), std::vector<uint64_t>{byApp->Pk});
  VELTO_ASSERT_OK(Query.DeleteGithubRepoConnectionsByAppId(ctx_, db_->RW(), Id("big")));
  EXPECT_TRUE(list(kMax, repository).empty());
}

}  // namespace
}  // namespace velto::db
