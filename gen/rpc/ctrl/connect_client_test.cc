// The traced wrapper over a fake Connect client: span names, error status, and errors
// returned as the very same values.
#include "gen/rpc/ctrl/connect_client.h"

#include <gtest/gtest.h>

#include "pkg/otel/tracing/tracingtest/tracingtest.h"

namespace velto::ctrl {
namespace {

using connect::Code;

// Answers every method with `err` when set, else with an empty response; remembers the
// context and request of the last call.
class FakeInner final : public ctrlv1connect::DeployServiceClient {
 public:
  // Null by default, which Answer takes as success.
  Error err;
  // First part of the id that CreateDeployment returns: with project proj_1 the answer is
  // "d_1:proj_1", which shows that the request's fields reached the inner client.
  std::string createdId = "d_1";
  bool sawSpan = false;
  // Starts at 99 so that a test expecting 0 headers passes only if Answer has run and stored a
  // real count.
  size_t requestHeaders = 99;

  template <class Resp, class Req>
  ctrlv1connect::ResponseOf<Resp> Answer(const Context& ctx, connect::Request<Req>& req) {
    // Read from the context handed in: with a caller that has no span of its own, this is true
    // only if the wrapper passed on its derived context.
    sawSpan = tracing::SpanFromContext(ctx).Context().IsValid();
    requestHeaders = req.header().size();
    if (err) return err;
    return std::make_unique<connect::Response<Resp>>();
  }

