// The shape of the ctrl.v1 contract as the runtime registered it: files, services, methods
// and their streaming kinds, message and enum counts, declared orders and index paths.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "gen/proto/ctrl/v1/ctrlv1.h"

namespace ctrl::v1 {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Accumulates counts over one descriptor tree or, in the Totals test, over the files together. A
// map field makes protobuf add a nested entry message with a key and a value field, so a single
// map raises messages by one, mapEntries by one and fields by two.
struct Totals {
  // Includes nested messages and map entries: of the 66 expected in total, 3 are map entries and
  // 63 are written out in the .proto files.
  int messages = 0;
  int mapEntries = 0;
  int enums = 0;
  // Members of oneofs count like other fields, and so do the key and value of map entries: 192 in
  // total, 6 of them from the 3 maps.
  int fields = 0;
};

// Adds d and then, by recursion, the messages nested in it at any depth. The counts go into the
// caller's t, so nothing has to be summed on the way back up. It takes only the enums declared
// inside messages; CountFile adds those at file scope.
void CountMessage(const Descriptor* d, Totals& t) {
  ++t.messages;
  if (d->options().map_entry()) ++t.mapEntries;
  t.fields += d->field_count();
  t.enums += d->enum_type_count();
  for (int i = 0; i < d->nested_type_count(); ++i) CountMessage(d->nested_type(i), t);
}

// Starts from zero for each file. File-scope enums are added here and nested ones in CountMessage,
// so an enum is counted in exactly one place.
Totals CountFile(const FileDescriptor* f) {
  Totals t;
  t.enums += f->enum_type_count();
  for (int i = 0; i < f->message_type_count(); ++i) CountMessage(f->message_type(i), t);
  return t;
}

// Pins the order of AllFiles(), which is alphabetical by file stem, as well as its contents. A new
// .proto file needs an entry here at its sorted position and in the per-file counts of the Totals
// test.
TEST(Contract, TenFilesInStemOrderAllRegistered) {
  const std::vector<std::string> names = {"ctrl/v1/acme.proto",       "ctrl/v1/app.proto",
                                          "ctrl/v1/cluster.proto",    "ctrl/v1/custom_domain.proto",
                                          "ctrl/v1/deployment.proto", "ctrl/v1/environment.proto",
                                          "ctrl/v1/ops.proto",        "ctrl/v1/project.proto",
                                          "ctrl/v1/secrets.proto",    "ctrl/v1/service.proto"};
  const auto& files = AllFiles();
  // A fatal check, because the loop indexes files by the positions of names.
  ASSERT_EQ(files.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    // Ends the test on a null handle, since the lines after it dereference the pointer.
    ASSERT_NE(files[i], nullptr);
    EXPECT_EQ(files[i]->name(), names[i]);
    EXPECT_EQ(files[i]->package(), "ctrl.v1");
    EXPECT_EQ(files[i]->syntax(), FileDescriptor::SYNTAX_PROTO3);
    // Compares pointers, not contents: the handle has to be the very descriptor that the generated
    // pool holds under this name.
    EXPECT_EQ(DescriptorPool::generated_pool()->FindFileByName(names[i]), files[i]);
    // Only the cluster file imports, and only the deployment file.
    if (names[i] == "ctrl/v1/cluster.proto") {
      // Fatal, so that dependency(0) below is read only when an import exists.
      ASSERT_EQ(files[i]->dependency_count(), 1);
      EXPECT_EQ(files[i]->dependency(0)->name(), "ctrl/v1/deployment.proto");
    } else {
      EXPECT_EQ(files[i]->dependency_count(), 0);
    }
  }
}

// Sums the counts of CountFile over the files. An added message, field, enum or method makes the
// matching number change, so a deliberate contract change has to update the expected values here.
TEST(Contract, Totals) {
  Totals all;
  int services = 0, methods = 0;
  std::map<std::string, int> messagesPerFile;
  for (const FileDescriptor* f : AllFiles()) {
    Totals t = CountFile(f);
    // Keyed by file name, so the final comparison reports which file gained or lost a message. The
    // ten expected values add up to the 66 above.
    messagesPerFile[f->name()] = t.messages;
    all.messages += t.messages;
    all.mapEntries += t.mapEntries;
    all.enums += t.enums;
    all.fields += t.fields;
    services += f->service_count();
    for (int i = 0; i < f->service_count(); ++i) methods += f->service(i)->method_count();
  }
  EXPECT_EQ(services, 9);
  EXPECT_EQ(methods, 23);
  EXPECT_EQ(all.messages, 66);
  EXPECT_EQ(all.mapEntries, 3);
  EXPECT_EQ(all.enums, 7);
  EXPECT_EQ(all.fields, 192);
  // The whole map is compared, so an extra or absent file fails too. The 2 for secrets.proto are
  // SecretsConfig and the entry message of its secrets map.
  EXPECT_EQ(messagesPerFile, (std::map<std::string, int>{{"ctrl/v1/acme.proto", 2},
                                                         {"ctrl/v1/app.proto", 4},
                                                         {"ctrl/v1/cluster.proto", 23},
                                                         {"ctrl/v1/custom_domain.proto", 6},
                                                         {"ctrl/v1/deployment.proto", 19},
                                                         {"ctrl/v1/environment.proto", 2},
                                                         {"ctrl/v1/ops.proto", 2},
                                                         {"ctrl/v1/project.proto", 4},
                                                         {"ctrl/v1/secrets.proto", 2},
                                                         {"ctrl/v1/service.proto", 2}}));
}

// Builds one row per method from the descriptors and compares the list with the table. Rows follow
// the order of AllFiles(), then of services in a file, then of methods in a service, so reordering
// declarations fails just as renaming does.
TEST(Contract, ServicesMethodsAndStreamingKinds) {
  // "service/method" -> "request response kind", in declared order per service.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"ctrl.v1.AcmeService/VerifyCertificate",
       "VerifyCertificateRequest VerifyCertificateResponse unary"},
      {"ctrl.v1.AppService/CreateApp", "CreateAppRequest CreateAppResponse unary"},
      {"ctrl.v1.AppService/DeleteApp", "DeleteAppRequest DeleteAppResponse unary"},
      {"ctrl.v1.ClusterService/WatchDeploymentChanges",
       "WatchDeploymentChangesRequest DeploymentChangeEvent server"},
      {"ctrl.v1.ClusterService/SyncDesiredState",
       "SyncDesiredStateRequest DeploymentChangeEvent server"},
      {"ctrl.v1.ClusterService/GetDesiredDeploymentState",
       "GetDesiredDeploymentStateRequest DeploymentState unary"},
      {"ctrl.v1.ClusterService/ReportDeploymentStatus",
       "ReportDeploymentStatusRequest ReportDeploymentStatusResponse unary"},
      {"ctrl.v1.ClusterService/ReportInstanceEvents",
       "ReportInstanceEventsRequest ReportInstanceEventsResponse unary"},
      {"ctrl.v1.ClusterService/Heartbeat", "HeartbeatRequest HeartbeatResponse unary"},
      {"ctrl.v1.CustomDomainService/AddCustomDomain",
       "AddCustomDomainRequest AddCustomDomainResponse unary"},
      {"ctrl.v1.CustomDomainService/DeleteCustomDomain",
       "DeleteCustomDomainRequest DeleteCustomDomainResponse unary"},
      {"ctrl.v1.CustomDomainService/RetryVerification",
       "RetryVerificationRequest RetryVerificationResponse unary"},
      {"ctrl.v1.DeployService/CreateDeployment",
       "CreateDeploymentRequest CreateDeploymentResponse unary"},
      {"ctrl.v1.DeployService/GetDeployment", "GetDeploymentRequest GetDeploymentResponse unary"},
      {"ctrl.v1.DeployService/Rollback", "RollbackRequest RollbackResponse unary"},
      {"ctrl.v1.DeployService/Promote", "PromoteRequest PromoteResponse unary"},
      {"ctrl.v1.DeployService/AuthorizeDeployment",
       "AuthorizeDeploymentRequest AuthorizeDeploymentResponse unary"},
      {"ctrl.v1.DeployService/CancelDeployment",
       "CancelDeploymentRequest CancelDeploymentResponse unary"},
      {"ctrl.v1.EnvironmentService/CreateEnvironment",
       "CreateEnvironmentRequest CreateEnvironmentResponse unary"},
      {"ctrl.v1.OpsService/RebuildDeployment",
       "RebuildDeploymentRequest RebuildDeploymentResponse unary"},
      {"ctrl.v1.ProjectService/CreateProject", "CreateProjectRequest CreateProjectResponse unary"},
      {"ctrl.v1.ProjectService/DeleteProject", "DeleteProjectRequest DeleteProjectResponse unary"},
      {"ctrl.v1.CtrlService/Liveness", "LivenessRequest LivenessResponse unary"},
  };
  std::vector<std::pair<std::string, std::string>> got;
  for (const FileDescriptor* f : AllFiles()) {
    for (int s = 0; s < f->service_count(); ++s) {
      const auto* svc = f->service(s);
      for (int m = 0; m < svc->method_count(); ++m) {
        const auto* md = svc->method(m);
        // Maps the two streaming flags to one word: neither is unary, only the response streamed
        // is server, only the request is client, both is bidi. WatchDeploymentChanges streams only
        // its response and gives "server".
        std::string kind = md->client_streaming() ? (md->server_streaming() ? "bidi" : "client")
                                                  : (md->server_streaming() ? "server" : "unary");
        // The service is written with its package and the message types without it, as in
        // "ctrl.v1.AppService/CreateApp" and "CreateAppRequest CreateAppResponse unary".
        got.emplace_back(svc->full_name() + "/" + md->name(),
                         md->input_type()->name() + " " + md->output_type()->name() + " " + kind);
      }
    }
  }
  // Vector equality compares length and position, so the 23 rows must match one for one.
  EXPECT_EQ(got, want);
  // Looks the service up by its full name in the pool, a different route from the walk through
  // AllFiles() above.
  const auto* acme = DescriptorPool::generated_pool()->FindServiceByName("ctrl.v1.AcmeService");
  ASSERT_NE(acme, nullptr);
  EXPECT_NE(acme->FindMethodByName("VerifyCertificate"), nullptr);
}

