/*
 * Runs the authenticator chain with the real API key resolver over a fake key service. The tests
 * cover the principal built from a verified key, its reuse from the session, and the codes and
 * public messages of the failures. The call counter and the last token in the fake show whether
 * the key service was reached and with what.
 */
#include "pkg/auth/auth.h"

#include <gtest/gtest.h>

#include "pkg/auth/api_key/rootkey.h"
#include "pkg/fault/fault.h"
#include "pkg/logger/logger.h"
#include "pkg/zen/session.h"
#include "pkg/zen/zentest/zentest.h"

namespace velto::auth {
namespace {

using zentest::NullWriter;

// A key service that answers with a prepared verifier or error, and counts its calls.
class FakeKeys final : public keys::KeyService {
 public:
  Result<std::unique_ptr<keys::KeyVerifier>> Get(const Context&, std::string_view) override {
    return errors::New("not used");
  }
  Result<std::unique_ptr<keys::KeyVerifier>> GetApiKey(const Context&,
                                                       std::string_view t) override {
    ++calls;
    token = std::string(t);
    // A prepared error takes precedence over the prepared verifier.
    if (err) return err;
    // Hands out a copy, so the prepared verifier stays intact for further calls.
    return std::make_unique<keys::KeyVerifier>(verifier);
  }
  keys::KeyVerifier verifier;
  Error err;
  int calls = 0;
  std::string token;  // the last one handed in
};

// Owns the writer, the request and the session initialized with them. The session is declared last
// and is therefore destroyed first, while the other two still exist.
struct Request {
  explicit Request(std::string authorization) {
    r.Method = "POST";
    r.SetPath("/v1/deploy.createDeployment");
    // An empty argument means no header at all, not a header with an empty value.
    if (!authorization.empty()) r.Header.Add("Authorization", authorization);
    r.Body() = httpserver::Body("", Error());
    EXPECT_FALSE(session.Init(w, r, 0));
  }
  NullWriter w;
  zen::Request r;
  zen::Session session;
};

std::string Code(const Error& err) { return std::string(fault::GetCode(err).value_or("")); }

// Uses different owning and authorized workspaces, "ws_1" and "ws_2", so that a test can tell
// which one reaches the principal. An empty name becomes a null name.
keys::KeyVerifier ValidVerifier(std::string name) {
  keys::KeyVerifier v;
  v.Status = keys::KeyStatus::kValid;
  v.Key.ID = "key_1";
  v.Key.WorkspaceID = "ws_1";
  v.Key.ForWorkspaceID = mysql::Null<std::string>("ws_2");
  v.Key.Name = name.empty() ? mysql::Null<std::string>() : mysql::Null<std::string>(name);
  v.Permissions = {"project.*.read_deployment", "project.p1.create_deployment"};
  v.AuthorizedWorkspaceID = "ws_2";
  return v;
}

TEST(Authenticate, RootKeyBecomesThePrincipalOnce) {
  FakeKeys keys;
  keys.verifier = ValidVerifier("");
  auto chain = New({api_key::NewResolver(keys)});
  Request req("Bearer sk_test");
  auto [ctx, event] = logger::StartWideEvent(Context::Background(), "request");
  auto p = chain->Authenticate(ctx, req.session);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ((*p)->WorkspaceID, "ws_2");
  EXPECT_EQ((*p)->Subject.ID, "key_1");
  EXPECT_EQ((*p)->Subject.Name, "api key") << "an unnamed key";
  EXPECT_EQ((*p)->Subject.Type, "apikey");
  EXPECT_EQ((*p)->Type, "API_KEY");
  EXPECT_EQ((*p)->Version, "v1");
  EXPECT_EQ((*p)->Permissions.size(), 2u);
  EXPECT_EQ(req.session.GetPrincipal().value(), *p);
  auto again = chain->Authenticate(ctx, req.session);
  // Compares pointers, so the second call must return the very same principal object, not an equal
  // one.
  EXPECT_EQ(*again, *p);
  EXPECT_EQ(keys.calls, 1) << "a stored principal is not resolved again";
  EXPECT_EQ(keys.token, "sk_test") << "the key service gets the token alone";
}

TEST(Authenticate, FailuresKeepTheirCodes) {
  struct Case {
    std::string name;
    std::string authorization;
    Error keyError;
    std::string code;
    // Left empty where the message is not checked; it does not claim that there is none.
    std::string publicMessage;
  } cases[] = {
      {"no header: the bearer error", "", Error(), "err:velto:authentication:missing", ""},
      {"no bearer prefix: malformed, under the key service's message", "Token x", Error(),
       "err:velto:authentication:malformed",
       "You must provide a valid API key in the Authorization header in the format 'Bearer "
       "API_KEY'. Your authorization header is missing the 'Bearer ' prefix."},
      {"a prefix without a token is malformed too", "Bearer   ", Error(),
       "err:velto:authentication:malformed", ""},
      {"key service error passes unchanged", "Bearer x",
       fault::New("key does not exist", fault::Code(codes::Auth.Authentication.KeyNotFound.URN()),
                  fault::Public("We could not find the requested key.")),
       "err:velto:authentication:key_not_found", "We could not find the requested key."},
  };
  for (const auto& c : cases) {
    FakeKeys keys;
    keys.err = c.keyError;
    auto chain = New({api_key::NewResolver(keys)});
    Request req(c.authorization);
    auto p = chain->Authenticate(Context::Background(), req.session);
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_EQ(Code(p.error()), c.code) << c.name;
    if (!c.publicMessage.empty()) {
      EXPECT_EQ(fault::UserFacingMessage(p.error()), c.publicMessage);
    }
    // The cases without a prepared key error must all fail on the header alone. With "Token x",
    // for instance, parsing fails before the resolver gets to the key service, so the counter
    // stays at 0.
    if (!c.keyError) {
      EXPECT_EQ(keys.calls, 0) << c.name << ": the key service is not asked";
    }
  }
}

// With no resolvers, a well-formed bearer passes the chain's closing header check and ends in its
// general fault, whose public message tells this case apart from a missing header.
TEST(Authenticate, EmptyChainAsksForABearer) {
  auto chain = New({});
  Request req("Bearer token");
  auto p = chain->Authenticate(Context::Background(), req.session);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(Code(p.error()), "err:velto:authentication:missing");
  EXPECT_EQ(fault::UserFacingMessage(p.error()),
            "You must provide a bearer credential in the Authorization header.");
}

}  // namespace
}  // namespace velto::auth
