/*
 * Checks pattern routing through `Lookup` alone, without a server: one table pairs requests with
 * the pattern they must resolve to, or with the status and `Allow` text of a refusal, and a second
 * test registers patterns that must raise `PanicError`. The handlers are empty and are never run.
 */
#include "pkg/httpserver/mux.h"

#include <gtest/gtest.h>

namespace velto::httpserver {
namespace {

TEST(ServeMuxTest, LookupTable) {
  ServeMux mux;
  auto h = [](ResponseWriter&, Request&) {};
  mux.Handle("GET /a", h);
  mux.Handle("POST /a", h);
  mux.Handle("/b", h);
  // This subtree overlaps the exact path below: PUT /files/x falls back to it because the exact
  // path has no PUT entry, and DELETE /files/x gathers methods from both, giving "GET, HEAD, PUT".
  mux.Handle("PUT /files/", h);
  mux.Handle("GET /files/x", h);
  struct Case {
    std::string method, path;
    std::string pattern;  // empty: no handler
    int status;
    std::string allow;
  } cases[] = {
      {"GET", "/a", "GET /a", 0, ""},
      {"HEAD", "/a", "GET /a", 0, ""},
      {"POST", "/a", "POST /a", 0, ""},
      {"DELETE", "/a", "", 405, "GET, HEAD, POST"},
      {"DELETE", "/b", "/b", 0, ""},
      {"GET", "/c", "", 404, ""},
      {"GET", "/a/", "", 404, ""},
      {"PUT", "/files/deep/er", "PUT /files/", 0, ""},
      {"GET", "/files/x", "GET /files/x", 0, ""},
      {"PUT", "/files/x", "PUT /files/", 0, ""},
      {"DELETE", "/files/x", "", 405, "GET, HEAD, PUT"},
  };
  for (const auto& c : cases) {
    auto m = mux.Lookup(c.method, c.path);
    if (c.pattern.empty()) {
      EXPECT_EQ(m.handler, nullptr) << c.method << " " << c.path;
      EXPECT_EQ(m.status, c.status) << c.method << " " << c.path;
      EXPECT_EQ(m.allow, c.allow) << c.method << " " << c.path;
    } else {
      ASSERT_NE(m.handler, nullptr) << c.method << " " << c.path;
      EXPECT_EQ(*m.pattern, c.pattern);
    }
  }
}

TEST(ServeMuxTest, BadPatternsAreProgrammingFaults) {
  ServeMux mux;
  auto h = [](ResponseWriter&, Request&) {};
  mux.Handle("GET /x", h);
  EXPECT_THROW(mux.Handle("GET /x", h), PanicError);
  EXPECT_THROW(mux.Handle("x", h), PanicError);
  EXPECT_THROW(mux.Handle("get /y", h), PanicError);
  EXPECT_NO_THROW(mux.Handle("/x", h));  // path-only next to a method pattern is distinct
}

}  // namespace
}  // namespace velto::httpserver
