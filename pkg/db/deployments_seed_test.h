// A small platform for the tests of the deployment, step, change, topology and instance
// statements: two workspaces (one without a Kubernetes namespace), a project, two apps (one
// with a repository connection), three environments, two regions, four deployments, their
// instances in both regions, steps, changes and placements. Every id carries a prefix of its
// own, so test processes sharing the database never see each other's rows.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/db/db.h"
#include "pkg/db/dbtest/test_querier_generated.h"
#include "pkg/mysql/mysqltest/mysqltest.h"

namespace velto::db {

// Writes a fixed set of linked deployment rows into a MySQL database and gives tests helpers to
// add to it and read it back. SetUp() opens the database and computes the ids but inserts no rows,
// so a test calls Seed() itself, or only the Add helpers it needs. The helpers share db_, ctx_ and
// the ids in n_, so they work only after SetUp() has succeeded. Writes and reads go through the
// same RW() handle. TearDown() closes the database and deletes nothing, so rows stay behind and
// later runs depend on the fresh prefix.
class DeploymentSeedTest : public ::testing::Test {
 protected:
  // What Seed() creates; `Id` names are filled in by SetUp.
  struct Names {
    // prod and preview are environments of app, and bareEnv is one of appBare. The strings only
    // name rows, which don't exist until Seed() or a helper inserts them.
    std::string ws, wsBare, project, app, appBare, prod, preview, bareEnv, us, eu;
    // dReady, dBuilding and dPending belong to app/prod on branch "main", created at 1000,
    // 2000 and 3000; dBare to appBare/bareEnv in wsBare, without a branch, created at 1500.
    std::string dReady, dBuilding, dPending, dBare;
  };
  // One row of deployment_steps, which has no row record.
  struct Step {
    // Filled by Steps() in the column order of its SELECT, so the fields and that list must change
    // together.
    std::string step;
    uint64_t startedAt = 0;
    // Null while the step is still open; EndDeploymentStep supplies the value.
    mysql::Null<int64_t> endedAt;
    mysql::Null<std::string> error;
    // Memberwise comparison lets a test compare a whole std::vector<Step> with the expected rows
    // in one assertion.
    friend bool operator==(const Step&, const Step&) = default;
  };

  void SetUp() override {
    // The macro also declares dsn, which the next statement uses.
    VELTO_REQUIRE_MYSQL(dsn);
    auto database = New(Config{.PrimaryDSN = dsn});
    ASSERT_TRUE(database.ok()) << database.error().Text();
    db_ = std::move(*database);
    // Must come before n_ is filled, because Id() reads prefix_; the other way round, every id
    // would start with a bare underscore.
    prefix_ = mysqltest::UniqueName("dep");
    // Designated initializers have to follow the declaration order in Names, so a new field goes
    // in the same position in both places.
    n_ = Names{.ws = Id("ws"),
               .wsBare = Id("ws_bare"),
               .project = Id("proj"),
               .app = Id("app"),
               .appBare = Id("app_bare"),
               .prod = Id("prod"),
               .preview = Id("preview"),
               .bareEnv = Id("bare_env"),
               .us = Id("us"),
               .eu = Id("eu"),
               .dReady = Id("d_ready"),
               .dBuilding = Id("d_building"),
               .dPending = Id("d_pending"),
               .dBare = Id("d_bare")};
  }
  void TearDown() override {
    // GoogleTest runs TearDown() even when SetUp() stopped early, and db_ is then still null. An
    // error from closing is dropped and doesn't fail the test.
    if (db_) db_->Close().Ignore();
  }

  // With a prefix P, Id("d_ready") gives "P_d_ready". Tests should build the ids of their extra
  // rows with it too, or they may collide with rows of another run.
  std::string Id(std::string_view what) const { return prefix_ + "_" + std::string(what); }
  DBTX& RW() { return db_->RW(); }

