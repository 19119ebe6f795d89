/*
 * Carries each method of the deployment service as one traced Connect call. The methods differ
 * only in their message types, their span name and the inner method that their lambda picks;
 * Traced does the rest, from opening the span to handing back the message or the error. Beyond the
 * shared inner client no state is kept, so calls need no particular order.
 */
#include "gen/rpc/ctrl/connect_client.h"

#include <string_view>

#include "pkg/connect/error.h"
#include "pkg/otel/tracing/tracing.h"

namespace velto::ctrl {
namespace {

// One traced call: `call` performs the Connect call on the derived context.
template <class Resp, class Req, class Call>
Result<Resp> Traced(const Context& parent, std::string_view spanName, const Req& msg, Call&& call) {
  // The call has to run on the derived ctx and not on parent, or the inner client would not find
  // this span as the current one.
  auto [ctx, span] = tracing::Start(parent, spanName);
  connect::Request<Req> req(msg);
  Result<std::unique_ptr<connect::Response<Resp>>> resp = call(ctx, req);
  if (!resp.ok()) {
    Error err = resp.error();
    // not_found is an answer the caller expects, not a failure of the call.
    if (connect::CodeOf(err) != connect::Code::kNotFound) tracing::RecordError(span, err);
    // Ended after any RecordError, since in OpenTelemetry an ended span ignores later changes.
    span.End();
    return err;
  }
  span.End();
  // The response dies with resp at the end of this function, so its message is moved out rather
  // than copied.
  return std::move((*resp)->Msg());
}

}  // namespace

Result<ctrlv1::AuthorizeDeploymentResponse> ConnectDeployServiceClient::AuthorizeDeployment(
    const Context& ctx, const ctrlv1::AuthorizeDeploymentRequest& req) {
  // Resp is spelled out because no argument's type reveals it; Req and Call are deduced. The
  // lambda may capture by reference, as Traced runs it before returning.
  return Traced<ctrlv1::AuthorizeDeploymentResponse>(
      ctx, "DeployService.AuthorizeDeployment", req,
      [&](const Context& c, auto& r) { return inner_->AuthorizeDeployment(c, r); });
}

Result<ctrlv1::CancelDeploymentResponse> ConnectDeployServiceClient::CancelDeployment(
    const Context& ctx, const ctrlv1::CancelDeploymentRequest& req) {
  return Traced<ctrlv1::CancelDeploymentResponse>(
      ctx, "DeployService.CancelDeployment", req,
      [&](const Context& c, auto& r) { return inner_->CancelDeployment(c, r); });
}

Result<ctrlv1::CreateDeploymentResponse> ConnectDeployServiceClient::CreateDeployment(
    const Context& ctx, const ctrlv1::CreateDeploymentRequest& req) {
  return Traced<ctrlv1::CreateDeploymentResponse>(
      ctx, "DeployService.CreateDeployment", req,
      [&](const Context& c, auto& r) { return inner_->CreateDeployment(c, r); });
}

Result<ctrlv1::GetDeploymentResponse> ConnectDeployServiceClient::GetDeployment(
    const Context& ctx, const ctrlv1::GetDeploymentRequest& req) {
  return Traced<ctrlv1::GetDeploymentResponse>(
      ctx, "DeployService.GetDeployment", req,
      [&](const Context& c, auto& r) { return inner_->GetDeployment(c, r); });
}

Result<ctrlv1::PromoteResponse> ConnectDeployServiceClient::Promote(
    const Context& ctx, const ctrlv1::PromoteRequest& req) {
  return Traced<ctrlv1::PromoteResponse>(
      ctx, "DeployService.Promote", req,
      [&](const Context& c, auto& r) { return inner_->Promote(c, r); });
}

Result<ctrlv1::RollbackResponse> ConnectDeployServiceClient::Rollback(
    const Context& ctx, const ctrlv1::RollbackRequest& req) {
  return Traced<ctrlv1::RollbackResponse>(
      ctx, "DeployService.Rollback", req,
      [&](const Context& c, auto& r) { return inner_->Rollback(c, r); });
}

std::shared_ptr<ConnectDeployServiceClient> NewConnectDeployServiceClient(
    std::shared_ptr<ctrlv1connect::DeployServiceClient> inner) {
  return std::make_shared<ConnectDeployServiceClient>(std::move(inner));
}

}  // namespace velto::ctrl
