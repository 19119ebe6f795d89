/*
 * Checks that a principal decides from its own permissions, that copies are independent, and that
 * a granted check allocates nothing. For the last point the file replaces the global allocation
 * functions of the whole test binary and counts calls while a flag is set.
 */
#include "pkg/auth/principal/principal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "pkg/fault/fault.h"

// Counts heap allocations while `gCounting` is set, to hold evaluation to its promise of
// not allocating per leaf.
namespace {
std::atomic<bool> gCounting{false};
std::atomic<long> gAllocations{0};
}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The default array and nothrow forms forward to this function, so their allocations are counted
// as well.
void* operator new(std::size_t size) {
  if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1);
  // malloc may return null for a size of 0, which would look like exhausted memory here, so at
  // least one byte is requested.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory now comes from malloc, so both delete forms must release it with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace velto::principal {
namespace {

using rbac::Or;
using rbac::T;

Principal KeyPrincipal(std::vector<std::string> permissions) {
  Principal p;
  p.Version = "v1";
  p.Subject = {"key_1", "api key", "apikey"};
  p.Type = "API_KEY";
  // The source takes a copy; this has to come before the list is moved into the permission set
  // below.
  p.Source = std::make_shared<KeySource>("key_1", permissions);
  p.WorkspaceID = "ws_1";
  p.Permissions = std::move(permissions);
  return p;
}

rbac::PermissionQuery CreateDeployment(const std::string& projectID) {
  return Or(T({"project", "*", "create_deployment"}),
            T({"project", projectID, "create_deployment"}));
}

TEST(Principal, AuthorizeChecksItsOwnPermissions) {
  struct Case {
    std::vector<std::string> permissions;
    std::string denial;  // public message; empty when granted
  };
  // The third case is denied because one permission names another project and the other grants
  // reading only. The expected text lists the required permissions in query order and the held
  // ones in the order given.
  const std::vector<Case> cases = {
      {{"project.*.create_deployment"}, ""},
      {{"project.p_1.create_deployment"}, ""},
      {{"project.p_2.create_deployment", "project.*.read_deployment"},
       "Missing one of these permissions: ['project.*.create_deployment', "
       "'project.p_1.create_deployment'], have: ['project.p_2.create_deployment', "
       "'project.*.read_deployment']"},
      {{},
       "Missing one of these permissions: ['project.*.create_deployment', "
       "'project.p_1.create_deployment'], have: []"},
  };
  for (const auto& c : cases) {
    Principal p = KeyPrincipal(c.permissions);
    Error err = p.Authorize(CreateDeployment("p_1"));
    if (c.denial.empty()) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    EXPECT_EQ(fault::GetCode(err), "err:velto:authentication:insufficient_permissions");
    EXPECT_EQ(fault::UserFacingMessage(err), c.denial);
  }
}

TEST(Principal, CopiesKeepTheirPermissionsAndSource) {
  Principal original = KeyPrincipal({"project.*.create_deployment"});
  Principal copy = original;
  original.Permissions = std::vector<std::string>{};
  // Any project ID would pass here, because the first branch of the query asks for the wildcard
  // permission, which the copy still holds.
  EXPECT_FALSE(copy.Authorize(CreateDeployment("p_9")));
  EXPECT_TRUE(original.Authorize(CreateDeployment("p_9")));
  const auto* source = dynamic_cast<const KeySource*>(copy.Source.get());
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->KeyID, "key_1");
  EXPECT_EQ(source->Permissions, std::vector<std::string>{"project.*.create_deployment"});
}

TEST(Principal, GrantedEvaluationDoesNotAllocate) {
  std::vector<std::string> permissions;
  for (int i = 0; i < 500; ++i) {
    permissions.push_back("project.p_" + std::to_string(i) + ".read_deployment");
  }
  // Longer than the inline buffer of common std::string implementations, so a string built or
  // copied for this permission during the check would show up as an allocation.
  permissions.push_back("project.p_long_identifier_beyond_small_strings.create_deployment");
  Principal p = KeyPrincipal(permissions);
  // The "and" needs both parts: the first is met only by its second alternative, the long project
  // ID, and the other by the last entry of the loop.
  rbac::PermissionQuery query = rbac::PermissionQuery(
      "and", "",
      {Or(T({"project", "*", "create_deployment"}),
          T({"project", "p_long_identifier_beyond_small_strings", "create_deployment"})),
       T({"project", "p_499", "read_deployment"})});

  gAllocations = 0;
  gCounting = true;
  Error err = p.Authorize(query);
  bool granted = !err;
  // Counting stops before the expectations run, since the test framework may allocate too.
  gCounting = false;
  EXPECT_TRUE(granted);
  EXPECT_EQ(gAllocations.load(), 0);

  // The counter itself works: a denial writes its text and so allocates.
  gAllocations = 0;
  gCounting = true;
  Error denied = p.Authorize(CreateDeployment("p_none"));
  gCounting = false;
  EXPECT_TRUE(denied);
  EXPECT_GT(gAllocations.load(), 0);
}

}  // namespace
}  // namespace velto::principal
