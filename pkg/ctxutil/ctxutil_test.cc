#include "pkg/ctxutil/ctxutil.h"

#include <gtest/gtest.h>

namespace velto::ctxutil {
namespace {

TEST(Ctxutil, RequestID) {
  EXPECT_EQ(GetRequestID(Context::Background()), "");
  Context ctx = WithRequestID(Context::Background(), "req_abc");
  auto [child, cancel] = WithCancel(ctx);
  EXPECT_EQ(GetRequestID(child), "req_abc");
  // A value of the same type under another key is not a request id.
  const ContextKey<std::string> other;
  EXPECT_EQ(GetRequestID(WithValue(Context::Background(), other, std::string("x"))), "");
  cancel();
}

}  // namespace
}  // namespace velto::ctxutil
