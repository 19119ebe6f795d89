/*
 * Tests the protocol helpers on literal inputs, with no server. URL, timeout and media type checks
 * compare plain results, while the two answer readers are run over tables that pair a content
 * type, encoding, status or body with the expected code. WithContentType builds the headers for
 * both tables, and the resulting errors are read back through CodeOf, AsRPCError and Text.
 */
#include "pkg/connect/protocol.h"

#include <gtest/gtest.h>

#include "pkg/connect/error.h"

namespace velto::connect {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(Protocol, TrimAndProcedure) {
  EXPECT_EQ(TrimTrailingSlashes("http://h:1"), "http://h:1");
  EXPECT_EQ(TrimTrailingSlashes("http://h:1/"), "http://h:1");
  EXPECT_EQ(TrimTrailingSlashes("http://h:1/api///"), "http://h:1/api");
  // A text of slashes only is consumed whole, which the empty check in the loop allows.
  EXPECT_EQ(TrimTrailingSlashes("///"), "");
  EXPECT_EQ(ProcedureFromURL("http://h:1/ctrl.v1.DeployService/Promote"),
            "/ctrl.v1.DeployService/Promote");
  EXPECT_EQ(ProcedureFromURL("https://h/a/b/ctrl.v1.DeployService/Promote"),
            "/ctrl.v1.DeployService/Promote");
  // One segment after the authority is too few; the host "h:1" must not be taken for the other.
  EXPECT_EQ(ProcedureFromURL("http://h:1/Promote"), "");
  EXPECT_EQ(ProcedureFromURL("http://h:1"), "");
}

TEST(Protocol, TimeoutHeader) {
  EXPECT_EQ(EncodeTimeout(milliseconds(1500)), "1500");
  EXPECT_EQ(EncodeTimeout(nanoseconds(1500999)), "1");  // whole milliseconds
  EXPECT_EQ(EncodeTimeout(nanoseconds(10)), "1");       // never "0"
  // One hundred years are 3,153,600,000,000 ms, above the ten-digit limit, so the limit is sent.
  // The span still fits in 64-bit nanoseconds, about 3.15e18 of 9.22e18.
  EXPECT_EQ(EncodeTimeout(std::chrono::hours(24 * 365 * 100)), "9999999999");
}

TEST(Protocol, MediaType) {
  EXPECT_EQ(MediaType("application/proto"), "application/proto");
  EXPECT_EQ(MediaType(" Application/JSON ; charset=utf-8"), "application/json");
  EXPECT_EQ(MediaType(""), "");
}

// An empty text stands for an answer without the header, not for a header with an empty value.
Header WithContentType(std::string ct) {
  Header h;
  if (!ct.empty()) h.Set("Content-Type", std::move(ct));
  return h;
}

TEST(Protocol, SuccessAnswerContentType) {
  // code is compared only when ok is false; the kUnknown in the passing rows is never read.
  struct Case {
    const char* contentType;
    const char* encoding;
    bool ok;
    Code code;
  };
  for (auto c :
       {Case{"application/proto", "", true, Code::kUnknown},
        Case{"Application/Proto; charset=binary", "", true, Code::kUnknown},
        Case{"application/proto", "identity", true, Code::kUnknown},
        Case{"application/proto", "gzip", false, Code::kInternal},
        Case{"application/json", "", false, Code::kInternal},
        Case{"application/grpc", "", false, Code::kInternal},
        Case{"text/html", "", false, Code::kUnknown}, Case{"", "", false, Code::kUnknown}}) {
    Header h = WithContentType(c.contentType);
    if (*c.encoding) h.Set("Content-Encoding", c.encoding);
    Error err = CheckSuccessAnswer(h);
    EXPECT_EQ(err.IsNil(), c.ok) << c.contentType << " " << c.encoding;
    if (!c.ok) {
      EXPECT_EQ(CodeOf(err), c.code) << c.contentType << " " << c.encoding;
    }
  }
  // The message quotes the header value as received, not the lower-cased media type.
  EXPECT_EQ(CheckSuccessAnswer(WithContentType("text/html")).Text(),
            "unknown: invalid content-type: \"text/html\"; expecting \"application/proto\"");
}

TEST(Protocol, ErrorAnswers) {
  struct Case {
    const char* name;
    int status;
    const char* contentType;
    std::string body;
    Code code;
    const char* text;
  };
  // The top rows carry a known code as a JSON string, so the status is ignored: 500 with
  // "not_found" is kNotFound. The rest fail at least one condition (content type, known code,
  // string code, parsable text, object) and fall back to the status, as 503 gives kUnavailable.
  const Case cases[] = {
      // The JSON code beats the HTTP status.
      {"json code decides", 500, "application/json",
       R"({"code":"not_found","message":"no such deployment"})", Code::kNotFound,
       "not_found: no such deployment"},
      {"json code on 404", 404, "application/json", R"({"code":"already_exists"})",
       Code::kAlreadyExists, "already_exists"},
      {"json with charset", 401, "application/json; charset=utf-8",
       R"({"code":"unauthenticated","message":"bad token","details":[]})", Code::kUnauthenticated,
       "unauthenticated: bad token"},
      {"json message not a string", 503, "application/json",
       R"({"code":"unavailable","message":7})", Code::kUnavailable, "unavailable"},
      // Fallbacks by HTTP status.
      {"404 without body", 404, "", "", Code::kUnimplemented, "unimplemented: HTTP status 404"},
      {"404 html", 404, "text/html", "<h1>Not Found</h1>", Code::kUnimplemented,
       "unimplemented: HTTP status 404"},
      {"json code in text body", 404, "text/plain", R"({"code":"not_found"})", Code::kUnimplemented,
       "unimplemented: HTTP status 404"},
      {"unknown json code", 503, "application/json", R"({"code":"nope"})", Code::kUnavailable,
       "unavailable: HTTP status 503"},
      {"json code ok", 400, "application/json", R"({"code":"ok"})", Code::kInternal,
       "internal: HTTP status 400"},
      {"json code number", 403, "application/json", R"({"code":5})", Code::kPermissionDenied,
       "permission_denied: HTTP status 403"},
      {"broken json", 502, "application/json", R"({"code":"not_fo)", Code::kUnavailable,
       "unavailable: HTTP status 502"},
      {"json array", 429, "application/json", "[]", Code::kUnavailable,
       "unavailable: HTTP status 429"},
      {"500 plain", 500, "text/plain", "oops", Code::kUnknown, "unknown: HTTP status 500"},
      {"redirect", 302, "", "", Code::kUnknown, "unknown: HTTP status 302"},
  };
  for (const auto& c : cases) {
    Header h = WithContentType(c.contentType);
    // Set in every row so that the last check shows the headers kept on both the JSON and the
    // fallback path.
    h.Set("X-Trace", "t1");
    Error err = DecodeErrorAnswer(c.status, h, c.body);
    EXPECT_EQ(CodeOf(err), c.code) << c.name;
    EXPECT_EQ(err.Text(), c.text) << c.name;
    // Fatal, because the next line dereferences the pointer.
    ASSERT_NE(AsRPCError(err), nullptr);
    EXPECT_EQ(AsRPCError(err)->meta().Get("X-Trace"), "t1") << c.name;
  }
}

}  // namespace
}  // namespace velto::connect