  ctrlv1connect::ResponseOf<ctrlv1::AuthorizeDeploymentResponse> AuthorizeDeployment(
      const Context& ctx, connect::Request<ctrlv1::AuthorizeDeploymentRequest>& r) override {
    return Answer<ctrlv1::AuthorizeDeploymentResponse>(ctx, r);
  }
  ctrlv1connect::ResponseOf<ctrlv1::CancelDeploymentResponse> CancelDeployment(
      const Context& ctx, connect::Request<ctrlv1::CancelDeploymentRequest>& r) override {
    return Answer<ctrlv1::CancelDeploymentResponse>(ctx, r);
  }
  ctrlv1connect::ResponseOf<ctrlv1::CreateDeploymentResponse> CreateDeployment(
      const Context& ctx, connect::Request<ctrlv1::CreateDeploymentRequest>& r) override {
    auto resp = Answer<ctrlv1::CreateDeploymentResponse>(ctx, r);
    // Only a successful answer holds a response to write to, so the id is set after the check.
    if (resp.ok()) (*resp)->Msg().set_deployment_id(createdId + ":" + r.Msg().project_id());
    return resp;
  }
  ctrlv1connect::ResponseOf<ctrlv1::GetDeploymentResponse> GetDeployment(
      const Context& ctx, connect::Request<ctrlv1::GetDeploymentRequest>& r) override {
    return Answer<ctrlv1::GetDeploymentResponse>(ctx, r);
  }
  ctrlv1connect::ResponseOf<ctrlv1::PromoteResponse> Promote(
      const Context& ctx, connect::Request<ctrlv1::PromoteRequest>& r) override {
    return Answer<ctrlv1::PromoteResponse>(ctx, r);
  }
  ctrlv1connect::ResponseOf<ctrlv1::RollbackResponse> Rollback(
      const Context& ctx, connect::Request<ctrlv1::RollbackRequest>& r) override {
    return Answer<ctrlv1::RollbackResponse>(ctx, r);
  }
};

TEST(ConnectDeployServiceClient, SuccessEndsSpanWithoutError) {
  tracingtest::Recorder recorder;
  auto inner = std::make_shared<FakeInner>();
  auto client = NewConnectDeployServiceClient(inner);
  ctrlv1::CreateDeploymentRequest req;
  req.set_project_id("proj_1");
  auto resp = client->CreateDeployment(Context::Background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->deployment_id(), "d_1:proj_1");
  EXPECT_TRUE(inner->sawSpan);           // the call runs under the span
  EXPECT_EQ(inner->requestHeaders, 0u);  // no extra headers
  auto spans = recorder.Ended();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "DeployService.CreateDeployment");
  // Success leaves the status unset instead of marking it as OK, because Traced touches the status
  // only by way of RecordError.
  EXPECT_EQ(spans[0].status, tracing::StatusCode::kUnset);
  EXPECT_TRUE(spans[0].attributes.empty());
}

// Takes the failure path of Traced with four errors. Only not_found leaves the span's status
// unset; the other three mark it failed, among them a plain error that was not made by the connect
// package.
TEST(ConnectDeployServiceClient, ErrorsAreReturnedUnchangedAndRecordedUnlessNotFound) {
  struct Case {
    const char* name;
    Error err;
    tracing::StatusCode status;
  };
  Error cause = errors::New("socket closed");
  const Case cases[] = {
      {"not found is an answer", connect::NewError(Code::kNotFound, "no such project"),
       tracing::StatusCode::kUnset},
      {"unauthenticated", connect::NewError(Code::kUnauthenticated, "bad token"),
       tracing::StatusCode::kError},
      {"unavailable with cause", connect::NewErrorWithCause(Code::kUnavailable, cause),
       tracing::StatusCode::kError},
      {"not an RPC error", errors::New("plain"), tracing::StatusCode::kError},
  };
  for (const auto& c : cases) {
    // A new recorder and a new fake for each case, so the count of 1 and spans[0] concern this
    // case alone.
    tracingtest::Recorder recorder;
    auto inner = std::make_shared<FakeInner>();
    inner->err = c.err;
    auto client = NewConnectDeployServiceClient(inner);
    auto resp = client->CreateDeployment(Context::Background(), {});
    ASSERT_FALSE(resp.ok()) << c.name;
    EXPECT_TRUE(resp.error() == c.err) << c.name;  // the very same error value
    auto spans = recorder.Ended();
    ASSERT_EQ(spans.size(), 1u) << c.name;
    EXPECT_EQ(spans[0].status, c.status) << c.name;
    if (c.status == tracing::StatusCode::kError) {
      EXPECT_EQ(spans[0].statusDescription, c.err.Text()) << c.name;
    }
  }
}

// Each method fails on purpose, so its span must show both its own name and the error status. This
// catches a span name or an inner method copied from a neighbour and left unchanged.
TEST(ConnectDeployServiceClient, EverySpanIsNamedAfterItsMethod) {
  tracingtest::Recorder recorder;
  auto inner = std::make_shared<FakeInner>();
  inner->err = connect::NewError(Code::kInternal, "x");
  auto client = NewConnectDeployServiceClient(inner);
  Context ctx = Context::Background();
  EXPECT_FALSE(client->AuthorizeDeployment(ctx, {}).ok());
  EXPECT_FALSE(client->CancelDeployment(ctx, {}).ok());
  EXPECT_FALSE(client->CreateDeployment(ctx, {}).ok());
  EXPECT_FALSE(client->GetDeployment(ctx, {}).ok());
  EXPECT_FALSE(client->Promote(ctx, {}).ok());
  EXPECT_FALSE(client->Rollback(ctx, {}).ok());
  std::vector<std::string> names;
  for (const auto& s : recorder.Ended()) {
    names.push_back(s.name);
    EXPECT_EQ(s.status, tracing::StatusCode::kError);
  }
  // The calls ran one after another, so the spans ended in the order of the calls and the names
  // can be compared as a list.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "DeployService.AuthorizeDeployment", "DeployService.CancelDeployment",
                       "DeployService.CreateDeployment", "DeployService.GetDeployment",
                       "DeployService.Promote", "DeployService.Rollback"}));
}

TEST(ConnectDeployServiceClient, SpanIsChildOfCallersSpan) {
  tracingtest::Recorder recorder;
  // Stands for a route handler that already has a span when it calls the control plane; the client
  // gets that span only through ctx.
  auto [ctx, parent] = tracing::Start(Context::Background(), "route");
  auto client = NewConnectDeployServiceClient(std::make_shared<FakeInner>());
  ASSERT_TRUE(client->Promote(ctx, {}).ok());
  // Ended after the call, so the child's span is the first of the two in Ended() and the route's
  // the second.
  parent.End();
  auto spans = recorder.Ended();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].name, "DeployService.Promote");
  EXPECT_EQ(spans[0].parentSpanId, parent.Context().spanId);
}

}  // namespace
}  // namespace velto::ctrl