// The serialized descriptors match the contract byte for byte in size, which pins every
// name, number, type, option and the empty method options outside the cluster file.
TEST(Contract, SerializedDescriptorSizes) {
  // Only these four files have a pinned size; the option checks in the loop run for all ten.
  const std::map<std::string, size_t> want = {{"ctrl/v1/acme.proto", 427},
                                              {"ctrl/v1/custom_domain.proto", 1471},
                                              {"ctrl/v1/ops.proto", 460},
                                              {"ctrl/v1/cluster.proto", 4870}};
  for (const FileDescriptor* f : AllFiles()) {
    google::protobuf::FileDescriptorProto proto;
    f->CopyTo(&proto);
    // CopyTo leaves out the JSON names of fields, which count towards the pinned sizes. This call
    // fills them into a proto that CopyTo has already populated, so it has to come second.
    f->CopyJsonNameTo(&proto);
    for (int s = 0; s < proto.service_size(); ++s) {
      for (const auto& m : proto.service(s).method()) {
        // Presence is what counts: has_options() is true even for an options message with nothing
        // in it. Methods of the cluster file must have none, those of other files must have one.
        EXPECT_EQ(m.has_options(), f->name() != "ctrl/v1/cluster.proto") << m.name();
      }
    }
    EXPECT_EQ(proto.options().go_package(), "github.com/velto/veltoapi/gen/proto/ctrl/v1;ctrlv1");
    EXPECT_EQ(proto.options().java_package(), "com.ctrl.v1");
    // The escapes stand for single backslashes in the option's text.
    EXPECT_EQ(proto.options().php_metadata_namespace(), "Ctrl\\V1\\GPBMetadata");
    if (auto it = want.find(f->name()); it != want.end()) {
      EXPECT_EQ(proto.ByteSizeLong(), it->second) << f->name();
    }
  }
  // Checked outside the loop because the outer class name differs from file to file, unlike the
  // three options above.
  EXPECT_EQ(File_ctrl_v1_deployment_proto()->options().java_outer_classname(), "DeploymentProto");
  EXPECT_EQ(File_ctrl_v1_custom_domain_proto()->options().java_outer_classname(),
            "CustomDomainProto");
}

