/*
 * Fills the test database with one set of related rows and returns their ids, slugs and plain
 * tokens as a World. SeedWorld builds the names from a common suffix, then inserts workspaces,
 * keys with their permissions, projects, apps, deployments and routes through a Seeder. The Seeder
 * keeps the first error and skips the inserts after it, so the single check near the end covers
 * them all.
 */
#include "svc/api/e2e/seed.h"

#include <unistd.h>

#include <random>
#include <vector>

#include "pkg/mysql/pool.h"
#include "svc/api/e2e/harness.h"

namespace velto::e2e {
namespace {

// Appends 32 characters drawn from letters and digits. The `- 1` leaves out the terminating NUL of
// the array, which sizeof counts.
std::string RandomToken(const std::string& prefix) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::string out = prefix;
  for (int i = 0; i < 32; ++i) out += kAlphabet[rd() % (sizeof(kAlphabet) - 1)];
  return out;
}

class Seeder {
 public:
  explicit Seeder(std::shared_ptr<mysql::Pool> pool) : pool_(std::move(pool)) {}
  // Once a statement has failed, later calls return that first error without touching the
  // database. This is why callers can ignore the result and ask err() at the end. The error
  // carries the SQL text, which tells which insert failed.
  Error Exec(std::string_view sql, std::vector<mysql::Value> args) {
    if (err_) return err_;
    auto r = pool_->Exec(Context::Background(), sql, args);
    if (!r.ok()) err_ = errors::Wrap(r.error(), std::string(sql));
    return err_;
  }
  Error err() const { return err_; }

