#include "pkg/connect/code.h"

#include <gtest/gtest.h>

#include "pkg/connect/error.h"

namespace velto::connect {
namespace {

TEST(Code, NamesRoundTrip) {
  for (int n = 1; n <= 16; ++n) {
    Code c = static_cast<Code>(n);
    auto back = ParseCode(CodeName(c));
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(*back, c);
  }
  EXPECT_EQ(CodeName(Code::kNotFound), "not_found");
  EXPECT_EQ(CodeName(Code::kDeadlineExceeded), "deadline_exceeded");
  EXPECT_EQ(CodeName(static_cast<Code>(99)), "code_99");
  EXPECT_FALSE(ParseCode("ok"));
  EXPECT_FALSE(ParseCode("NOT_FOUND"));
  EXPECT_FALSE(ParseCode(""));
}

TEST(Code, FromHTTPStatus) {
  struct Case {
    int status;
    Code code;
  };
  for (auto [status, code] :
       {Case{400, Code::kInternal}, Case{401, Code::kUnauthenticated},
        Case{403, Code::kPermissionDenied}, Case{404, Code::kUnimplemented},
        Case{429, Code::kUnavailable}, Case{502, Code::kUnavailable}, Case{503, Code::kUnavailable},
        Case{504, Code::kUnavailable}, Case{500, Code::kUnknown}, Case{409, Code::kUnknown},
        Case{302, Code::kUnknown}, Case{418, Code::kUnknown}}) {
    EXPECT_EQ(CodeFromHTTPStatus(status), code) << status;
  }
}

TEST(RPCError, TextCodeAndCause) {
  Error plain = NewError(Code::kNotFound, "no such deployment");
  EXPECT_EQ(plain.Text(), "not_found: no such deployment");
  EXPECT_EQ(CodeOf(plain), Code::kNotFound);
  EXPECT_EQ(NewError(Code::kInternal, "").Text(), "internal");

  Error cause = errors::New("boom");
  Error wrapped = NewErrorWithCause(Code::kUnavailable, cause);
  EXPECT_EQ(wrapped.Text(), "unavailable: boom");
  EXPECT_TRUE(errors::Is(wrapped, cause));
  // The code is found through further wrapping, and non-RPC errors are unknown.
  EXPECT_EQ(CodeOf(errors::Wrap(wrapped, "calling")), Code::kUnavailable);
  EXPECT_EQ(CodeOf(errors::New("x")), Code::kUnknown);
  EXPECT_EQ(AsRPCError(Error()), nullptr);
}

}  // namespace
}  // namespace velto::connect