// Here value(i) takes a position in the declaration and number() gives the wire number. The two
// differ in this enum: position 2 carries number 7 and position 6 carries number 8, so sorting the
// values by number would break the test.
TEST(Contract, DeploymentStatusKeepsDeclaredOrder) {
  const EnumDescriptor* e = DeploymentStatus_descriptor();
  // Fatal, because the lookups by position below need the values to exist.
  ASSERT_EQ(e->value_count(), 14);
  EXPECT_EQ(e->value(2)->name(), "DEPLOYMENT_STATUS_STARTING");
  EXPECT_EQ(e->value(2)->number(), 7);
  EXPECT_EQ(e->value(6)->name(), "DEPLOYMENT_STATUS_FINALIZING");
  EXPECT_EQ(e->value(6)->number(), 8);
  EXPECT_EQ(DeploymentTrigger_Name(DEPLOYMENT_TRIGGER_VELTO), "DEPLOYMENT_TRIGGER_VELTO");
  EXPECT_EQ(CustomDomainStatus_Name(CUSTOM_DOMAIN_STATUS_VERIFIED),
            "CUSTOM_DOMAIN_STATUS_VERIFIED");
  // Every enum's zero value is its prefix followed by UNSPECIFIED.
  for (const EnumDescriptor* en :
       {DeploymentStatus_descriptor(), DeploymentTrigger_descriptor(), SourceType_descriptor(),
        Health_descriptor(), ReportDeploymentStatusRequest_Update_Instance_Status_descriptor(),
        CustomDomainStatus_descriptor(), EnvironmentType_descriptor()}) {
    // Looks up by number, not position. The list holds seven enums, the same number that the
    // Totals test expects, so a new enum belongs in both places.
    const auto* zero = en->FindValueByNumber(0);
    ASSERT_NE(zero, nullptr) << en->full_name();
    EXPECT_TRUE(zero->name().ends_with("_UNSPECIFIED")) << zero->name();
  }
}

