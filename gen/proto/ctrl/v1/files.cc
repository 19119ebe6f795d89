/*
 * Gives access to the descriptors of the ten ctrl.v1 .proto files, one function per file plus an
 * ordered array of them all. Each function asks a message class for its descriptor and returns the
 * file that declares it; the descriptors stay owned by protobuf.
 */
#include "gen/proto/ctrl/v1/ctrlv1.h"

namespace ctrl::v1 {

// Each handle goes through a message of its file, so that using any handle links that
// file's generated code (and with it, its registration) into the program.
const google::protobuf::FileDescriptor* File_ctrl_v1_acme_proto() {
  return VerifyCertificateRequest::descriptor()->file();
}
const google::protobuf::FileDescriptor* File_ctrl_v1_app_proto() {
  return CreateAppRequest::descriptor()->file();
}
const google::protobuf::FileDescriptor* File_ctrl_v1_cluster_proto() {
  // Any message of cluster.proto would do. If RegionKey moved to another .proto file, this would
  // return that file instead.
  return RegionKey::descriptor()->file();
}
const google::protobuf::FileDescriptor* File_ctrl_v1_custom_domain_proto() {
  return AddCustomDomainRequest::descriptor()->file();
}
const google::protobuf::FileDescriptor* File_ctrl_v1_deployment_proto() {
  return CreateDeploymentRequest::descriptor()->file();
}
const google::protobuf::FileDescriptor* File_ctrl_v1_environment_proto() {
  return CreateEnvironmentRequest::descriptor()->file();
}
const google::protobuf::FileDescriptor* File_ctrl_v1_ops_proto() {
  return RebuildDeploymentRequest::descriptor()->file();
}
const google::protobuf::FileDescriptor* File_ctrl_v1_project_proto() {
  return CreateProjectRequest::descriptor()->file();
}
const google::protobuf::FileDescriptor* File_ctrl_v1_secrets_proto() {
  return SecretsConfig::descriptor()->file();
}
const google::protobuf::FileDescriptor* File_ctrl_v1_service_proto() {
  return LivenessRequest::descriptor()->file();
}

// The array is filled on the first call, which C++ makes thread-safe for a local static, and later
// calls return the same one. Its order is alphabetical by file stem, and the contract tests rely
// on it.
const std::array<const google::protobuf::FileDescriptor*, kFileCount>& AllFiles() {
  static const std::array<const google::protobuf::FileDescriptor*, kFileCount> files = {
      File_ctrl_v1_acme_proto(),       File_ctrl_v1_app_proto(),
      File_ctrl_v1_cluster_proto(),    File_ctrl_v1_custom_domain_proto(),
      File_ctrl_v1_deployment_proto(), File_ctrl_v1_environment_proto(),
      File_ctrl_v1_ops_proto(),        File_ctrl_v1_project_proto(),
      File_ctrl_v1_secrets_proto(),    File_ctrl_v1_service_proto(),
  };
  return files;
}

}  // namespace ctrl::v1
