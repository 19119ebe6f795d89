/*
 * Checks the header injector from the receiving side: each test wraps a small fake next step or
 * stream and looks at the headers that reach it. Unary calls are covered by a table of headers
 * before and after, client streams by a fake that records the header state at every Send, and
 * served streams by a fake that must stay unchanged. Construction is tested apart, with names and
 * values that must be refused.
 */
#include "pkg/rpc/interceptor/interceptor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gen/proto/ctrl/v1/ctrlv1.h"

namespace velto::interceptor {
namespace {

using connect::AnyRequest;
using connect::AnyResponse;
using connect::Header;

std::shared_ptr<const connect::Interceptor> MustInjector(std::map<std::string, std::string> h) {
  auto r = NewHeaderInjector(h);
  if (!r.ok()) ADD_FAILURE() << r.error().Text();
  return *r;
}

// Runs one unary call through the interceptor and returns the headers the next step saw.
Header UnaryHeaders(const connect::Interceptor& ic, Header initial) {
  Header seen;
  connect::UnaryFunc next = [&](const Context&,
                                AnyRequest& req) -> Result<std::unique_ptr<AnyResponse>> {
    // Copies the headers at the moment the next step runs, which shows that they were set before
    // the call went on and not after it.
    seen = req.header();
    return std::unique_ptr<AnyResponse>(
        std::make_unique<connect::Response<ctrlv1::PromoteResponse>>());
  };
  connect::UnaryFunc wrapped = ic.WrapUnary(next);
  connect::Request<ctrlv1::PromoteRequest> req;
  req.header() = std::move(initial);
  auto resp = wrapped(Context::Background(), req);
  EXPECT_TRUE(resp.ok());
  return seen;
}

// Each row gives the injector's table, the headers already on the request and the exact fields
// expected afterwards.
TEST(HeaderInjector, HeaderTable) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> table;
    // Lists of pairs and not maps, because the order of the fields and repeated names are part of
    // what is compared.
    std::vector<std::pair<std::string, std::string>> before;
    std::vector<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"sets on an empty request",
       {{"Authorization", "Bearer t"}},
       {},
       {{"Authorization", "Bearer t"}}},
      {"canonical name", {{"authorization", "Bearer t"}}, {}, {{"Authorization", "Bearer t"}}},
      {"replaces, never doubles",
       {{"Authorization", "Bearer t"}},
       {{"authorization", "Bearer old"}, {"X-Keep", "k"}, {"AUTHORIZATION", "Bearer older"}},
       {{"X-Keep", "k"}, {"Authorization", "Bearer t"}}},
      {"several headers",
       {{"x-a", "1"}, {"X-B", "2"}},
       {{"X-B", "0"}},
       {{"X-B", "2"}, {"X-A", "1"}}},
      {"empty table changes nothing", {}, {{"X-Keep", "k"}}, {{"X-Keep", "k"}}},
  };
  for (const auto& c : cases) {
    Header before;
    // Add keeps repeated names, so the "replaces" row starts with two Authorization values, under
    // different spellings, and must end with one.
    for (const auto& [k, v] : c.before) before.Add(k, v);
    Header got = UnaryHeaders(*MustInjector(c.table), before);
    // The comparison includes order. In the "several headers" row the map sorts "X-B" before
    // "x-a", since capitals come first, so X-B is set first and X-A follows it.
    EXPECT_EQ(got.fields(), c.want) << c.name;
  }
}

TEST(HeaderInjector, KeepsItsOwnCopy) {
  std::map<std::string, std::string> table = {{"Authorization", "Bearer a"}};
  auto ic = MustInjector(table);
  // Changes the caller's map after construction; an injector that kept a reference to it would
  // send the new value.
  table["Authorization"] = "Bearer changed";
  EXPECT_EQ(UnaryHeaders(*ic, {}).Get("Authorization"), "Bearer a");
}