// Covers positions, names and presence. index() is zero-based within the direct parent, which is
// the file for a top-level message and the enclosing message for a nested one. Declaring something
// earlier in the same parent shifts these numbers even when field numbers stay put.
TEST(Contract, IndexPathsNamesAndPresence) {
  EXPECT_EQ(CreateDeploymentResponse::descriptor()->index(), 2);
  // The compiler names a map's entry message after its field, in camel case with "Entry" added:
  // environment_variables becomes EnvironmentVariablesEntry.
  const Descriptor* entry =
      Deployment::descriptor()->FindNestedTypeByName("EnvironmentVariablesEntry");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(Deployment::descriptor()->index(), 5);
  // Counted among the messages nested in Deployment, not among those of the file.
  EXPECT_EQ(entry->index(), 0);
  EXPECT_TRUE(entry->options().map_entry());
  EXPECT_EQ(RetryVerificationResponse::descriptor()->index(), 5);
  EXPECT_EQ(CustomDomainStatus_descriptor()->index(), 0);
  // The C++ class joins nesting levels with underscores, while the descriptor's full name uses
  // dots.
  EXPECT_EQ(ReportDeploymentStatusRequest_Update_Instance::descriptor()->full_name(),
            "ctrl.v1.ReportDeploymentStatusRequest.Update.Instance");
  EXPECT_EQ(HeartbeatRequest::descriptor()->index(), 18);

  // app_id is declared fifth although its number is 21.
  EXPECT_EQ(Deployment::descriptor()->field(4)->name(), "app_id");
  // Position 4 and number 21 are independent; only the number appears in the binary encoding.
  EXPECT_EQ(Deployment::descriptor()->field(4)->number(), 21);
  EXPECT_EQ(Deployment::descriptor()->FindFieldByName("git_commit_author_avatar_url")->json_name(),
            "gitCommitAuthorAvatarUrl");
  // triggered_by (10) is declared before trigger_reason (9).
  const Descriptor* req = CreateDeploymentRequest::descriptor();
  EXPECT_EQ(req->field(8)->name(), "triggered_by");
  EXPECT_EQ(req->field(9)->name(), "trigger_reason");

  // The synthetic oneofs of optional fields.
  const FieldDescriptor* keyspace = req->FindFieldByName("keyspace_id");
  // A proto3 optional field is wrapped in a one-member oneof named "_" plus the field name.
  // containing_oneof() returns that synthetic oneof as well, which is how the descriptor shows
  // that presence is tracked.
  ASSERT_NE(keyspace->containing_oneof(), nullptr);
  EXPECT_EQ(keyspace->containing_oneof()->name(), "_keyspace_id");
  EXPECT_EQ(req->FindFieldByName("git_commit")->containing_oneof()->name(), "_git_commit");
  EXPECT_EQ(
      Topology::descriptor()->FindFieldByName("ephemeral_storage")->containing_oneof()->name(),
      "_ephemeral_storage");
  // Real oneofs of the cluster file.
  EXPECT_EQ(ReportDeploymentStatusRequest::descriptor()->field(0)->name(), "region");
  // No leading underscore here: "state" is a oneof declared in the contract, in contrast to the
  // synthetic ones above.
  EXPECT_EQ(InstanceEvent::descriptor()->FindFieldByName("waiting")->containing_oneof()->name(),
            "state");
  // Pointer equality shows that the field refers to this exact message type, not to another one of
  // the same name.
  EXPECT_EQ(ApplyDeployment::descriptor()->FindFieldByName("ephemeral_storage")->message_type(),
            EphemeralStorage::descriptor());
}

}  // namespace
}  // namespace ctrl::v1
