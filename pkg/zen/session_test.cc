/*
 * These tests drive a request session from Init to Reset against an in-memory connection, and
 * check the binders that turn its body and query string into typed values. A typical test builds a
 * FakeWriter and a request, hands both to Init, calls one session method or free helper, then
 * compares what the session recorded with what reached the writer. Init comes first because the
 * body, the request ID and the wrapped writer are set up there, and Reset has to run before a
 * session is given its next request. Failures are compared by code, by internal message and by
 * user-facing message, since the three can differ for one error. Most tests are tables whose rows
 * each get a fresh request and session.
 */
#include "pkg/zen/bearer.h"
#include "pkg/zen/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pkg/auth/principal/principal.h"
#include "pkg/fault/fault.h"

namespace velto::zen {
namespace {

// An in-memory connection writer.
class FakeWriter final : public ResponseWriter {
 public:
  // Hands out the member itself, so headers set through the session can be read from the fake
  // afterwards.
  zen::Header& Header() override { return header; }
  void WriteHeader(int s) override {
    // The first status sticks, while the counter below rises on each call. A second WriteHeader
    // that got through the session would therefore show in headerCalls even though status stays
    // the same.
    if (status == 0) status = s;
    ++headerCalls;
  }
  Error Write(std::string_view d) override {
    // A write with no earlier WriteHeader counts as 200, the usual HTTP rule. This runs before the
    // failure check, so a failed write leaves a status behind but adds nothing to body.
    if (status == 0) status = 200;
    if (fail) return errors::New("broken pipe");
    body.append(d);
    return Error();
  }
  void Flush() override {}
  zen::Header header;
  int status = 0;
  int headerCalls = 0;
  std::string body;
  bool fail = false;
};

// Builds a POST from a fixed peer address. The tail error is what reading the body reports after
// its bytes are used up; the default empty Error makes the body end normally.
Request MakeRequest(std::string body, std::vector<std::pair<std::string, std::string>> headers = {},
                    Error tail = Error()) {
  Request r;
  r.Method = "POST";
  r.SetPath("/x");
  r.RemoteAddr = "192.0.2.7:5555";
  for (auto& [k, v] : headers) r.Header.Add(k, v);
  r.Body() = httpserver::Body(std::move(body), std::move(tail));
  return r;
}

// An empty result covers both no error and an error without a code, so a test that must tell them
// apart also checks the error itself.
std::string Code(const Error& err) { return fault::GetCode(err).value_or(""); }

// The limit is inclusive and zero turns it off: with max 8, eight bytes pass, while nine give the
// too-large error and leave the first eight readable. The streaming content types leave the body
// empty without an error, and that match is case-sensitive, as the "Application/GRPC" row shows.
TEST(SessionTest, InitReadsTheBodyWithinTheLimit) {
  struct Case {
    std::string name;
    std::string body;
    std::string contentType;
    int64_t max;
    // A failure met while reading. The server's own too-large error gets the same code as the
    // session's limit, and other failures become request_body_unreadable; the bytes read before it
    // are kept in both cases.
    Error tail;
    std::string wantCode;
    std::string wantBody;
  } cases[] = {
      {"no body", "", "", 8, {}, "", ""},
      {"at the limit", "12345678", "", 8, {}, "", "12345678"},
      {"one byte over",
       "123456789",
       "",
       8,
       {},
       "err:user:bad_request:request_body_too_large",
       "12345678"},
      {"cut by the server", "1234", "", 4, httpserver::ErrBodyTooLarge(),
       "err:user:bad_request:request_body_too_large", "1234"},
      {"no limit", std::string(1000, 'x'), "", 0, {}, "", std::string(1000, 'x')},
      {"grpc streams", "abc", "application/grpc+proto", 8, {}, "", ""},
      {"connect streams", "abc", "application/connect+json", 8, {}, "", ""},
      {"capitals are read", "abc", "Application/GRPC", 8, {}, "", "abc"},
      {"unreadable", "ab", "", 8, errors::New("connection reset"),
       "err:user:bad_request:request_body_unreadable", "ab"},
  };
  for (auto& c : cases) {
    FakeWriter w;
    Request r = MakeRequest(
        c.body,
        c.contentType.empty()
            ? std::vector<std::pair<std::string, std::string>>{}
            : std::vector<std::pair<std::string, std::string>>{{"Content-Type", c.contentType}},
        c.tail);
    Session s;
    Error err = s.Init(w, r, c.max);
    EXPECT_EQ(Code(err), c.wantCode) << c.name << ": " << err.Text();
    EXPECT_EQ(s.RequestBody(), c.wantBody) << c.name;
    // The ID is expected in the failing rows too, so a refused request can still be identified.
    // Its 13 characters are the 4 of "req_" and 9 more.
    EXPECT_TRUE(s.RequestID().starts_with("req_")) << c.name;
    EXPECT_EQ(s.RequestID().size(), 13u) << c.name;
    if (c.wantCode.empty() && !c.wantBody.empty()) {
      // Comparing addresses rather than text is what proves the sharing. It also means the request
      // has to outlive any use of the session's body; here r is declared before s and so is
      // destroyed after it.
      EXPECT_EQ(s.RequestBody().data(), r.Body().Remaining().data())
          << c.name << ": the session reads the request's own bytes, not a copy";
      std::string again;
      // An Error converts to true when it holds a failure, so EXPECT_FALSE on a call means that it
      // succeeded.
      EXPECT_FALSE(r.Body().ReadAll(again));
      EXPECT_EQ(again, c.wantBody) << c.name << ": later readers see the same bytes";
    }
  }
}

// The limit passed to Init, 8, has to appear in the text for operators and in the text for the
// caller.
TEST(SessionTest, TooLargeNamesTheLimitInBothMessages) {
  FakeWriter w;
  Request r = MakeRequest("123456789");
  Session s;
  Error err = s.Init(w, r, 8);
  EXPECT_EQ(fault::InternalMessage(err), "request body exceeds size limit of 8 bytes");
  EXPECT_EQ(fault::UserFacingMessage(err),
            "The request body exceeds the maximum allowed size of 8 bytes.");
  // The session remembers it for the steps that would read the body; Reset forgets it.
  EXPECT_TRUE(s.InitError() == err);
  s.Reset();
  EXPECT_FALSE(s.InitError());
  // The same session is used again after Reset. Four bytes under a limit of 8 succeed, and the
  // earlier failure must not come back through InitError.
  FakeWriter w2;
  Request ok = MakeRequest("1234");
  EXPECT_FALSE(s.Init(w2, ok, 8));
  EXPECT_FALSE(s.InitError());
}

// Two statuses are tracked apart: StatusCode is the one that went out on the connection,
// ResponseStatus the one the last send asked for. After WriteHeader(200) and Send(404) they read
// 200 and 404.
TEST(SessionTest, RecorderKeepsTheFirstStatus) {
  FakeWriter w;
  Request r = MakeRequest("");
  Session s;
  ASSERT_FALSE(s.Init(w, r, 0));
  EXPECT_EQ(s.StatusCode(), 0);
  s.ResponseWriter().WriteHeader(200);
  // The late send still succeeds; only its status is held back, which is why the fake counts a
  // single header call.
  EXPECT_FALSE(s.Send(404, "gone"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headerCalls, 1);
  EXPECT_EQ(s.StatusCode(), 200);
  EXPECT_EQ(s.ResponseStatus(), 404);
  EXPECT_EQ(s.ResponseBody(), "gone");

  FakeWriter w2;
  Request r2 = MakeRequest("");
  Session s2;
  ASSERT_FALSE(s2.Init(w2, r2, 0));
  // Writing without a status first has to be recorded as 200 by the session's own writer, not just
  // by the fake.
  EXPECT_FALSE(s2.ResponseWriter().Write("x"));
  EXPECT_EQ(s2.StatusCode(), 200);
  s2.ResponseWriter().Flush();
}

// The writer's "broken pipe" must come back wrapped in the session's own messages. The intended
// status and the outcome of the write are separate, so ResponseStatus reports 500 although no body
// byte was stored.
TEST(SessionTest, FailedWriteIsWrapped) {
  FakeWriter w;
  w.fail = true;
  Request r = MakeRequest("");
  Session s;
  ASSERT_FALSE(s.Init(w, r, 0));
  Error err = s.Plain(500, "x");
  EXPECT_EQ(fault::InternalMessage(err), "failed to send bytes");
  EXPECT_EQ(fault::UserFacingMessage(err), "Unable to send response body.");
  EXPECT_EQ(s.ResponseStatus(), 500);
}

// The smallest type that can go both ways through JSON. No test calls its two conversion functions
// by name; they are reached through the session's JSON answers and through BindBody<Doc>.
struct Doc {
  std::string a;
};
void ToJson(json::Writer& w, const Doc& d) {
  w.BeginObject();
  w.Key("a");
  w.String(d.a);
  w.EndObject();
}
// Accepts the key in either case and ignores unknown members. A document without the key leaves
// out as it was, so an empty object binds successfully.
Error FromJson(const json::Value& v, Doc& out) {
  // Each match overwrites the one before it, which is how a repeated key ends with its last value.
  for (json::Member m : v.Members()) {
    if (m.key.StringEquals("a") || m.key.StringEquals("A")) {
      if (!m.value.IsString()) return errors::New("json: cannot decode number into field a");
      out.a = m.value.String();
    }
  }
  return Error();
}

TEST(SessionTest, AnswersAndTheirContentTypes) {
  struct Case {
    std::string name;
    std::function<Error(Session&)> send;
    std::string accept;
    std::string wantType;
    std::string wantBody;
  } cases[] = {
      {"json", [](Session& s) { return s.JSON(200, Doc{"<a&b>"}); }, "", "application/json",
       R"({"a":"\u003ca\u0026b\u003e"})"},
      {"problem, any", [](Session& s) { return s.ProblemJSON(400, Doc{"x"}); },
       "text/html, */*;q=0.8", "application/problem+json", R"({"a":"x"})"},
      {"problem, app/*", [](Session& s) { return s.ProblemJSON(400, Doc{"x"}); }, "application/*",
       "application/problem+json", R"({"a":"x"})"},
      {"problem, json only", [](Session& s) { return s.ProblemJSON(400, Doc{"x"}); },
       "application/json", "application/json", R"({"a":"x"})"},
      {"problem, no accept", [](Session& s) { return s.ProblemJSON(400, Doc{"x"}); }, "",
       "application/json", R"({"a":"x"})"},
      {"html", [](Session& s) { return s.HTML(200, "<p>"); }, "", "text/html", "<p>"},
      {"plain", [](Session& s) { return s.Plain(200, "hi"); }, "", "text/plain", "hi"},
  };
  for (auto& c : cases) {
    FakeWriter w;
    Request r = MakeRequest("");
    // An empty accept means the header is left out altogether, not sent empty.
    if (!c.accept.empty()) r.Header.Add("Accept", c.accept);
    Session s;
    ASSERT_FALSE(s.Init(w, r, 0));
    // Planted before the answer so that adding and replacing give different counts. The lower-case
    // name also shows that header lookup ignores case, since the values are read back as
    // "Content-Type".
    s.AddHeader("content-type", "text/x-earlier");
    ASSERT_FALSE(c.send(s)) << c.name;
    auto types = w.header.Values("Content-Type");
    // The expectation follows from the row's name, so a new row for an adding method must start
    // with "json" or "problem", and renaming a row can change what it checks.
    bool adds = c.name.starts_with("json") || c.name.starts_with("problem");
    if (adds) {
      ASSERT_EQ(types.size(), 2u) << c.name;
      EXPECT_EQ(types[0], "text/x-earlier");
      EXPECT_EQ(types[1], c.wantType) << c.name;
    } else {
      ASSERT_EQ(types.size(), 1u) << c.name;
      EXPECT_EQ(types[0], c.wantType) << c.name;
    }
    EXPECT_EQ(w.body, c.wantBody) << c.name;
  }
}

// The scheme is matched exactly, so "bearer abc" is malformed, while blanks around the scheme and
// the token are dropped. A scheme followed only by spaces or tabs has no token and is malformed
// too.
TEST(SessionTest, BearerTable) {
  struct Case {
    std::string header;
    // Separates an empty header from one that was never added; both must give the missing code.
    bool present;
    std::string wantToken;
    std::string wantCode;
  } cases[] = {
      {"Bearer abc", true, "abc", ""},
      {"Bearer   abc  ", true, "abc", ""},
      {"  Bearer abc", true, "abc", ""},
      {"Bearer", true, "", "err:velto:authentication:malformed"},
      {"Bearer    ", true, "", "err:velto:authentication:malformed"},
      {"Bearer \t\t", true, "", "err:velto:authentication:malformed"},
      {"bearer abc", true, "", "err:velto:authentication:malformed"},
      {"Basic abc", true, "", "err:velto:authentication:malformed"},
      {"", true, "", "err:velto:authentication:missing"},
      {"", false, "", "err:velto:authentication:missing"},
  };
  for (auto& c : cases) {
    FakeWriter w;
    Request r = MakeRequest("");
    if (c.present) r.Header.Add("Authorization", c.header);
    Session s;
    ASSERT_FALSE(s.Init(w, r, 0));
    auto tok = Bearer(&s);
    if (c.wantCode.empty()) {
      ASSERT_TRUE(tok.ok()) << c.header;
      EXPECT_EQ(*tok, c.wantToken);
    } else {
      ASSERT_FALSE(tok.ok()) << c.header;
      EXPECT_EQ(Code(tok.error()), c.wantCode) << c.header;
    }
  }
  // A null session is answered with an error instead of being dereferenced. It shares the missing
  // code with an absent header but has its own user-facing text.
  auto malformed = Bearer(nullptr);
  EXPECT_EQ(Code(malformed.error()), "err:velto:authentication:missing");
  EXPECT_EQ(fault::UserFacingMessage(malformed.error()), "Invalid session.");
  // A session that never went through Init is reported as malformed, unlike the null one above.
  Session empty;
  EXPECT_EQ(Code(Bearer(&empty).error()), "err:velto:authentication:malformed");
  // ParseBearer takes the header text directly and needs no session.
  auto noPrefix = ParseBearer("Token x");
  EXPECT_EQ(fault::InternalMessage(noPrefix.error()), "missing bearer prefix: invalid format");
  EXPECT_EQ(fault::UserFacingMessage(noPrefix.error()),
            "Your authorization header is missing the 'Bearer ' prefix.");
}

TEST(SessionTest, LocationTable) {
  struct Case {
    std::vector<std::string> xff;
    std::string remote;
    std::string want;
  } cases[] = {
      {{}, "192.0.2.7:5555", "192.0.2.7"},
      {{}, "[::1]:80", "::1"},
      {{" , 203.0.113.9:443"}, "192.0.2.7:5555", "203.0.113.9"},
      {{"198.51.100.1"}, "192.0.2.7:5555", "198.51.100.1"},
      {{"2001:db8::1, 1.1.1.1"}, "192.0.2.7:5555", "2001:db8::1"},
      {{"[2001:db8::1]:8080"}, "x", "2001:db8::1"},
      {{" ,  "}, "192.0.2.7:5555", "192.0.2.7"},
      {{"a:1", "b:2"}, "x", "a"},
      {{}, "no-port", "no-port"},
  };
  for (auto& c : cases) {
    FakeWriter w;
    Request r = MakeRequest("");
    r.RemoteAddr = c.remote;
    for (auto& v : c.xff) r.Header.Add("X-Forwarded-For", v);
    Session s;
    ASSERT_FALSE(s.Init(w, r, 0));
    EXPECT_EQ(s.Location(), c.want);
  }
}

// Fills a session with as much state as possible, resets it and runs a second request through it.
// State that survived would leak from one request into the next, because sessions are reused.
TEST(SessionTest, PrincipalFlagsAndReset) {
  FakeWriter w;
  Request r = MakeRequest("body", {{"User-Agent", "ua/1"}});
  Session s;
  ASSERT_FALSE(s.Init(w, r, 0));
  auto missing = s.GetPrincipal();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(Code(missing.error()), "err:velto:authentication:missing");
  EXPECT_EQ(fault::UserFacingMessage(missing.error()),
            "You must authenticate before accessing this resource.");
  auto p = std::make_shared<principal::Principal>();
  p->WorkspaceID = "ws_1";
  s.SetPrincipal(p);
  // The first dereference opens the result and the second the shared pointer. It relies on
  // SetPrincipal having run just before.
  EXPECT_EQ((*s.GetPrincipal())->WorkspaceID, "ws_1");
  EXPECT_EQ(s.UserAgent(), "ua/1");
  EXPECT_TRUE(s.ShouldLogRequestToClickHouse());
  s.DisableClickHouseLogging();
  s.SetInternalError("boom");
  EXPECT_FALSE(s.ShouldLogRequestToClickHouse());
  // Stands in for a parse left by validation, with content unlike the real body, so that a stale
  // document would be noticed later.
  s.ParsedBody().emplace(json::ParseDocument(R"({"a":"old"})"));
  // Copied before Reset, which empties the session's own ID; the copy is needed to show that the
  // second request gets a different one.
  std::string id = s.RequestID();
  s.Reset();
  EXPECT_FALSE(s.ParsedBody().has_value()) << "a pooled session keeps no document";
  EXPECT_TRUE(s.ShouldLogRequestToClickHouse());
  EXPECT_EQ(s.InternalError(), "");
  EXPECT_EQ(s.RequestBody(), "");
  EXPECT_EQ(s.RequestID(), "");
  Request r2 = MakeRequest("");
  ASSERT_FALSE(s.Init(w, r2, 0));
  EXPECT_NE(s.RequestID(), id);
  EXPECT_FALSE(s.GetPrincipal().ok());
  // Had the old document survived, this would bind "old" and succeed.
  EXPECT_FALSE(BindBody<Doc>(s).ok()) << "the next request binds its own (empty) body";
}

// An empty body is an error, not a default Doc. Broken JSON and a value of the wrong type share
// one code and one user-facing text, so the caller isn't told which it was.
TEST(SessionTest, BindBody) {
  struct Case {
    std::string body;
    std::string wantA;
    bool ok;
  } cases[] = {
      {R"({"a":"x"})", "x", true},
      {R"({"A":"y","other":1})", "y", true},
      {"", "", false},
      {"{", "", false},
      {R"({"a":5})", "", false},
  };
  for (auto& c : cases) {
    FakeWriter w;
    Request r = MakeRequest(c.body);
    Session s;
    ASSERT_FALSE(s.Init(w, r, 0));
    auto [doc, err] = BindBody<Doc>(s);
    EXPECT_EQ(!err, c.ok) << c.body;
    EXPECT_EQ(doc.a, c.wantA);
    if (!c.ok) {
      EXPECT_EQ(Code(err), "err:velto:application:invalid_input");
      EXPECT_EQ(fault::UserFacingMessage(err),
                "The request body is invalid. The request body was not valid JSON.");
      EXPECT_TRUE(fault::InternalMessage(err).starts_with(
          "invalid request body: failed to unmarshal request body"))
          << fault::InternalMessage(err);
    }
  }
}

// What the binder makes of bodies built to hurt: a clean invalid-input error naming the
// decoder's fault, or the value the validator checked.
TEST(SessionTest, BindBodyHostile) {
  // Doc has no member n, so the two number rows show that a number too large for a double is
  // refused even where the target type ignores it. The largest double is about 1.8e308, well below
  // 1e999 and below an integer of 400 digits.
  struct Case {
    std::string name, body;
    // In the bad UTF-8 row the single byte ff between x and y comes back as the three bytes ef bf
    // bd.
    std::string wantA;
    std::string decoderError;  // empty: binds
  } cases[] = {
      {"number beyond a double", R"({"a":"x","n":1e999})", "",
       "json: cannot decode number 1e999 into value of type float64"},
      {"400-digit integer", R"({"a":"x","n":-)" + std::string(400, '7') + "}", "",
       "json: cannot decode number -" + std::string(400, '7') + " into value of type float64"},
      {"deep nesting", "{\"a\":" + std::string(50'000, '['), "",
       "invalid character '[' exceeded max depth"},
      {"truncated", R"({"a":"x)", "", "unexpected end of JSON input"},
      {"bad UTF-8 reads as U+FFFD", "{\"a\":\"x\xffy\"}", "x\xef\xbf\xbdy", ""},
      {"repeated key: the last wins", R"({"a":"1","a":"2"})", "2", ""},
  };
  // The binder parses the body itself, or binds the parse the validation kept on the session:
  // the same value or the same error either way.
  for (const Case& c : cases) {
    // Both routes run for each row, so a change to one that alters a value or an error text fails
    // here.
    for (bool kept : {false, true}) {
      SCOPED_TRACE(c.name + (kept ? ", parse kept on the session" : ", parsed by the binder"));
      FakeWriter w;
      Request r = MakeRequest(c.body);
      Session s;
      ASSERT_FALSE(s.Init(w, r, 0));
      // Has to follow Init, because the parse is made from the body that Init read.
      if (kept) s.ParsedBody().emplace(json::ParseDocument(s.RequestBody()));
      auto [doc, err] = BindBody<Doc>(s);
      if (c.decoderError.empty()) {
        EXPECT_FALSE(err) << err.Text();
        EXPECT_EQ(doc.a, c.wantA);
        continue;
      }
      ASSERT_TRUE(err);
      EXPECT_EQ(Code(err), "err:velto:application:invalid_input");
      EXPECT_EQ(fault::UserFacingMessage(err),
                "The request body is invalid. The request body was not valid JSON.");
      // The internal message stops before the decoder's complaint; only Text, checked next,
      // carries the whole chain.
      EXPECT_EQ(fault::InternalMessage(err),
                "invalid request body: failed to unmarshal request body");
      EXPECT_EQ(err.Text(),
                "invalid request body: failed to unmarshal request body: " + c.decoderError);
    }
  }
}

// One field for each kind of target the binder is tested with. The narrow types make range errors
// easy to reach, and the defaults "keep" and 7 reveal a field written without cause.
struct Params {
  bool flag = false;
  int8_t small = 0;
  int64_t big = 0;
  uint16_t u = 0;
  double d = 0;
  float f = 0;
  std::string s = "keep";
  std::vector<std::string> list;
  std::vector<int32_t> nums;
  std::vector<bool> bools;
  int skipped = 7;
  // Pairs each query name with the member it fills. Text after a comma is an option and not part
  // of the name, so "small,omitempty" is bound from small, and the name "-" keeps a field out of
  // binding.
  static constexpr auto QueryFields() {
    return std::make_tuple(
        QueryField("flag", &Params::flag), QueryField("small,omitempty", &Params::small),
        QueryField("big", &Params::big), QueryField("u", &Params::u), QueryField("d", &Params::d),
        QueryField("f", &Params::f), QueryField("s", &Params::s), QueryField("list", &Params::list),
        QueryField("nums", &Params::nums), QueryField("bools", &Params::bools),
        QueryField("-", &Params::skipped));
  }
};

// A value that isn't a number at all fails without a code, while one that is well formed but out
// of range gets invalid_input. So small=x has no code, but small=128, one above the int8_t maximum
// of 127, has one. The user-facing text is the same for both.
TEST(SessionTest, BindQueryTable) {
  struct Case {
    std::string query;
    std::string wantCode;  // "-" no error; "" an error without code
    std::string wantPublic;
  } cases[] = {
      {"flag=true&small=-128&big=-9223372036854775808&u=65535&d=1.5&f=2&s=a+b%21", "-", ""},
      {"list=a&list=b&nums=1&nums=-2&bools=t&bools=0", "-", ""},
      {"small=x", "", "The query parameter 'small' must be a valid integer."},
      {"small=128", "err:velto:application:invalid_input",
       "The query parameter 'small' must be a valid integer."},
      {"big=9223372036854775808", "err:velto:application:invalid_input",
       "The query parameter 'big' must be a valid integer."},
      {"u=65536", "err:velto:application:invalid_input",
       "The query parameter 'u' must be a valid unsigned integer."},
      {"u=-1", "", "The query parameter 'u' must be a valid unsigned integer."},
      {"flag=yes", "", "The query parameter 'flag' must be a valid boolean value (true/false)."},
      {"d=abc", "", "The query parameter 'd' must be a valid floating point number."},
      {"f=1e39", "err:velto:application:invalid_input",
       "The query parameter 'f' must be a valid floating point number."},
      {"nums=1&nums=x", "", "All items in query parameter 'nums' must be valid integers."},
      {"bools=maybe", "",
       "All items in query parameter 'bools' must be valid boolean values (true/false)."},
      {"-=5", "-", ""},
  };
  for (auto& c : cases) {
    Params p;
    Error err = BindQueryString(c.query, p);
    if (c.wantCode == "-") {
      EXPECT_FALSE(err) << c.query << ": " << err.Text();
      continue;
    }
    ASSERT_TRUE(err) << c.query;
    EXPECT_EQ(Code(err), c.wantCode) << c.query;
    EXPECT_EQ(fault::UserFacingMessage(err), c.wantPublic) << c.query;
  }
  // The table only proves that good queries are accepted; this one checks the values. "a+b%21"
  // decodes to "a b!", repeated names fill the lists in order, and skipped=1 changes nothing
  // because that field is registered as "-".
  Params p;
  ASSERT_FALSE(BindQueryString(
      "flag=true&small=-128&big=-9223372036854775808&u=65535&d=1.5&f=2&s=a+b%21&list=a&list=b&"
      "nums=1&nums=-2&bools=t&bools=0&skipped=1",
      p));
  EXPECT_TRUE(p.flag);
  EXPECT_EQ(p.small, -128);
  EXPECT_EQ(p.big, INT64_MIN);
  EXPECT_EQ(p.u, 65535);
  EXPECT_EQ(p.d, 1.5);
  EXPECT_EQ(p.s, "a b!");
  EXPECT_EQ(p.list, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p.nums, (std::vector<int32_t>{1, -2}));
  EXPECT_EQ(p.bools, (std::vector<bool>{true, false}));
  EXPECT_EQ(p.skipped, 7);
  // Parameters absent from the query leave their fields alone, so defaults belong in the struct.
  Params untouched;
  ASSERT_FALSE(BindQueryString("", untouched));
  EXPECT_EQ(untouched.s, "keep");
  Params bad;
  Error err = BindQueryString("small=x", bad);
  EXPECT_EQ(fault::InternalMessage(err), "could not parse small as integer");
  // The parser's own reason is searched for inside Text, since the internal message doesn't
  // include it.
  EXPECT_NE(err.Text().find("strconv.ParseInt: parsing \"x\": invalid syntax"), std::string::npos);
}

TEST(SessionTest, ParseQueryFollowsFormRules) {
  // Split at &, this gives a=1, b=%zz, c;d=2, an empty piece, e, a=2 and f. The bad escape, the
  // piece with a semicolon and the empty piece are dropped without an error, and the second a
  // joins the first. That leaves a, e and f in order of first appearance.
  auto q = ParseQuery("a=1&b=%zz&c;d=2&&e&a=2&f=x+y%20z");
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].first, "a");
  EXPECT_EQ(q[0].second, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q[1].first, "e");
  EXPECT_EQ(q[1].second, (std::vector<std::string>{""}));
  EXPECT_EQ(q[2].second, (std::vector<std::string>{"x y z"}));
}

// Whether the answer was lost is decided once a request: the wide event and the metrics, which
// ask one after the other, never disagree across the write deadline.
TEST(SessionTest, AnswerLostIsDecidedOnceAndResetWithTheSession) {
  using Clock = std::chrono::steady_clock;
  FakeWriter w;
  Session s;
  Request noDeadline = MakeRequest("");
  ASSERT_FALSE(s.Init(w, noDeadline, 0));
  // Without a write deadline there is nothing to miss, so the answer is not lost.
  EXPECT_FALSE(s.AnswerLost());

  Request soon = MakeRequest("");
  // The first question must be asked within these 30 milliseconds, or the decision would already
  // be true.
  soon.SetWriteDeadline(Clock::now() + std::chrono::milliseconds(30));
  s.Reset();
  ASSERT_FALSE(s.Init(w, soon, 0));
  EXPECT_FALSE(s.AnswerLost());
  std::this_thread::sleep_until(soon.WriteDeadline());
  EXPECT_FALSE(s.AnswerLost()) << "decided before the deadline";

  s.Reset();
  // The same request is used again and its deadline has now passed. Only the Reset above lets the
  // session decide afresh.
  ASSERT_FALSE(s.Init(w, soon, 0));
  EXPECT_TRUE(s.AnswerLost()) << "a new request decides again";
}

}  // namespace
}  // namespace velto::zen
