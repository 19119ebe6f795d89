// The standard wire encoding of the contract's messages: the exact bytes of the requests
// the API sends, presence rules, open enums and fields unknown to this version.
#include <gtest/gtest.h>

#include <string>

#include "gen/proto/ctrl/v1/ctrlv1.h"

namespace ctrl::v1 {
namespace {

std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string HexOf(const std::string& ascii) { return Hex(ascii); }

TEST(Wire, CreateDeploymentRequestAsTheApiBuildsIt) {
  CreateDeploymentRequest req;
  req.set_project_id("proj_1");
  req.set_environment_slug("production");
  req.set_docker_image("nginx:1");
  req.mutable_git_commit()->set_branch("main");
  req.set_app_id("app_1");
  req.set_trigger(DEPLOYMENT_TRIGGER_API);
  req.set_triggered_by("key_1");
  EXPECT_EQ(Hex(req.SerializeAsString()),
            "0a06" + HexOf("proj_1") +             // 1 project_id
                "120a" + HexOf("production") +     // 2 environment_slug
                "1a07" + HexOf("nginx:1") +        // 3 docker_image
                "2206" + "3204" + HexOf("main") +  // 4 git_commit { 6 branch }
                "3a05" + HexOf("app_1") +          // 7 app_id
                "4002" +                           // 8 trigger = API
                "5205" + HexOf("key_1"));          // 10 triggered_by
}

TEST(Wire, CreateDeploymentRequestWithWholeCommit) {
  CreateDeploymentRequest req;
  req.set_project_id("p");
  auto* c = req.mutable_git_commit();
  c->set_commit_sha("abc");
  c->set_commit_message("fix");
  c->set_author_handle("ann");
  c->set_author_avatar_url("u");
  c->set_timestamp(1700000000000);
  c->set_branch("dev");
  req.set_trigger(DEPLOYMENT_TRIGGER_CLI);
  std::string commit = "0a03" + HexOf("abc") + "1203" + HexOf("fix") + "1a03" + HexOf("ann") +
                       "2201" + HexOf("u") + "2880d095ffbc31" + "3203" + HexOf("dev");
  EXPECT_EQ(commit.size() / 2, 30u);
  EXPECT_EQ(Hex(req.SerializeAsString()), "0a01" + HexOf("p") + "221e" + commit + "4003");
}

TEST(Wire, PresenceOfOptionalAndImplicitFields) {
  CreateDeploymentRequest req;
  // Absent commit: reads as empty, chained reads never fail, nothing on the wire.
  EXPECT_FALSE(req.has_git_commit());
  EXPECT_EQ(req.git_commit().branch(), "");
  // keyspace_id unset and set to "" read the same; only the second is written.
  EXPECT_EQ(req.keyspace_id(), "");
  EXPECT_EQ(req.SerializeAsString(), "");
  req.set_keyspace_id("");
  EXPECT_TRUE(req.has_keyspace_id());
  EXPECT_EQ(Hex(req.SerializeAsString()), "2a00");
  // An unspecified trigger and an empty reason are not written; repeated keeps its order.
  req.clear_keyspace_id();
  req.set_trigger(DEPLOYMENT_TRIGGER_UNSPECIFIED);
  req.add_command("a");
  req.add_command("b");
  req.set_trigger_reason("r");
  EXPECT_EQ(Hex(req.SerializeAsString()), "3201613201624a0172");
  // A present but empty commit is written as an empty message.
  CreateDeploymentRequest withCommit;
  withCommit.mutable_git_commit();
  EXPECT_EQ(Hex(withCommit.SerializeAsString()), "2200");
}

TEST(Wire, EmptyMessagesAreZeroBytes) {
  EXPECT_EQ(RollbackResponse().SerializeAsString(), "");
  EXPECT_EQ(DeleteCustomDomainResponse().SerializeAsString(), "");
  EXPECT_EQ(DeleteAppResponse().SerializeAsString(), "");
  EXPECT_EQ(LivenessRequest().SerializeAsString(), "");
  DeleteProjectResponse parsed;
  EXPECT_TRUE(parsed.ParseFromString(""));
  RebuildDeploymentRequest rebuild;
  rebuild.set_deployment_id("d");
  EXPECT_EQ(Hex(rebuild.SerializeAsString()), "0a0164");
}

TEST(Wire, OpenEnumsKeepUndeclaredNumbers) {
  CreateDeploymentResponse resp;
  resp.set_deployment_id("d");
  resp.set_status(static_cast<DeploymentStatus>(42));
  std::string bytes = resp.SerializeAsString();
  CreateDeploymentResponse back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_EQ(static_cast<int>(back.status()), 42);
  EXPECT_EQ(back.SerializeAsString(), bytes);
  EXPECT_EQ(DeploymentStatus_Name(back.status()), "");  // no declared name
  EXPECT_FALSE(DeploymentStatus_IsValid(42));
}

TEST(Wire, FieldsOfANewerContractSurvive) {
  // deployment_id "d" plus field 99 (varint 7) and field 100 (bytes "x").
  std::string bytes = std::string("\x0a\x01\x64", 3) + std::string("\x98\x06\x07", 3) +
                      std::string("\xa2\x06\x01x", 4);
  CreateDeploymentResponse resp;
  ASSERT_TRUE(resp.ParseFromString(bytes));
  EXPECT_EQ(resp.deployment_id(), "d");
  EXPECT_EQ(resp.SerializeAsString(), bytes);
}

TEST(Wire, MapKeepsLastValueAndOneofReplaces) {
  // secrets {key "k" value "1"}, secrets {key "k" value "2"}
  std::string entry1 = std::string("\x0a\x06\x0a\x01k\x12\x01\x31", 8);
  std::string entry2 = std::string("\x0a\x06\x0a\x01k\x12\x01\x32", 8);
  SecretsConfig cfg;
  ASSERT_TRUE(cfg.ParseFromString(entry1 + entry2));
  ASSERT_EQ(cfg.secrets().size(), 1u);
  EXPECT_EQ(cfg.secrets().at("k"), "2");
  EXPECT_TRUE(SecretsConfig().secrets().empty());

  ReportDeploymentStatusRequest r;
  r.mutable_update()->set_k8s_name("a");
  r.mutable_delete_()->set_k8s_name("b");
  EXPECT_EQ(r.change_case(), ReportDeploymentStatusRequest::kDelete);
  EXPECT_FALSE(r.has_update());

  DeploymentChangeEvent ev;
  ev.set_version(3);
  EXPECT_EQ(ev.event_case(), DeploymentChangeEvent::EVENT_NOT_SET);
  EXPECT_EQ(Hex(ev.SerializeAsString()), "0803");

  ApplyDeployment a;
  std::string without = a.SerializeAsString();
  a.set_build_id("");
  EXPECT_NE(a.SerializeAsString(), without);
}

}  // namespace
}  // namespace ctrl::v1