TEST(HeaderInjector, RefusesHeaderInjection) {
  struct Case {
    std::string name;
    std::string value;
  };
  // The first rows have a good name and a value with a control character; the last three have a
  // bad name and a harmless value. The explicit length 10 keeps the NUL byte inside the string,
  // where a plain literal would end at it.
  const Case bad[] = {{"Authorization", "Bearer a\r\nX-Evil: 1"},
                      {"Authorization", "Bearer a\nb"},
                      {"Authorization", "Bearer a\rb"},
                      {"Authorization", std::string("Bearer a\0b", 10)},
                      {"Authorization", "Bearer \x7f"},
                      {"Author ization", "x"},
                      {"X-A\r\nB", "x"},
                      {"", "x"}};
  for (const auto& c : bad) {
    auto r = NewHeaderInjector({{c.name, c.value}});
    ASSERT_FALSE(r.ok()) << c.name;
    // The value may be a secret: it never appears in the error.
    if (!c.value.empty() && c.value != "x") {
      EXPECT_EQ(r.error().Text().find("Bearer"), std::string::npos) << r.error().Text();
    }
  }
  EXPECT_FALSE(NewHeaderInjector({{"authorization", "a"}, {"Authorization", "b"}}).ok());
  // Tab is the one control character shown here to be accepted within a value.
  EXPECT_TRUE(NewHeaderInjector({{"Authorization", "Bearer tab\tok"}}).ok());
}

// A client stream that sends nothing and notes, at each Send, how many Authorization values the
// request headers hold. Its response accessors return the same header object merely to satisfy the
// interface.
class FakeClientConn final : public connect::StreamingClientConn {
 public:
  const connect::CallInfo& info() const override { return info_; }
  Error Send(const google::protobuf::Message&) override {
    sentWith.push_back(header_.Values("Authorization").size());
    return Error();
  }
  Header& RequestHeader() override { return header_; }
  Error CloseRequest() override { return Error(); }
  Error Receive(google::protobuf::Message&) override { return Error(); }
  const Header& ResponseHeader() const override { return header_; }
  const Header& ResponseTrailer() const override { return header_; }
  Error CloseResponse() override { return Error(); }

  std::vector<size_t> sentWith;  // Authorization values present at each Send
  Header header_;
  connect::CallInfo info_;
};

TEST(HeaderInjector, ClientStreamGetsHeadersOnceBeforeFirstMessage) {
  auto ic = MustInjector({{"authorization", "Bearer s"}});
  // Borrowed pointer to the fake, used to inspect it after ownership has moved into the wrapping
  // stream; it is valid only while that stream lives.
  FakeClientConn* raw = nullptr;
  connect::StreamingClientFunc open = [&](const Context&, const connect::CallInfo&) {
    auto conn = std::make_unique<FakeClientConn>();
    raw = conn.get();
    return std::unique_ptr<connect::StreamingClientConn>(std::move(conn));
  };
  auto stream = ic->WrapStreamingClient(open)(Context::Background(), connect::CallInfo{});
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(stream->RequestHeader().empty());  // nothing before the first message
  ctrlv1::PromoteRequest msg;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(stream->Send(msg).IsNil());
  // Later changes by the caller are not overwritten again.
  stream->RequestHeader().Set("Authorization", "Bearer caller");
  ASSERT_TRUE(stream->Send(msg).IsNil());
  EXPECT_EQ(raw->sentWith, (std::vector<size_t>{1, 1, 1, 1}));
  // The counts alone could not show a repeated injection, since replacing a value also leaves
  // exactly one. The caller's value surviving the fourth Send proves that the headers were applied
  // only once.
  EXPECT_EQ(raw->header_.Get("Authorization"), "Bearer caller");
}

// A served stream whose response headers and trailers share one object, so a single emptiness
// check covers both.
class FakeHandlerConn final : public connect::StreamingHandlerConn {
 public:
  const connect::CallInfo& info() const override { return info_; }
  Error Receive(google::protobuf::Message&) override { return Error(); }
  const Header& RequestHeader() const override { return request_; }
  Error Send(const google::protobuf::Message&) override { return Error(); }
  Header& ResponseHeader() override { return response_; }
  Header& ResponseTrailer() override { return response_; }
  Header request_, response_;
  connect::CallInfo info_;
};

TEST(HeaderInjector, StreamHandlerSeesRequestAsReceived) {
  auto ic = MustInjector({{"Authorization", "Bearer s"}});
  FakeHandlerConn conn;
  // The peer's value differs from the injector's, so a replaced or added header would show in the
  // fields the handler sees.
  conn.request_.Add("Authorization", "Bearer from-peer");
  std::vector<std::pair<std::string, std::string>> seen;
  auto handler = ic->WrapStreamingHandler([&](const Context&, connect::StreamingHandlerConn& c) {
    seen = c.RequestHeader().fields();
    return Error();
  });
  ASSERT_TRUE(handler(Context::Background(), conn).IsNil());
  EXPECT_EQ(
      seen,
      (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer from-peer"}}));
  EXPECT_TRUE(conn.response_.empty());
}

}  // namespace
}  // namespace velto::interceptor