  void Workspace(const std::string& id, bool enabled) {
    Exec("INSERT INTO workspaces (id, org_id, name, slug, enabled) VALUES (?, ?, ?, ?, ?)",
         {id, "org_" + id, id, id, enabled})
        .Ignore();
  }
  // Stores the hash of `token`, never the token itself, so the World is the one place to get it
  // from. `ws` is the workspace that owns the key and `forWs` the one it acts for; a null `forWs`
  // becomes SQL NULL.
  void Key(const std::string& id, const std::string& token, const std::string& ws,
           const std::string* forWs, bool enabled, const std::vector<std::string>& perms) {
    Exec(
        "INSERT INTO `keys` (id, hash, workspace_id, for_workspace_id, name, enabled) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {id, KeyHash(token), ws, forWs ? mysql::Value(*forWs) : mysql::Value(), id, enabled})
        .Ignore();
    int n = 0;
    for (const auto& slug : perms) {
      // Ids count from 1 within a key, as in `perm_key_good_<s>_1`. The permission row gets a
      // workspace_id made of workspace and key id, so the same slug given to two keys yields rows
      // that differ there; the link row below carries the plain workspace id.
      const std::string permID = "perm_" + id + "_" + std::to_string(++n);
      Exec("INSERT INTO permissions (id, workspace_id, name, slug) VALUES (?, ?, ?, ?)",
           {permID, ws + "_" + id, slug, slug})
          .Ignore();
      Exec("INSERT INTO keys_permissions (key_id, permission_id, workspace_id) VALUES (?, ?, ?)",
           {id, permID, ws})
          .Ignore();
    }
  }

 private:
  std::shared_ptr<mysql::Pool> pool_;
  Error err_;
};

}  // namespace

Result<World> SeedWorld(const std::string& dsn) {
  auto pool = mysql::Pool::Open(dsn);
  if (!pool.ok()) return pool.error();
  World w;
  // Letters and digits only: deployment ids must match "^d_[a-zA-Z0-9]+$".
  w.suffix = std::to_string(::getpid()) + "x" + std::to_string(std::random_device{}() % 100000);
  const std::string& s = w.suffix;
  w.rootWs = "ws_root_" + s;
  w.ws = "ws_cust_" + s;
  w.otherWs = "ws_other_" + s;
  w.disabledWs = "ws_off_" + s;
  Seeder db(*pool);
  db.Workspace(w.rootWs, true);
  db.Workspace(w.ws, true);
  db.Workspace(w.otherWs, true);
  db.Workspace(w.disabledWs, false);

  w.project1ID = "proj_web_" + s;
  w.project1Slug = "web-" + s;
  w.app1ID = "app_frontend_" + s;
  w.project2ID = "proj_api_" + s;
  w.project2Slug = "api-" + s;
  w.app2ID = "app_backend_" + s;

  // The `*` stands where the limited key below names project1's id, so the two keys differ in
  // scope and not in the actions they allow.
  const std::vector<std::string> all = {"project.*.create_deployment", "project.*.read_deployment"};
  w.goodToken = RandomToken("sk_good_");
  w.goodKeyID = "key_good_" + s;
  db.Key(w.goodKeyID, w.goodToken, w.rootWs, &w.ws, true, all);
  w.limitedToken = RandomToken("sk_limited_");
  w.limitedKeyID = "key_limited_" + s;
  db.Key(w.limitedKeyID, w.limitedToken, w.rootWs, &w.ws, true,
         {"project." + w.project1ID + ".create_deployment",
          "project." + w.project1ID + ".read_deployment"});
  w.noPermsToken = RandomToken("sk_noperms_");
  db.Key("key_noperms_" + s, w.noPermsToken, w.rootWs, &w.ws, true, {});
  w.disabledToken = RandomToken("sk_disabled_");
  db.Key("key_disabled_" + s, w.disabledToken, w.rootWs, &w.ws, false, all);
  w.wsDisabledToken = RandomToken("sk_wsoff_");
  // The key is enabled and acts for an enabled workspace; what sets it apart is that its owning
  // workspace is disabled.
  db.Key("key_wsoff_" + s, w.wsDisabledToken, w.disabledWs, &w.ws, true, all);
  w.notRootToken = RandomToken("sk_notroot_");
  db.Key("key_notroot_" + s, w.notRootToken, w.ws, nullptr, true, all);
  w.otherToken = RandomToken("sk_other_");
  db.Key("key_other_" + s, w.otherToken, w.rootWs, &w.otherWs, true, all);

  db.Exec("INSERT INTO projects (id, workspace_id, name, slug, created_at) VALUES (?, ?, ?, ?, 1)",
          {w.project1ID, w.ws, "Web", w.project1Slug})
      .Ignore();
  db.Exec("INSERT INTO projects (id, workspace_id, name, slug, created_at) VALUES (?, ?, ?, ?, 1)",
          {w.project2ID, w.ws, "API", w.project2Slug})
      .Ignore();
  db.Exec(
        "INSERT INTO apps (id, workspace_id, project_id, name, slug, created_at) "
        "VALUES (?, ?, ?, 'Frontend', 'frontend', 1)",
        {w.app1ID, w.ws, w.project1ID})
      .Ignore();
  db.Exec(
        "INSERT INTO apps (id, workspace_id, project_id, name, slug, created_at) "
        "VALUES (?, ?, ?, 'Backend', 'backend', 1)",
        {w.app2ID, w.ws, w.project2ID})
      .Ignore();

  auto deployment = [&](const std::string& id, const std::string& ws, const std::string& project,
                        const std::string& app, const std::string& status) {
    db.Exec(
          "INSERT INTO deployments (id, k8s_name, workspace_id, project_id, environment_id, "
          "app_id, status, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, 1)",
          {id, "k8s-" + id, ws, project, "env_" + s, app, status})
        .Ignore();
  };
  // No underscore before the suffix, unlike the other ids: with the suffix `4711x123` this gives
  // `d_ready4711x123`, while `d_ready_4711x123` would not match the pattern for deployment ids.
  w.readyDeploymentID = "d_ready" + s;
  w.pendingDeploymentID = "d_pending" + s;
  w.otherDeploymentID = "d_other" + s;
  deployment(w.readyDeploymentID, w.ws, w.project1ID, w.app1ID, "ready");
  deployment(w.pendingDeploymentID, w.ws, w.project2ID, w.app2ID, "pending");
  // No project or app row is inserted for these two ids, so this insert relies on the schema not
  // enforcing such references.
  deployment(w.otherDeploymentID, w.otherWs, "proj_x_" + s, "app_x_" + s, "ready");
  // Row order is insertion order here (ascending primary key of a fresh table range).
  w.hostname1 = "b-" + s + ".velto.app";
  w.hostname2 = "a-" + s + ".velto.app";
  int n = 0;
  // The ids `fr_1_<s>` and `fr_2_<s>` rise in insertion order, while the names sort the other way
  // round, `a-` before `b-`. A list in row order can therefore be told from one sorted by name.
  for (const std::string* host : {&w.hostname1, &w.hostname2}) {
    db.Exec(
          "INSERT INTO frontline_routes (id, project_id, app_id, deployment_id, environment_id, "
          "fully_qualified_domain_name, created_at) VALUES (?, ?, ?, ?, ?, ?, 1)",
          {"fr_" + std::to_string(++n) + "_" + s, w.project1ID, w.app1ID, w.readyDeploymentID,
           "env_" + s, *host})
        .Ignore();
  }
  // Must stay after the last insert and before the return, or a partly filled world would be
  // handed out as a good one.
  if (Error err = db.err()) return err;
  (*pool)->Close().Ignore();
  return w;
}

}  // namespace velto::e2e
