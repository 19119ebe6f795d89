// The rows the whole-program tests run against: workspaces, root keys in every state the
// key rules know, projects, apps, deployments and host names. Every id and token carries a
// suffix unique to the test process, so parallel test processes share one database.
#pragma once

#include <string>

#include "pkg/base/result.h"

namespace velto::e2e {

struct World {
  std::string suffix;
  // Workspaces: the platform's root workspace holding the keys, the customer's workspace
  // they act for, another customer's, and a disabled one.
  std::string rootWs, ws, otherWs, disabledWs;
  // Tokens (the secret a caller sends) and the ids of their keys.
  std::string goodToken, goodKeyID;        // acts for ws, may create and read everywhere
  std::string limitedToken, limitedKeyID;  // acts for ws, only in project1
  std::string noPermsToken;                // acts for ws, no permissions
  std::string disabledToken;               // enabled = false
  std::string wsDisabledToken;             // its own workspace is disabled
  std::string notRootToken;                // valid, but acts for no workspace
  std::string otherToken;                  // acts for otherWs, every permission
  // ws: project1 "web-<s>" with app "frontend", project2 "api-<s>" with app "backend".
  std::string project1ID, project1Slug, app1ID, project2ID, project2Slug, app2ID;
  // Deployments: ready in project1 with two host names (in row order); pending in project2
  // without host names; one of otherWs; an unknown status value cannot exist in the schema.
  std::string readyDeploymentID, pendingDeploymentID, otherDeploymentID;
  std::string hostname1, hostname2;
};

// Inserts a fresh world through `dsn` (the test database).
Result<World> SeedWorld(const std::string& dsn);

}  // namespace velto::e2e
