#include "pkg/connect/code.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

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

// Every number around the sixteen codes, against the protocol's names written out here: a
// name changed, swapped or dropped in the table fails, and so does one added to it.
TEST(Code, EveryNameAsTheProtocolWritesIt) {
  const std::map<int, std::string_view> want = {
      {1, "canceled"},
      {2, "unknown"},
      {3, "invalid_argument"},
      {4, "deadline_exceeded"},
      {5, "not_found"},
      {6, "already_exists"},
      {7, "permission_denied"},
      {8, "resource_exhausted"},
      {9, "failed_precondition"},
      {10, "aborted"},
      {11, "out_of_range"},
      {12, "unimplemented"},
      {13, "internal"},
      {14, "unavailable"},
      {15, "data_loss"},
      {16, "unauthenticated"},
  };
  for (int n = -1; n <= 20; ++n) {
    SCOPED_TRACE(n);
    const Code code = static_cast<Code>(n);
    auto it = want.find(n);
    if (it == want.end()) {
      EXPECT_EQ(CodeName(code), "code_" + std::to_string(n));
      continue;
    }
    EXPECT_EQ(CodeName(code), it->second);
    EXPECT_EQ(ParseCode(it->second), code);
  }
}

// Every status a server may send, against the fallback written out here: a status added to
// the switch, or one dropped from it, fails.
TEST(Code, FromEveryHTTPStatus) {
  const std::map<int, Code> want = {
      {400, Code::kInternal},      {401, Code::kUnauthenticated}, {403, Code::kPermissionDenied},
      {404, Code::kUnimplemented}, {429, Code::kUnavailable},     {502, Code::kUnavailable},
      {503, Code::kUnavailable},   {504, Code::kUnavailable},
  };
  for (int status = 0; status <= 999; ++status) {
    auto it = want.find(status);
    EXPECT_EQ(CodeFromHTTPStatus(status), it == want.end() ? Code::kUnknown : it->second) << status;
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
