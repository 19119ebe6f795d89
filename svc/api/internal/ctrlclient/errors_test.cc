/*
 * Checks the translation of control-plane errors by feeding HandleError hand-made errors and
 * reading the result back through the fault accessors. One table covers representative inputs,
 * including a non-RPC error and a wrapped one, and a sweep over the numeric codes catches changes
 * to the mapping. The remaining tests pin the operation text in the messages, the reachability of
 * a nested cause and the nil case.
 */
#include "svc/api/internal/ctrlclient/errors.h"

#include <gtest/gtest.h>

#include <map>

#include "pkg/base/context.h"
#include "pkg/connect/error.h"
#include "pkg/fault/fault.h"

namespace velto::ctrlclient {
namespace {

// The detail strings depend on the operation "create deployment" passed in the loop; a different
// operation there would break the rows that embed it.
TEST(HandleErrorTest, MapsRPCCodesToCodesAndPublicMessages) {
  struct Case {
    Error err;
    const char* code;
    const char* detail;
  } cases[] = {
      {connect::NewError(connect::Code::kInvalidArgument, "docker_image is required"),
       "err:velto:application:invalid_input", "Invalid request for create deployment."},
      {connect::NewError(connect::Code::kNotFound, "no such project"),
       "err:velto:data:project_not_found", "Project not found."},
      {connect::NewError(connect::Code::kUnauthenticated, "bad token"),
       "err:velto:application:service_unavailable", "Failed to authenticate with service."},
      {connect::NewError(connect::Code::kUnavailable, "connection refused"),
       "err:velto:application:service_unavailable", "Failed to create deployment."},
      {connect::NewError(connect::Code::kPermissionDenied, "no"),
       "err:velto:application:service_unavailable", "Failed to create deployment."},
      // Not an RPC error at all.
      {errors::New("boom"), "err:velto:application:service_unavailable",
       "Failed to create deployment."},
      // An RPC error below other wrapping is still found.
      {errors::Wrap(connect::NewError(connect::Code::kNotFound, "x"), "calling ctrl"),
       "err:velto:data:project_not_found", "Project not found."},
  };
  for (const auto& c : cases) {
    // Passing c.err by value leaves the case's own error intact for the identity and text checks
    // below.
    Error got = HandleError(c.err, "create deployment");
    SCOPED_TRACE(c.err.Text());
    ASSERT_TRUE(got);
    EXPECT_EQ(fault::GetCode(got).value_or(""), c.code);
    EXPECT_EQ(fault::UserFacingMessage(got), c.detail);
    // No internal message of its own; the cause stays reachable and readable in logs.
    EXPECT_EQ(fault::InternalMessage(got), "");
    // The wrapper must not replace the cause: errors::Is still finds it, and its text still
    // appears in the full error text that goes to the logs.
    EXPECT_TRUE(errors::Is(got, c.err));
    EXPECT_NE(got.Text().find(c.err.Text()), std::string::npos);
  }
}

// Every code of the protocol (and numbers outside it), against the answers written out here:
// a code added to the mapping, changed or dropped fails.
TEST(HandleErrorTest, EveryRPCCode) {
  struct Want {
    const char* code;
    const char* detail;
  };
  // The expected answer for each number not listed in `special`, so only the exceptions have to be
  // spelled out.
  const Want unavailable{"err:velto:application:service_unavailable", "Failed to promote."};
  const std::map<connect::Code, Want> special = {
      {connect::Code::kInvalidArgument,
       {"err:velto:application:invalid_input", "Invalid request for promote."}},
      {connect::Code::kNotFound, {"err:velto:data:project_not_found", "Project not found."}},
      {connect::Code::kUnauthenticated,
       {"err:velto:application:service_unavailable", "Failed to authenticate with service."}},
  };
  // The protocol's codes run from 1 to 16, so 0 and 17 probe the values just outside and must fall
  // to the default answer.
  for (int n = 0; n <= 17; ++n) {
    const auto code = static_cast<connect::Code>(n);
    SCOPED_TRACE(connect::CodeName(code));
    auto it = special.find(code);
    const Want& want = it == special.end() ? unavailable : it->second;
    Error got = HandleError(connect::NewError(code, "from ctrl"), "promote");
    EXPECT_EQ(fault::GetCode(got).value_or(""), want.code);
    EXPECT_EQ(fault::UserFacingMessage(got), want.detail);
  }
}

TEST(HandleErrorTest, OperationNameFillsTheMessages) {
  Error got = HandleError(connect::NewError(connect::Code::kInvalidArgument, ""), "promote");
  EXPECT_EQ(fault::UserFacingMessage(got), "Invalid request for promote.");
  // The deadline error sits two layers down, below the RPC error and the fault layer, and must
  // still be found. Its code has no case of its own, so the message is the default one.
  got = HandleError(
      connect::NewErrorWithCause(connect::Code::kDeadlineExceeded, DeadlineExceeded()), "promote");
  EXPECT_EQ(fault::UserFacingMessage(got), "Failed to promote.");
  EXPECT_TRUE(errors::Is(got, DeadlineExceeded()));
}

TEST(HandleErrorTest, NilStaysNil) { EXPECT_FALSE(HandleError(Error(), "x")); }

}  // namespace
}  // namespace velto::ctrlclient
