/*
 * Implements the DeployService client by giving each of its six methods a separate typed Connect
 * client. The factory finds the service descriptor and trims the base URL, then the constructor
 * builds the six clients from these, one shared HTTP client and the caller's options. After that,
 * a call goes straight to the CallUnary of the matching client. Method names are resolved during
 * construction, so a name that the linked contract lacks panics there and not at the first call.
 */
#include "gen/proto/ctrl/v1/ctrlv1connect/deployment.connect.h"

#include <string>

#include "pkg/base/panic.h"
#include "pkg/connect/protocol.h"

namespace velto::ctrlv1connect {
namespace {

// Resolves an unqualified method name such as "Promote" within svc. The descriptor still belongs
// to the descriptor pool, so callers must not delete it.
const google::protobuf::MethodDescriptor* Method(const google::protobuf::ServiceDescriptor* svc,
                                                 std::string_view name) {
  const auto* m = svc->FindMethodByName(std::string(name));
  if (m == nullptr) Panic("ctrl.v1.DeployService has no method " + std::string(name));
  return m;
}

template <class Req, class Resp>
connect::Client<Req, Resp> MakeClient(const std::shared_ptr<connect::HTTPClient>& http,
                                      const std::string& base,
                                      const google::protobuf::ServiceDescriptor* svc,
                                      std::string_view procedure, std::string_view method,
                                      const std::vector<connect::ClientOption>& options) {
  // A fresh list per client, because the caller's options are reused for all six and each client
  // needs its own schema in front.
  std::vector<connect::ClientOption> all;
  all.reserve(options.size() + 1);
  // The schema goes first, so the caller's options follow it in the order they were given.
  all.push_back(connect::WithSchema(Method(svc, method)));
  all.insert(all.end(), options.begin(), options.end());
  return connect::Client<Req, Resp>(http, base + std::string(procedure), std::move(all));
}

class deployServiceClient final : public DeployServiceClient {
 public:
  // Expects base without a trailing slash, because the procedure constants begin with one. http is
  // handed to each MakeClient call by reference and must not be moved from in this list, as the
  // later initializers still need it. Members are initialized in declaration order, which this
  // list follows.
  deployServiceClient(std::shared_ptr<connect::HTTPClient> http, const std::string& base,
                      const google::protobuf::ServiceDescriptor* svc,
                      const std::vector<connect::ClientOption>& options)
      : createDeployment_(
            MakeClient<ctrlv1::CreateDeploymentRequest, ctrlv1::CreateDeploymentResponse>(
                http, base, svc, kDeployServiceCreateDeploymentProcedure, "CreateDeployment",
                options)),
        getDeployment_(MakeClient<ctrlv1::GetDeploymentRequest, ctrlv1::GetDeploymentResponse>(
            http, base, svc, kDeployServiceGetDeploymentProcedure, "GetDeployment", options)),
        rollback_(MakeClient<ctrlv1::RollbackRequest, ctrlv1::RollbackResponse>(
            http, base, svc, kDeployServiceRollbackProcedure, "Rollback", options)),
        promote_(MakeClient<ctrlv1::PromoteRequest, ctrlv1::PromoteResponse>(
            http, base, svc, kDeployServicePromoteProcedure, "Promote", options)),
        authorizeDeployment_(
            MakeClient<ctrlv1::AuthorizeDeploymentRequest, ctrlv1::AuthorizeDeploymentResponse>(
                http, base, svc, kDeployServiceAuthorizeDeploymentProcedure, "AuthorizeDeployment",
                options)),
        cancelDeployment_(
            MakeClient<ctrlv1::CancelDeploymentRequest, ctrlv1::CancelDeploymentResponse>(
                http, base, svc, kDeployServiceCancelDeploymentProcedure, "CancelDeployment",
                options)) {}

  // Like the five overrides after it, this adds no handling of its own: context and request go to
  // the method's client and its result, error or response, comes back unchanged.
  ResponseOf<ctrlv1::AuthorizeDeploymentResponse> AuthorizeDeployment(
      const Context& ctx, connect::Request<ctrlv1::AuthorizeDeploymentRequest>& req) override {
    return authorizeDeployment_.CallUnary(ctx, req);
  }
  ResponseOf<ctrlv1::CancelDeploymentResponse> CancelDeployment(
      const Context& ctx, connect::Request<ctrlv1::CancelDeploymentRequest>& req) override {
    return cancelDeployment_.CallUnary(ctx, req);
  }
  ResponseOf<ctrlv1::CreateDeploymentResponse> CreateDeployment(
      const Context& ctx, connect::Request<ctrlv1::CreateDeploymentRequest>& req) override {
    return createDeployment_.CallUnary(ctx, req);
  }
  ResponseOf<ctrlv1::GetDeploymentResponse> GetDeployment(
      const Context& ctx, connect::Request<ctrlv1::GetDeploymentRequest>& req) override {
    return getDeployment_.CallUnary(ctx, req);
  }
  ResponseOf<ctrlv1::PromoteResponse> Promote(
      const Context& ctx, connect::Request<ctrlv1::PromoteRequest>& req) override {
    return promote_.CallUnary(ctx, req);
  }
  ResponseOf<ctrlv1::RollbackResponse> Rollback(
      const Context& ctx, connect::Request<ctrlv1::RollbackRequest>& req) override {
    return rollback_.CallUnary(ctx, req);
  }

 private:
  // One client per method, since the request and response types are template parameters and the
  // URL and schema are fixed at construction.
  connect::Client<ctrlv1::CreateDeploymentRequest, ctrlv1::CreateDeploymentResponse>
      createDeployment_;
  connect::Client<ctrlv1::GetDeploymentRequest, ctrlv1::GetDeploymentResponse> getDeployment_;
  connect::Client<ctrlv1::RollbackRequest, ctrlv1::RollbackResponse> rollback_;
  connect::Client<ctrlv1::PromoteRequest, ctrlv1::PromoteResponse> promote_;
  connect::Client<ctrlv1::AuthorizeDeploymentRequest, ctrlv1::AuthorizeDeploymentResponse>
      authorizeDeployment_;
  connect::Client<ctrlv1::CancelDeploymentRequest, ctrlv1::CancelDeploymentResponse>
      cancelDeployment_;
};

}  // namespace

std::shared_ptr<DeployServiceClient> NewDeployServiceClient(
    std::shared_ptr<connect::HTTPClient> http, std::string_view baseURL,
    std::vector<connect::ClientOption> options) {
  // Lookup inside a file takes the name without its package, so "DeployService" and not
  // "ctrl.v1.DeployService". Going through the file handle also links the generated code that
  // registers the descriptor.
  const auto* svc = ctrlv1::File_ctrl_v1_deployment_proto()->FindServiceByName("DeployService");
  if (svc == nullptr) Panic("ctrl/v1/deployment.proto has no DeployService");
  return std::make_shared<deployServiceClient>(std::move(http),
                                               connect::TrimTrailingSlashes(baseURL), svc, options);
}

}  // namespace velto::ctrlv1connect