  // A deployment of app/prod in "pending" on branch "main", 500 millicores, 256 MiB and
  // 1024 MiB of storage; callers change what their case needs.
  InsertDeploymentParams NewDeployment(const std::string& id, int64_t createdAt) const {
    // Nothing is written here: the caller edits the returned struct and passes it to
    // AddDeployment(). The Kubernetes name derives from the id, so distinct ids give distinct
    // names. The sealed variables are given an explicit length of 8 because they begin with a zero
    // byte, at which a plain C string would end. Fields set to {} start out empty.
    return InsertDeploymentParams{
        .ID = id,
        .K8sName = id + "-k8s",
        .WorkspaceID = n_.ws,
        .ProjectID = n_.project,
        .AppID = n_.app,
        .EnvironmentID = n_.prod,
        .GitCommitSha = std::string("0123456789abcdef0123456789abcdef01234567"),
        .GitBranch = std::string("main"),
        .SentinelConfig = mysql::Bytes("{}"),
        .GitCommitMessage = std::string("fix: things"),
        .GitCommitAuthorHandle = std::string("octo"),
        .GitCommitAuthorAvatarUrl = std::string("https://avatars.example/octo"),
        .GitCommitTimestamp = int64_t{900},
        .EncryptedEnvironmentVariables = mysql::Bytes(std::string("\0\x01sealed", 8)),
        .Command = dbtype::StringSlice{"./server", "--port", "8080"},
        .Status = DeploymentsStatusPending,
        .CpuMillicores = 500,
        .MemoryMib = 256,
        .StorageMib = 1024,
        .Port = 8080,
        .ShutdownSignal = DeploymentsShutdownSignalSigterm,
        .UpstreamProtocol = DeploymentsUpstreamProtocolHttp1,
        .Healthcheck = {},
        .PrNumber = {},
        .ForkRepositoryFullName = {},
        .DeploymentTrigger = DeploymentsTriggerGithub,
        .TriggeredBy = std::string("octo"),
        .TriggerReason = {},
        .CreatedAt = createdAt,
        .UpdatedAt = {}};
  }
  void AddDeployment(const InsertDeploymentParams& p) {
    Error e = Query.InsertDeployment(ctx_, RW(), p);
    // A fatal assertion returns only from this helper, not from its caller. Callers therefore wrap
    // the call in ASSERT_NO_FATAL_FAILURE to stop as well; the same goes for the other Add helpers
    // and Exec().
    ASSERT_FALSE(e) << e.Text();
  }
  void AddInstance(const std::string& deployment, const std::string& region,
                   const std::string& k8sName, const std::string& workspace = "") {
    // The id joins name and region, so one Kubernetes name can be used in two regions without the
    // ids clashing. An empty workspace means n_.ws. Project and app are the same for every
    // instance, whichever deployment is passed.
    Error e = Query.UpsertInstance(ctx_, RW(),
                                   {.ID = k8sName + "@" + region,
                                    .DeploymentID = deployment,
                                    .WorkspaceID = workspace.empty() ? n_.ws : workspace,
                                    .ProjectID = n_.project,
                                    .AppID = n_.app,
                                    .RegionID = region,
                                    .K8sName = k8sName,
                                    .Address = k8sName + ".svc:8080",
                                    .CpuMillicores = 500,
                                    .MemoryMib = 256,
                                    .Status = InstancesStatusRunning});
    ASSERT_FALSE(e) << e.Text();
  }
  void AddStep(const std::string& deployment, const DeploymentStepsStep& step, uint64_t startedAt) {
    // The row is always filed under ws, app and prod, so this suits deployments made by
    // NewDeployment() without changing those fields. The step starts without an end time; closing
    // it takes a separate EndDeploymentStep call.
    Error e = Query.InsertDeploymentStep(ctx_, RW(),
                                         {.WorkspaceID = n_.ws,
                                          .ProjectID = n_.project,
                                          .AppID = n_.app,
                                          .EnvironmentID = n_.prod,
                                          .DeploymentID = deployment,
                                          .Step = step,
                                          .StartedAt = startedAt});
    ASSERT_FALSE(e) << e.Text();
  }
  void AddChange(const std::string& region, const std::string& resource) {
    // Every change has the same creation time, so that column can't tell changes apart or put them
    // in order.
    Error e = Query.InsertDeploymentChange(ctx_, RW(),
                                           {.ResourceType = DeploymentChangesResourceTypeDeployment,
                                            .ResourceID = resource,
                                            .RegionID = region,
                                            .CreatedAt = 7});
    ASSERT_FALSE(e) << e.Text();
  }
  void AddPlacement(const std::string& deployment, const std::string& region, uint32_t min,
                    uint32_t max, const DeploymentTopologyDesiredStatus& status,
                    const std::string& workspace = "") {
    // Only the CPU threshold is set; the memory threshold is left empty. As in AddInstance(), an
    // empty workspace means n_.ws.
    Error e = Query.InsertDeploymentTopology(ctx_, RW(),
                                             {.WorkspaceID = workspace.empty() ? n_.ws : workspace,
                                              .DeploymentID = deployment,
                                              .RegionID = region,
                                              .AutoscalingReplicasMin = min,
                                              .AutoscalingReplicasMax = max,
                                              .AutoscalingThresholdCpu = int16_t{80},
                                              .AutoscalingThresholdMemory = {},
                                              .DesiredStatus = status,
                                              .CreatedAt = 11});
    ASSERT_FALSE(e) << e.Text();
  }
  void AddEnvironment(const std::string& id, const std::string& app, const std::string& slug) {
    // The workspace is always ws, even for the environment of appBare.
    auto r = dbtest::Query.TestInsertEnvironment(ctx_, RW(),
                                                 {.ID = id,
                                                  .WorkspaceID = n_.ws,
                                                  .ProjectID = n_.project,
                                                  .AppID = app,
                                                  .Slug = slug,
                                                  .Description = "",
                                                  .DeleteProtection = {},
                                                  .CreatedAt = 1,
                                                  .UpdatedAt = {}});
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  void AddRegion(const std::string& id) {
    // The name is derived from the id but differs from it, so a query that returns one in place of
    // the other shows up in a test.
    auto r = dbtest::Query.TestInsertRegion(
        ctx_, RW(), {.ID = id, .Name = id + "-name", .Platform = "aws", .CanSchedule = true});
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  void Exec(std::string_view query, mysql::Args args) {
    // For statements that have no generated query. The failure message includes the SQL text,
    // since the helper's own line wouldn't tell which statement failed.
    auto r = RW().ExecContext(ctx_, query, args);
    ASSERT_TRUE(r.ok()) << query << ": " << r.error().Text();
  }

  void Seed() {
    // The second pair carries a null namespace, which is different from an empty string. The
    // workspace id doubles as name and slug, so those are unique to the run as well.
    for (const auto& [id, ns] : {std::pair{n_.ws, mysql::NullString(Id("ns"))},
                                 std::pair{n_.wsBare, mysql::NullString()}}) {
      auto r = dbtest::Query.TestInsertWorkspace(ctx_, RW(),
                                                 {.ID = id,
                                                  .OrgID = "org",
                                                  .Name = id,
                                                  .Slug = id,
                                                  .K8sNamespace = ns,
                                                  .BetaFeatures = mysql::RawJSON("{}"),
                                                  .Subscriptions = mysql::RawJSON(),
                                                  .Enabled = true,
                                                  .CreatedAtM = 1});
      ASSERT_TRUE(r.ok()) << r.error().Text();
    }
    auto project = dbtest::Query.TestInsertProject(
        ctx_, RW(), {.ID = n_.project, .WorkspaceID = n_.ws, .Name = "p", .Slug = "p"});
    ASSERT_TRUE(project.ok()) << project.error().Text();
    // Both apps are stored under ws. Only the deployment, instance and placement rows of dBare
    // carry wsBare.
    for (const std::string& app : {n_.app, n_.appBare}) {
      auto r = dbtest::Query.TestInsertApp(ctx_, RW(),
                                           {.ID = app,
                                            .WorkspaceID = n_.ws,
                                            .ProjectID = n_.project,
                                            .Name = app,
                                            .Slug = app,
                                            .DefaultBranch = "main",
                                            .CreatedAt = 1});
      ASSERT_TRUE(r.ok()) << r.error().Text();
    }
    // Only app gets a connection, which leaves appBare as the case without a repository.
    auto repo = dbtest::Query.TestInsertGithubRepoConnection(ctx_, RW(),
                                                             {.WorkspaceID = n_.ws,
                                                              .ProjectID = n_.project,
                                                              .AppID = n_.app,
                                                              .InstallationID = 1,
                                                              .RepositoryID = 2,
                                                              .RepositoryFullName = "acme/api",
                                                              .CreatedAt = 1});
    ASSERT_TRUE(repo.ok()) << repo.error().Text();
    ASSERT_NO_FATAL_FAILURE(AddEnvironment(n_.prod, n_.app, "production"));
    ASSERT_NO_FATAL_FAILURE(AddEnvironment(n_.preview, n_.app, "preview"));
    // Shares the slug "production" with prod but sits under another app, so a lookup by slug has
    // to take the app into account.
    ASSERT_NO_FATAL_FAILURE(AddEnvironment(n_.bareEnv, n_.appBare, "production"));
    ASSERT_NO_FATAL_FAILURE(AddRegion(n_.us));
    ASSERT_NO_FATAL_FAILURE(AddRegion(n_.eu));

    auto ready = NewDeployment(n_.dReady, 1000);
    ready.Status = DeploymentsStatusReady;
    auto building = NewDeployment(n_.dBuilding, 2000);
    building.Status = DeploymentsStatusBuilding;
    auto pending = NewDeployment(n_.dPending, 3000);
    // Created at 1500, it falls between dReady at 1000 and dBuilding at 2000, so a query by time
    // that misses its app or workspace filter picks it up in the middle. It keeps the project set
    // by NewDeployment().
    auto bare = NewDeployment(n_.dBare, 1500);
    bare.WorkspaceID = n_.wsBare;
    bare.AppID = n_.appBare;
    bare.EnvironmentID = n_.bareEnv;
    bare.GitBranch = {};
    bare.Status = DeploymentsStatusReady;
    bare.CpuMillicores = 250;
    bare.MemoryMib = 128;
    // Zero covers a deployment without storage, where the others have 1024 MiB.
    bare.StorageMib = 0;
    for (const auto& d : {ready, building, pending, bare})
      ASSERT_NO_FATAL_FAILURE(AddDeployment(d));

    // dReady ends up with three instances, two in us and one in eu. dBuilding and dPending have
    // none.
    ASSERT_NO_FATAL_FAILURE(AddInstance(n_.dReady, n_.us, Id("ready-1")));
    ASSERT_NO_FATAL_FAILURE(AddInstance(n_.dReady, n_.us, Id("ready-2")));
    ASSERT_NO_FATAL_FAILURE(
        AddInstance(n_.dReady, n_.eu, Id("ready-1")));  // same name, other region
    ASSERT_NO_FATAL_FAILURE(AddInstance(n_.dBare, n_.us, Id("bare-1"), n_.wsBare));

    ASSERT_NO_FATAL_FAILURE(AddStep(n_.dBuilding, DeploymentStepsStepQueued, 2001));
    ASSERT_NO_FATAL_FAILURE(AddStep(n_.dBuilding, DeploymentStepsStepBuilding, 2002));
    // Closes the queued step of dBuilding at 2002, the moment its building step starts. That
    // deployment then has one finished and one open step, while dPending has a single open one.
    Error ended = Query.EndDeploymentStep(ctx_, RW(),
                                          {.EndedAt = int64_t{2002},
                                           .Error = {},
                                           .DeploymentID = n_.dBuilding,
                                           .Step = DeploymentStepsStepQueued});
    ASSERT_FALSE(ended) << ended.Text();
    ASSERT_NO_FATAL_FAILURE(AddStep(n_.dPending, DeploymentStepsStepQueued, 3001));

    // Interleaved, so that each region's versions have gaps.
    for (const std::string& region : {n_.us, n_.eu, n_.us, n_.us, n_.eu, n_.us, n_.us}) {
      ASSERT_NO_FATAL_FAILURE(AddChange(region, n_.dReady));
    }

    // The us region gets three placements and eu one, with differing replica ranges. dBuilding is
    // the only one not marked running, and dPending has no placement at all.
    ASSERT_NO_FATAL_FAILURE(
        AddPlacement(n_.dReady, n_.us, 1, 3, DeploymentTopologyDesiredStatusRunning));
    ASSERT_NO_FATAL_FAILURE(
        AddPlacement(n_.dReady, n_.eu, 2, 3, DeploymentTopologyDesiredStatusRunning));
    ASSERT_NO_FATAL_FAILURE(
        AddPlacement(n_.dBare, n_.us, 1, 2, DeploymentTopologyDesiredStatusRunning, n_.wsBare));
    ASSERT_NO_FATAL_FAILURE(
        AddPlacement(n_.dBuilding, n_.us, 1, 1, DeploymentTopologyDesiredStatusStarting));
  }

  Deployment Find(const std::string& id) {
    auto d = Query.FindDeploymentById(ctx_, RW(), id);
    // ASSERT macros need a void function, so a failed lookup is recorded with EXPECT and the test
    // carries on with a default Deployment.
    EXPECT_TRUE(d.ok()) << id << ": " << d.error().Text();
    return d.ok() ? *d : Deployment{};
  }
  // If the row isn't found, Find() has already recorded the failure and this returns the status
  // text of a default Deployment.
  std::string StatusOf(const std::string& id) { return Find(id).Status.str(); }

  // The steps of a deployment, by step name.
  std::vector<Step> Steps(const std::string& deployment) {
    std::vector<Step> out;
    // MySQL sorts an ENUM by its position in the column definition; the cast makes the order
    // alphabetical instead. For dBuilding, "building" comes before "queued" although queued
    // started first, so expected lists must be written by name.
    auto rows = RW().QueryContext(
        ctx_,
        "SELECT step, started_at, ended_at, error FROM deployment_steps WHERE deployment_id = ? "
        "ORDER BY CAST(step AS CHAR)",
        {mysql::Value(deployment)});
    EXPECT_TRUE(rows.ok()) << rows.error().Text();
    if (!rows.ok()) return out;
    while (rows->Next()) {
      // The row is added before it is scanned, so a failed scan leaves an incomplete Step in the
      // result along with the recorded failure.
      Step& s = out.emplace_back();
      EXPECT_FALSE(rows->Scan(s.step, s.startedAt, s.endedAt, s.error));
    }
    EXPECT_FALSE(rows->Close());
    return out;
  }

  Context ctx_;
  // Null until SetUp() has opened the database; RW() dereferences it without a check.
  std::unique_ptr<Database> db_;
  std::string prefix_;
  Names n_;
};

}  // namespace velto::db
