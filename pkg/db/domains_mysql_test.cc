// Custom domains, certificates and ACME challenges and accounts against the real server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/db/db.h"
#include "pkg/db/dbtest/database_test.h"
#include "pkg/mysql/errors.h"
#include "pkg/mysql/mysqltest/mysqltest.h"
#include "pkg/otel/tracing/tracingtest/tracingtest.h"

namespace velto::db {
namespace {

// The 64-bit type matters: 29 * kDayMs is 2,505,600,000, already past what a 32-bit int can hold,
// and the challenge test goes up to 365 days.
constexpr int64_t kDayMs = 24 * 60 * 60 * 1000;

// Milliseconds since the Unix epoch from the wall clock. A steady clock would not do, because the
// result is stored as an expiry date and has to mean the same thing to every reader of the row.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The query text of the only statement span that ended since `recorder` was made.
std::string SentText(const tracingtest::Recorder& recorder) {
  // The recorder has to be created right before the one statement under test. An insert or find
  // made after it would add a second span and fail the count.
  auto spans = recorder.Ended();
  EXPECT_EQ(spans.size(), 1u);
  // EXPECT_EQ records a failure but does not return, so this guard keeps back() from being called
  // on an empty vector. The empty text it returns then fails the caller's comparison as well.
  if (spans.empty() || !spans.back().Attr("query")) return "";
  return std::get<std::string>(spans.back().Attr("query")->value());
}

// Fixture for all the tests below. Its helpers insert rows with predictable derived values, so a
// test names only what it varies and can work out the rest: the domain Id("d1") has the token
// Id("d1") + "_token". Ids and host names go through Id() and Host() because the tables are shared
// with other tests; a bare literal as a key could collide with their rows.
class DomainQueriesTest : public dbtest::DatabaseTest {
 protected:
  DomainQueriesTest() : DatabaseTest("cd") {}

  // Builds the parameters without touching the database, so a test can change a field before
  // inserting. Project, app and environment are the same for each domain made here, and the delete
  // by environment relies on that. One optional column is filled and another left null, so a round
  // trip covers both.
  InsertCustomDomainParams Domain(const std::string& id, const std::string& workspace,
                                  const std::string& domain, int64_t createdAt = 1) {
    return {.ID = id,
            .WorkspaceID = workspace,
            .ProjectID = Id("project"),
            .AppID = Id("app"),
            .EnvironmentID = Id("env"),
            .Domain = domain,
            .ChallengeType = CustomDomainsChallengeTypeHttp01,
            .VerificationStatus = CustomDomainsVerificationStatusPending,
            .VerificationToken = id + "_token",
            .TargetCname = "edge.example",
            .DomainConnectProvider = std::string("provider"),
            .DomainConnectUrl = std::nullopt,
            .InvocationID = std::nullopt,
            .CreatedAt = createdAt};
  }
  // ASSERT_FALSE returns from this helper alone, not from the test that called it. After a failed
  // insert the failure is recorded and the test continues, usually into a find that fails too.
  void InsertDomain(const InsertCustomDomainParams& p) {
    Error err = Query.InsertCustomDomain(ctx_, RW(), p);
    ASSERT_FALSE(err) << err.Text();
  }
  // A function that returns a value cannot use ASSERT, so a miss is recorded with EXPECT and a
  // default row is handed back. Callers can then compare fields without dereferencing a failed
  // result.
  CustomDomain DomainById(const std::string& id) {
    auto r = Query.FindCustomDomainById(ctx_, RW(), id);
    EXPECT_TRUE(r.ok()) << id << ": " << r.error().Text();
    return r.ok() ? *r : CustomDomain{};
  }
  // The key is derived from the certificate text, so "old" is stored with "old_key" and a test can
  // tell which insert a row's values came from. The fixed update time of 999 would stand out if a
  // fresh insert stored it.
  void InsertCertificate(const std::string& id, const std::string& hostname, int64_t createdAt,
                         std::string_view pem = "pem") {
    Error err = Query.InsertCertificate(ctx_, RW(),
                                        {.ID = id,
                                         .WorkspaceID = Id("ws"),
                                         .Hostname = hostname,
                                         .Certificate = std::string(pem),
                                         .EncryptedPrivateKey = std::string(pem) + "_key",
                                         .CreatedAt = createdAt,
                                         .UpdatedAt = 999});
    ASSERT_FALSE(err) << err.Text();
  }
  // The token and authorization are derived from the domain id, which is what lets ChallengeOf
  // find the row again. No domain row has to exist first: several tests insert a challenge for an
  // id that has none.
  void InsertChallenge(const std::string& domainID, AcmeChallengesStatus status, int64_t expiresAt,
                       AcmeChallengesChallengeType type = AcmeChallengesChallengeTypeHttp01) {
    Error err = Query.InsertAcmeChallenge(ctx_, RW(),
                                          {.WorkspaceID = Id("ws"),
                                           .DomainID = domainID,
                                           .Token = domainID + "_token",
                                           .Authorization = domainID + "_auth",
                                           .Status = status,
                                           .ChallengeType = type,
                                           .CreatedAt = 5,
                                           .UpdatedAt = std::nullopt,
                                           .ExpiresAt = expiresAt});
    ASSERT_FALSE(err) << err.Text();
  }
  // Works only while the challenge still has the token InsertChallenge gave it. Claiming leaves
  // the token alone, so this can be used afterwards; UpdateAcmeChallengePending replaces it, and
  // from then on a test must search with the new token itself.
  AcmeChallenge ChallengeOf(const std::string& domainID) {
    auto r = Query.FindAcmeChallengeByToken(
        ctx_, RW(), {.WorkspaceID = Id("ws"), .DomainID = domainID, .Token = domainID + "_token"});
    EXPECT_TRUE(r.ok()) << domainID << ": " << r.error().Text();
    return r.ok() ? *r : AcmeChallenge{};
  }

  // One context serves every call of a test, including those made from worker threads.
  Context ctx_;
};

// ---- Certificates ----------------------------------------------------------------------------

TEST_F(DomainQueriesTest, CertificatesByHostnameAndByList) {
  for (const char* h : {"a", "b", "c"}) InsertCertificate(Id(h), Host(h), 10);

  auto one = Query.FindCertificateByHostname(ctx_, RW(), Host("b"));
  ASSERT_TRUE(one.ok()) << one.error().Text();
  EXPECT_EQ(one->ID, Id("b"));
  EXPECT_EQ(one->Certificate, "pem");
  EXPECT_EQ(one->EncryptedPrivateKey, "pem_key");
  EXPECT_FALSE(one->UpdatedAt.Valid);  // the update value is used only on a collision
  // A single-row find reports a missing row as an error, while the list query below simply leaves
  // unknown names out.
  EXPECT_TRUE(Query.FindCertificateByHostname(ctx_, RW(), Host("zzz")).error() ==
              mysql::ErrNoRows());

  struct Case {
    const char* name;
    std::vector<std::string> hostnames;
    std::string marker;  // what the statement carries in place of the list
    std::set<std::string> want;
  };
  // SQL has no empty IN list, so an empty vector is sent as IN (NULL), which is true for no row
  // and gives an empty result without an error. Otherwise there is one placeholder per name, found
  // or not: three names with one unknown send three marks and return two rows.
  const Case cases[] = {
      {"empty list", {}, "IN (NULL)", {}},
      {"one", {Host("a")}, "IN (?)", {Id("a")}},
      {"three, one unknown", {Host("c"), Host("zzz"), Host("a")}, "IN (?,?,?)", {Id("a"), Id("c")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created inside the loop, so that each case sees its own statement and not those of the
    // inserts or of earlier cases.
    tracingtest::Recorder recorder;
    auto got = Query.FindCertificatesByHostnames(ctx_, RW(), c.hostnames);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    // The query has no ORDER BY, so the ids are compared as a set.
    std::set<std::string> ids;
    for (const Certificate& cert : *got) ids.insert(cert.ID);
    EXPECT_EQ(ids, c.want);
    // The set would hide a row returned twice; comparing the raw count catches that.
    EXPECT_EQ(got->size(), c.want.size());
    // The whole text is compared, so a change in the column list, its order, the name line or the
    // final newline fails here.
    EXPECT_EQ(SentText(recorder),
              "-- name: FindCertificatesByHostnames :many\nSELECT pk, id, workspace_id, hostname, "
              "certificate, encrypted_private_key, created_at, updated_at FROM certificates WHERE "
              "hostname " +
                  c.marker + "\n");
  }
}

// An insert that hits a stored id or host name overwrites that row's workspace, host name,
// certificate, key and update time, but keeps its id and creation time. Each case collides on one
// of the two unique keys and leaves the other free.
TEST_F(DomainQueriesTest, InsertCertificateCollisionReplacesInPlace) {
  struct Case {
    const char* name;
    std::string id, hostname;        // of the stored row
    std::string newId, newHostname;  // of the colliding insert
  };
  // In the first case Id("h_new") is dropped and the row stays Id("h"). In the second the id
  // matches, so the stored host name changes from Host("i") to Host("i-renamed").
  const Case cases[] = {
      {"same host name, new id", Id("h"), Host("h"), Id("h_new"), Host("h")},
      {"same id, new host name", Id("i"), Host("i"), Id("i"), Host("i-renamed")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InsertCertificate(c.id, c.hostname, 10, "old");
    // Pk is not an insert parameter, so it has to come from the server. Remembering it tells an
    // update in place from a delete followed by a new insert, which the other columns alone would
    // not show.
    auto before = Query.FindCertificateByHostname(ctx_, RW(), c.hostname);
    ASSERT_TRUE(before.ok());

    Error err = Query.InsertCertificate(ctx_, RW(),
                                        {.ID = c.newId,
                                         .WorkspaceID = Id("ws2"),
                                         .Hostname = c.newHostname,
                                         .Certificate = "new",
                                         .EncryptedPrivateKey = "new_key",
                                         .CreatedAt = 20,
                                         .UpdatedAt = 30});
    ASSERT_FALSE(err) << err.Text();
    auto after = Query.FindCertificateByHostname(ctx_, RW(), c.newHostname);
    ASSERT_TRUE(after.ok()) << after.error().Text();
    EXPECT_EQ(after->Pk, before->Pk);
    EXPECT_EQ(after->ID, c.id);
    EXPECT_EQ(after->CreatedAt, 10);
    EXPECT_EQ(after->WorkspaceID, Id("ws2"));
    EXPECT_EQ(after->Hostname, c.newHostname);
    EXPECT_EQ(after->Certificate, "new");
    EXPECT_EQ(after->EncryptedPrivateKey, "new_key");
    EXPECT_EQ(after->UpdatedAt, mysql::NullInt64(30));
    // When the host name is unchanged the list holds the same name twice, and IN still returns the
    // row once. When it was renamed, the count of one also proves that nothing is left under the
    // old name.
    auto all = Query.FindCertificatesByHostnames(ctx_, RW(), {c.hostname, c.newHostname});
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->size(), 1u);  // replaced, not added
  }
  // A certificate colliding with two different rows at once is refused, not merged.
  InsertCertificate(Id("x"), Host("x"), 1);
  InsertCertificate(Id("y"), Host("y"), 1);
  // The id belongs to row x and the host name to row y. Updating x would give two rows the host
  // name of y, which the unique key forbids, so the error reaches the caller.
  Error err = Query.InsertCertificate(ctx_, RW(),
                                      {.ID = Id("x"),
                                       .WorkspaceID = Id("ws"),
                                       .Hostname = Host("y"),
                                       .Certificate = "c",
                                       .EncryptedPrivateKey = "k",
                                       .CreatedAt = 1,
                                       .UpdatedAt = 2});
  EXPECT_TRUE(mysql::IsDuplicateKeyError(err)) << err.Text();
}

// ---- Custom domains --------------------------------------------------------------------------

TEST_F(DomainQueriesTest, InsertAndFindCustomDomains) {
  std::string ws = Id("ws");
  InsertCustomDomainParams p = Domain(Id("d1"), ws, Host("api"), 7);
  InsertDomain(p);

  // This row is the reference for the two other finds below, which are compared with it as a
  // whole.
  CustomDomain got = DomainById(Id("d1"));
  EXPECT_EQ(got.Domain, Host("api"));
  EXPECT_EQ(got.ChallengeType, CustomDomainsChallengeTypeHttp01);
  EXPECT_EQ(got.VerificationStatus, CustomDomainsVerificationStatusPending);
  EXPECT_EQ(got.VerificationToken, Id("d1") + "_token");
  EXPECT_EQ(got.TargetCname, "edge.example");
  EXPECT_EQ(got.DomainConnectProvider, mysql::NullString("provider"));
  EXPECT_FALSE(got.DomainConnectUrl.Valid);
  EXPECT_EQ(got.CreatedAt, 7);
  // Columns the insert leaves to the table.
  EXPECT_FALSE(got.OwnershipVerified);
  EXPECT_FALSE(got.CnameVerified);
  EXPECT_EQ(got.CheckAttempts, 0);
  EXPECT_FALSE(got.LastCheckedAt.Valid);
  EXPECT_FALSE(got.VerificationError.Valid);
  EXPECT_FALSE(got.UpdatedAt.Valid);

  auto byDomain = Query.FindCustomDomainByDomain(ctx_, RW(), Host("api"));
  ASSERT_TRUE(byDomain.ok());
  // Whole-row equality, so a find that dropped or swapped a column would fail even where the
  // fields checked above agree.
  EXPECT_TRUE(*byDomain == got);
  auto byWs = Query.FindCustomDomainByWorkspaceAndDomain(
      ctx_, RW(), {.WorkspaceID = ws, .Domain = Host("api")});
  ASSERT_TRUE(byWs.ok());
  EXPECT_TRUE(*byWs == got);

  EXPECT_TRUE(IsNotFound(Query.FindCustomDomainById(ctx_, RW(), Id("nope")).error()));
  EXPECT_TRUE(IsNotFound(Query.FindCustomDomainByDomain(ctx_, RW(), Host("nope")).error()));
  // The domain exists here but under another workspace, so this miss shows that the workspace
  // takes part in the search and is not ignored.
  EXPECT_TRUE(IsNotFound(Query
                             .FindCustomDomainByWorkspaceAndDomain(
                                 ctx_, RW(), {.WorkspaceID = Id("ws_other"), .Domain = Host("api")})
                             .error()));

  // No conflict clause: the same domain (or id) again is the server's duplicate-key error.
  EXPECT_TRUE(mysql::IsDuplicateKeyError(
      Query.InsertCustomDomain(ctx_, RW(), Domain(Id("d2"), ws, Host("api")))));
  // The id repeats and the domain is new, the reverse of the insert above, so each of the two
  // unique keys is tested by itself.
  EXPECT_TRUE(mysql::IsDuplicateKeyError(
      Query.InsertCustomDomain(ctx_, RW(), Domain(Id("d1"), ws, Host("fresh")))));
}

// The lookup accepts either the exact host or its wildcard and must return one row, preferring the
// exact one when both are stored.
TEST_F(DomainQueriesTest, ExactDomainBeforeWildcard) {
  std::string ws = Id("ws");
  InsertDomain(Domain(Id("exact"), ws, Host("api")));
  // A wildcard is stored as ordinary text with a literal asterisk. It carries the test's prefix,
  // like the other names, to stay apart from rows of other tests.
  InsertDomain(Domain(Id("wild"), ws, "*." + prefix_ + ".test"));
  InsertDomain(Domain(Id("lonely"), ws, Host("lonely.sub")));

  struct Case {
    const char* name;
    std::string host, wildcard;
    std::optional<std::string> want;  // id, or none for the no-rows error
  };
  // For "api" both rows match and the exact one has to win. For "web" no exact row exists, so the
  // wildcard answers. "lonely.sub" is asked with "*.sub.", which is not stored, so only the exact
  // name can match.
  const Case cases[] = {
      {"exact and wildcard stored", Host("api"), "*." + prefix_ + ".test", Id("exact")},
      {"only the wildcard stored", Host("web"), "*." + prefix_ + ".test", Id("wild")},
      {"only the exact stored", Host("lonely.sub"), "*.sub." + prefix_ + ".test", Id("lonely")},
      {"neither stored", Host("x.other"), "*.other." + prefix_ + ".test", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The caller works out the wildcard and passes it as its own value. The asked host goes in
    // twice, as Domain and Domain_3, and both must carry the same name.
    auto got = Query.FindCustomDomainByDomainOrWildcard(
        ctx_, RW(), {.Domain = c.host, .Domain_2 = c.wildcard, .Domain_3 = c.host});
    if (!c.want) {
      EXPECT_TRUE(got.error() == mysql::ErrNoRows()) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->ID, *c.want);
  }
}

// Asks whether a domain is already verified by someone other than the given workspace. Both
// conditions have to hold, so each gets a case in which it alone is the reason for the miss.
TEST_F(DomainQueriesTest, VerifiedInAnotherWorkspace) {
  std::string mine = Id("ws_mine"), theirs = Id("ws_theirs");
  // Domain() builds pending rows, so the status is changed before the insert.
  InsertCustomDomainParams verified = Domain(Id("v"), theirs, Host("verified"));
  verified.VerificationStatus = CustomDomainsVerificationStatusVerified;
  InsertDomain(verified);
  InsertCustomDomainParams verifying = Domain(Id("p"), theirs, Host("verifying"));
  verifying.VerificationStatus = CustomDomainsVerificationStatusVerifying;
  InsertDomain(verifying);

  struct Case {
    const char* name;
    std::string domain, excluding;
    bool found;
  };
  // The first two cases search for the same stored row and differ only in the excluded workspace:
  // excluding "mine" finds it, excluding its owner hides it. The third excludes "mine" as well but
  // fails on the status.
  const Case cases[] = {
      {"verified by another workspace", Host("verified"), mine, true},
      {"verified by the asking workspace itself", Host("verified"), theirs, false},
      {"held by another workspace, not verified", Host("verifying"), mine, false},
      {"held by nobody", Host("free"), mine, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Query.FindVerifiedCustomDomainByDomainExcludingWorkspace(
        ctx_, RW(), {.Domain = c.domain, .WorkspaceID = c.excluding});
    if (c.found) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(got->ID, Id("v"));
      EXPECT_EQ(got->WorkspaceID, theirs);
    } else {
      EXPECT_TRUE(IsNotFound(got.error())) << got.error().Text();
    }
  }
}

// The find joins a domain to its certificate by host name. A domain that has none must still come
// back, with a null certificate id.
TEST_F(DomainQueriesTest, DomainWithAndWithoutCertificate) {
  std::string ws = Id("ws");
  InsertDomain(Domain(Id("with"), ws, Host("with")));
  InsertDomain(Domain(Id("without"), ws, Host("without")));
  InsertCertificate(Id("cert"), Host("with"), 3);
  // Without this row a join that ignored the host name could go unnoticed: the domain without a
  // certificate would still show none.
  InsertCertificate(Id("cert_other"), Host("unrelated"), 3);

  struct Case {
    const char* name;
    std::string domain, id;
    mysql::NullString certificate;
  };
  // An inner join would drop the second domain and turn the case into a not-found error.
  const Case cases[] = {
      {"with a certificate", Host("with"), Id("with"), Id("cert")},
      {"without a certificate", Host("without"), Id("without"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Query.FindCustomDomainWithCertByDomain(ctx_, RW(), c.domain);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->CertificateID, c.certificate);
    // The domain's own columns come through flat, as the plain find reads them.
    CustomDomain plain = DomainById(c.id);
    EXPECT_EQ(got->Pk, plain.Pk);
    EXPECT_EQ(got->ID, plain.ID);
    EXPECT_EQ(got->WorkspaceID, plain.WorkspaceID);
    EXPECT_EQ(got->Domain, plain.Domain);
    EXPECT_EQ(got->ChallengeType, plain.ChallengeType);
    EXPECT_EQ(got->VerificationStatus, plain.VerificationStatus);
    EXPECT_EQ(got->VerificationToken, plain.VerificationToken);
    EXPECT_EQ(got->TargetCname, plain.TargetCname);
    EXPECT_EQ(got->DomainConnectProvider, plain.DomainConnectProvider);
    EXPECT_EQ(got->CreatedAt, plain.CreatedAt);
    EXPECT_EQ(got->UpdatedAt, plain.UpdatedAt);
  }
  // Only the certificate side is optional; an unknown domain is still not found.
  EXPECT_TRUE(
      IsNotFound(Query.FindCustomDomainWithCertByDomain(ctx_, RW(), Host("nowhere")).error()));
}

// An upsert registers a domain or takes over a stored one. The test first checks a plain insert,
// then a collision on each unique key, and then which columns change and which survive.
TEST_F(DomainQueriesTest, UpsertCustomDomain) {
  std::string ws = Id("ws"), newWs = Id("ws_new");
  // Makes the first registration of a row. Project, app and environment are derived from the
  // workspace, so they differ from the literal values of the colliding call further down.
  auto upsert = [&](const std::string& id, const std::string& workspace, const std::string& domain,
                    const std::string& token, int64_t createdAt, int64_t updatedAt) {
    return Query.UpsertCustomDomain(ctx_, RW(),
                                    {.ID = id,
                                     .WorkspaceID = workspace,
                                     .ProjectID = workspace + "_project",
                                     .AppID = workspace + "_app",
                                     .EnvironmentID = workspace + "_env",
                                     .Domain = domain,
                                     .ChallengeType = CustomDomainsChallengeTypeHttp01,
                                     .VerificationStatus = CustomDomainsVerificationStatusPending,
                                     .VerificationToken = token,
                                     .TargetCname = "old.cname",
                                     .CreatedAt = createdAt,
                                     .UpdatedAt = updatedAt});
  };

  // A new row: the update value is not used, unnamed columns take their defaults.
  ASSERT_FALSE(upsert(Id("fresh"), ws, Host("fresh"), "t", 1, 50));
  CustomDomain fresh = DomainById(Id("fresh"));
  EXPECT_FALSE(fresh.UpdatedAt.Valid);
  EXPECT_FALSE(fresh.OwnershipVerified);
  EXPECT_EQ(fresh.VerificationToken, "t");

  // Exactly one of the two flags is set in each case. The key that does not collide gets an
  // "ignored" value, so it cannot be the cause of the match.
  struct Case {
    const char* name;
    const char* stored;       // id suffix and host of the stored row
    bool sameId, sameDomain;  // which unique key the second upsert collides on
  };
  // In the first case the call brings the id "ignored" and the stored domain, and the row must
  // keep its own id. In the second it brings the stored id and the host "ignored", and the row
  // must keep its own domain.
  const Case cases[] = {
      {"collides on the domain", "by-domain", false, true},
      {"collides on the id", "by-id", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = Id(c.stored), domain = Host(c.stored);
    ASSERT_FALSE(upsert(id, ws, domain, "stored_token", 10, 11));
    // State that verification built up and that a re-registration must not lose.
    ASSERT_FALSE(Query.UpdateCustomDomainOwnership(
        ctx_, RW(), {.OwnershipVerified = true, .CnameVerified = true, .UpdatedAt = 12, .ID = id}));
    // Four attempts and a check time of 13 differ from the table's defaults of 0 and null, so a
    // collision that reset these columns would be visible.
    ASSERT_FALSE(Query.UpdateCustomDomainCheckAttempt(
        ctx_, RW(), {.CheckAttempts = 4, .LastCheckedAt = 13, .UpdatedAt = 13, .ID = id}));
    ASSERT_FALSE(Query.UpdateCustomDomainInvocationID(
        ctx_, RW(), {.InvocationID = std::string("inv"), .UpdatedAt = 14, .ID = id}));

    // Each value apart from the colliding key differs from what is stored, so every column checked
    // below shows which side it came from. The creation time 99 and "new_token" are passed in
    // order to be discarded.
    Error err =
        Query.UpsertCustomDomain(ctx_, RW(),
                                 {.ID = c.sameId ? id : Id("ignored"),
                                  .WorkspaceID = newWs,
                                  .ProjectID = "p2",
                                  .AppID = "a2",
                                  .EnvironmentID = "e2",
                                  .Domain = c.sameDomain ? domain : Host("ignored"),
                                  .ChallengeType = CustomDomainsChallengeTypeDns01,
                                  .VerificationStatus = CustomDomainsVerificationStatusVerifying,
                                  .VerificationToken = "new_token",
                                  .TargetCname = "new.cname",
                                  .CreatedAt = 99,
                                  .UpdatedAt = 100});
    ASSERT_FALSE(err) << err.Text();

    CustomDomain got = DomainById(id);
    // Moved to the new workspace, project, app and environment, with the new settings...
    EXPECT_EQ(got.WorkspaceID, newWs);
    EXPECT_EQ(got.ProjectID, "p2");
    EXPECT_EQ(got.AppID, "a2");
    EXPECT_EQ(got.EnvironmentID, "e2");
    EXPECT_EQ(got.ChallengeType, CustomDomainsChallengeTypeDns01);
    EXPECT_EQ(got.VerificationStatus, CustomDomainsVerificationStatusVerifying);
    EXPECT_EQ(got.TargetCname, "new.cname");
    EXPECT_EQ(got.UpdatedAt, mysql::NullInt64(100));
    // ...keeping its identity, token and verification progress.
    EXPECT_EQ(got.ID, id);
    EXPECT_EQ(got.Domain, domain);
    EXPECT_EQ(got.VerificationToken, "stored_token");
    EXPECT_EQ(got.CreatedAt, 10);
    EXPECT_TRUE(got.OwnershipVerified);
    EXPECT_TRUE(got.CnameVerified);
    EXPECT_EQ(got.CheckAttempts, 4);
    EXPECT_EQ(got.LastCheckedAt, mysql::NullInt64(13));
    EXPECT_EQ(got.InvocationID, mysql::NullString("inv"));
    // In the domain case this shows that the offered id did not become a second row.
    EXPECT_TRUE(IsNotFound(Query.FindCustomDomainById(ctx_, RW(), Id("ignored")).error()));
  }
}

// One row is taken through a fixed series of updates, and then domains are deleted one by one and
// by environment.
TEST_F(DomainQueriesTest, UpdatesResetAndDeletes) {
  std::string ws = Id("ws"), id = Id("d");
  InsertDomain(Domain(id, ws, Host("d")));

  // The steps share one row and depend on their order: the first reset can only prove that it
  // clears the error and the check time because earlier steps set them. The id is a parameter so
  // that the same update can also be run against a row that is not there.
  struct Step {
    const char* name;
    std::function<Error(const std::string& id)> run;
    std::function<void(const CustomDomain&)> check;
  };
  const Step steps[] = {
      {"check attempt",
       [&](const std::string& i) {
         // Leaves 3 attempts and a check time of 30 behind, which the reset further down has to
         // undo.
         return Query.UpdateCustomDomainCheckAttempt(
             ctx_, RW(), {.CheckAttempts = 3, .LastCheckedAt = 30, .UpdatedAt = 31, .ID = i});
       },
       [](const CustomDomain& d) {
         EXPECT_EQ(d.CheckAttempts, 3);
         EXPECT_EQ(d.LastCheckedAt, mysql::NullInt64(30));
         EXPECT_EQ(d.UpdatedAt, mysql::NullInt64(31));
       }},
      {"failed",
       [&](const std::string& i) {
         return Query.UpdateCustomDomainFailed(
             ctx_, RW(),
             {.VerificationStatus = CustomDomainsVerificationStatusFailed,
              .VerificationError = std::string("no CNAME"),
              .UpdatedAt = 40,
              .ID = i});
       },
       [](const CustomDomain& d) {
         EXPECT_EQ(d.VerificationStatus, CustomDomainsVerificationStatusFailed);
         EXPECT_EQ(d.VerificationError, mysql::NullString("no CNAME"));
         EXPECT_EQ(d.UpdatedAt, mysql::NullInt64(40));
       }},
      {"invocation id",
       [&](const std::string& i) {
         return Query.UpdateCustomDomainInvocationID(
             ctx_, RW(), {.InvocationID = std::string("inv1"), .UpdatedAt = 50, .ID = i});
       },
       [](const CustomDomain& d) {
         EXPECT_EQ(d.InvocationID, mysql::NullString("inv1"));
         EXPECT_EQ(d.UpdatedAt, mysql::NullInt64(50));
       }},
      {"ownership",
       [&](const std::string& i) {
         // One flag is true and the other false, so swapping the two columns would be noticed.
         return Query.UpdateCustomDomainOwnership(
             ctx_, RW(),
             {.OwnershipVerified = true, .CnameVerified = false, .UpdatedAt = 60, .ID = i});
       },
       [](const CustomDomain& d) {
         EXPECT_TRUE(d.OwnershipVerified);
         EXPECT_FALSE(d.CnameVerified);
       }},
      {"reset after a failure",
       [&](const std::string& i) {
         // Neither the error nor the check time is a parameter, yet both must be null afterwards:
         // the statement clears them itself, while the attempts and the invocation id come from
         // the caller.
         return Query.ResetCustomDomainVerification(
             ctx_, RW(),
             {.VerificationStatus = CustomDomainsVerificationStatusVerifying,
              .CheckAttempts = 0,
              .InvocationID = std::string("inv2"),
              .UpdatedAt = 70,
              .ID = i});
       },
       [](const CustomDomain& d) {
         EXPECT_EQ(d.VerificationStatus, CustomDomainsVerificationStatusVerifying);
         EXPECT_EQ(d.CheckAttempts, 0);
         EXPECT_FALSE(d.VerificationError.Valid);
         EXPECT_FALSE(d.LastCheckedAt.Valid);
         EXPECT_EQ(d.InvocationID, mysql::NullString("inv2"));
         EXPECT_EQ(d.UpdatedAt, mysql::NullInt64(70));
         EXPECT_TRUE(d.OwnershipVerified);  // not the reset's business
       }},
      {"reset with nothing to clear, invocation id cleared",
       [&](const std::string& i) {
         // The error and check time are already null from the previous reset, so this shows that
         // clearing them twice does no harm. The invocation id goes from "inv2" to null, which
         // means an absent value is written and does not mean "keep the old one".
         return Query.ResetCustomDomainVerification(
             ctx_, RW(),
             {.VerificationStatus = CustomDomainsVerificationStatusPending,
              .CheckAttempts = 1,
              .InvocationID = std::nullopt,
              .UpdatedAt = 80,
              .ID = i});
       },
       [](const CustomDomain& d) {
         EXPECT_EQ(d.VerificationStatus, CustomDomainsVerificationStatusPending);
         EXPECT_EQ(d.CheckAttempts, 1);
         EXPECT_FALSE(d.VerificationError.Valid);
         EXPECT_FALSE(d.LastCheckedAt.Valid);
         EXPECT_FALSE(d.InvocationID.Valid);
       }},
      {"verification status",
       [&](const std::string& i) {
         return Query.UpdateCustomDomainVerificationStatus(
             ctx_, RW(),
             {.VerificationStatus = CustomDomainsVerificationStatusVerified,
              .UpdatedAt = 90,
              .ID = i});
       },
       [](const CustomDomain& d) {
         EXPECT_EQ(d.VerificationStatus, CustomDomainsVerificationStatusVerified);
         EXPECT_EQ(d.UpdatedAt, mysql::NullInt64(90));
       }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    Error err = s.run(id);
    ASSERT_FALSE(err) << err.Text();
    CustomDomain d = DomainById(id);
    // The row is read back before the next step runs, so each check sees the state its own step
    // left.
    s.check(d);
    EXPECT_EQ(d.Domain, Host("d"));
    // The same update of a row that does not exist is no error.
    err = s.run(Id("missing"));
    // It also means the returned error cannot tell a caller that no row matched; a caller that
    // needs to know has to look the row up.
    EXPECT_FALSE(err) << err.Text();
  }

  // Deleting by environment takes every domain of it and nothing of another.
  InsertCustomDomainParams sibling = Domain(Id("sibling"), ws, Host("sibling"));
  // Built by Domain(), so it shares Id("env") with the row from the steps above, and the one
  // delete must remove both.
  InsertDomain(sibling);
  InsertCustomDomainParams elsewhere = Domain(Id("elsewhere"), ws, Host("elsewhere"));
  elsewhere.EnvironmentID = Id("env_other");
  InsertDomain(elsewhere);
  EXPECT_FALSE(Query.DeleteCustomDomainsByEnvironmentId(ctx_, RW(), Id("env")));
  EXPECT_TRUE(IsNotFound(Query.FindCustomDomainById(ctx_, RW(), id).error()));
  EXPECT_TRUE(IsNotFound(Query.FindCustomDomainById(ctx_, RW(), Id("sibling")).error()));
  EXPECT_EQ(DomainById(Id("elsewhere")).Domain, Host("elsewhere"));
  EXPECT_FALSE(Query.DeleteCustomDomainByID(ctx_, RW(), Id("elsewhere")));
  EXPECT_TRUE(IsNotFound(Query.FindCustomDomainById(ctx_, RW(), Id("elsewhere")).error()));
  // Deleting a row that is already gone succeeds, so a delete can be repeated.
  EXPECT_FALSE(Query.DeleteCustomDomainByID(ctx_, RW(), Id("elsewhere")));
  EXPECT_FALSE(Query.DeleteCustomDomainsByEnvironmentId(ctx_, RW(), Id("env_none")));
}

// ---- ACME challenges ---------------------------------------------------------------------------

TEST_F(DomainQueriesTest, ListExecutableChallenges) {
  // Read once, so all expiries share one base. The verified rows lie at 29 and 31 days, and the
  // day of room on either side of the limit between them makes the test's own running time
  // irrelevant.
  const int64_t now = NowMs();
  // A waiting challenge is listed whatever its expiry, be it 0 or a year ahead. A verified one is
  // listed when it has expired or soon will. The remaining rows each have one reason to be left
  // out: the status, the type or the missing domain.
  struct Row {
    const char* name;
    AcmeChallengesStatus status;
    int64_t expiresAt;
    AcmeChallengesChallengeType type;
    bool listed;  // when asked for HTTP-01
  };
  // Listed in the domains' creation order, which is the order below.
  const Row rows[] = {
      {"waiting long expired", AcmeChallengesStatusWaiting, 0, AcmeChallengesChallengeTypeHttp01,
       true},
      {"verified, expires in 29 days", AcmeChallengesStatusVerified, now + 29 * kDayMs,
       AcmeChallengesChallengeTypeHttp01, true},
      {"verified, expires in 31 days", AcmeChallengesStatusVerified, now + 31 * kDayMs,
       AcmeChallengesChallengeTypeHttp01, false},
      {"verified, expired", AcmeChallengesStatusVerified, now - kDayMs,
       AcmeChallengesChallengeTypeHttp01, true},
      {"waiting, expires in a year", AcmeChallengesStatusWaiting, now + 365 * kDayMs,
       AcmeChallengesChallengeTypeHttp01, true},
      {"pending", AcmeChallengesStatusPending, 0, AcmeChallengesChallengeTypeHttp01, false},
      {"failed", AcmeChallengesStatusFailed, 0, AcmeChallengesChallengeTypeHttp01, false},
      {"waiting, other type", AcmeChallengesStatusWaiting, 0, AcmeChallengesChallengeTypeDns01,
       false},
      {"waiting, domain deleted", AcmeChallengesStatusWaiting, 0, AcmeChallengesChallengeTypeHttp01,
       false},
  };
  // Inserted newest first, so that the order of the list cannot come from insertion.
  for (int i = static_cast<int>(std::size(rows)) - 1; i >= 0; --i) {
    // The row index sets both the name and the creation time: row 0 becomes "c0" created at 1000,
    // and row 8 becomes "c8" created at 1008 although it is inserted first.
    std::string d = "c" + std::to_string(i);
    InsertDomain(Domain(Id(d), Id("ws"), Host(d), 1000 + i));
    InsertChallenge(Id(d), rows[i].status, rows[i].expiresAt, rows[i].type);
  }
  // Number 8 is the last row of the table, the one whose domain is gone. This name and the "c7"
  // expected below are written out by hand, so inserting or moving rows means changing them too.
  ASSERT_FALSE(Query.DeleteCustomDomainByID(ctx_, RW(), Id("c8")));

  // Other tests share the table: keep this test's domains, in the order listed.
  auto mine = [&](std::vector<AcmeChallengesChallengeType> types) {
    std::vector<std::string> out;
    auto got = Query.ListExecutableChallenges(ctx_, RW(), types);
    EXPECT_TRUE(got.ok()) << got.error().Text();
    if (!got.ok()) return out;
    for (const ListExecutableChallengesRow& r : *got) {
      // The suffix carries this test's prefix, so rows that other tests left in the shared table
      // are skipped.
      if (!r.Domain.ends_with(prefix_ + ".test")) continue;
      EXPECT_EQ(r.WorkspaceID, Id("ws"));
      // Shortens a row to its first label and type, so the domain of row 7 becomes "c7 DNS-01".
      out.push_back(r.Domain.substr(0, r.Domain.find('.')) + " " + r.ChallengeType.str());
    }
    return out;
  };
  // Built from the listed flags in table order, which gives c0, c1, c3 and c4.
  std::vector<std::string> want;
  for (size_t i = 0; i < std::size(rows); ++i) {
    if (rows[i].listed) want.push_back("c" + std::to_string(i) + " HTTP-01");
  }
  // Comparing vectors checks the order as well as the content.
  EXPECT_EQ(mine({AcmeChallengesChallengeTypeHttp01}), want);
  EXPECT_EQ(mine({AcmeChallengesChallengeTypeDns01}), (std::vector<std::string>{"c7 DNS-01"}));
  // Asking for both types returns the four HTTP-01 rows and the one DNS-01 row, five in all. The
  // count is all that is compared here, not the order across types.
  EXPECT_EQ(mine({AcmeChallengesChallengeTypeDns01, AcmeChallengesChallengeTypeHttp01}).size(),
            want.size() + 1);

  // Created after the calls above, so their statements are not counted.
  tracingtest::Recorder recorder;
  auto none = Query.ListExecutableChallenges(ctx_, RW(), {});
  ASSERT_TRUE(none.ok()) << none.error().Text();
  // No filter on the prefix is needed: an empty list of types matches no row of the whole table,
  // whoever inserted it.
  EXPECT_TRUE(none->empty());
  EXPECT_NE(SentText(recorder).find("AND dc.challenge_type IN (NULL)\n"), std::string::npos);
}

// Follows one challenge from waiting through pending and verified to failed and then deletes it.
// The updates find the row by domain id alone, while the find also needs the workspace and the
// current token.
TEST_F(DomainQueriesTest, ChallengeLifecycle) {
  std::string d = Id("d");
  InsertChallenge(d, AcmeChallengesStatusWaiting, 0);
  AcmeChallenge c = ChallengeOf(d);
  EXPECT_EQ(c.DomainID, d);
  EXPECT_EQ(c.WorkspaceID, Id("ws"));
  EXPECT_EQ(c.ChallengeType, AcmeChallengesChallengeTypeHttp01);
  EXPECT_EQ(c.ChallengeType.str(), "HTTP-01");
  EXPECT_EQ(c.Authorization, d + "_auth");
  EXPECT_EQ(c.Status, AcmeChallengesStatusWaiting);
  EXPECT_EQ(c.CreatedAt, 5);
  EXPECT_FALSE(c.UpdatedAt.Valid);

  // Found only by the workspace, the domain and the token together.
  const FindAcmeChallengeByTokenParams misses[] = {
      {.WorkspaceID = Id("ws_other"), .DomainID = d, .Token = d + "_token"},
      {.WorkspaceID = Id("ws"), .DomainID = Id("other"), .Token = d + "_token"},
      {.WorkspaceID = Id("ws"), .DomainID = d, .Token = "wrong"},
  };
  // Each entry has two of the three values right and one wrong, so leaving any one of them out of
  // the search would turn a miss into a hit.
  for (const auto& m : misses) {
    EXPECT_TRUE(IsNotFound(Query.FindAcmeChallengeByToken(ctx_, RW(), m).error()));
  }

  // One challenge per domain.
  Error dup = Query.InsertAcmeChallenge(ctx_, RW(),
                                        {.WorkspaceID = Id("ws"),
                                         .DomainID = d,
                                         .Token = "t2",
                                         .Authorization = "a2",
                                         .Status = AcmeChallengesStatusWaiting,
                                         .ChallengeType = AcmeChallengesChallengeTypeDns01,
                                         .CreatedAt = 6,
                                         .UpdatedAt = std::nullopt,
                                         .ExpiresAt = 0});
  // Token, authorization and type all differ from the first challenge, so the repeated domain id
  // is what the server refuses.
  EXPECT_TRUE(mysql::IsDuplicateKeyError(dup)) << dup.Text();

  // Replaces the token along with the status. From here on the finds ask for "t3", since the token
  // derived by InsertChallenge no longer matches.
  ASSERT_FALSE(Query.UpdateAcmeChallengePending(ctx_, RW(),
                                                {.Status = AcmeChallengesStatusPending,
                                                 .Token = "t3",
                                                 .Authorization = "a3",
                                                 .UpdatedAt = 10,
                                                 .DomainID = d}));
  auto pending = Query.FindAcmeChallengeByToken(
      ctx_, RW(), {.WorkspaceID = Id("ws"), .DomainID = d, .Token = "t3"});
  ASSERT_TRUE(pending.ok()) << pending.error().Text();
  EXPECT_EQ(pending->Status, AcmeChallengesStatusPending);
  EXPECT_EQ(pending->Authorization, "a3");
  EXPECT_EQ(pending->UpdatedAt, mysql::NullInt64(10));

  ASSERT_FALSE(Query.UpdateAcmeChallengeVerifiedWithExpiry(ctx_, RW(),
                                                           {.Status = AcmeChallengesStatusVerified,
                                                            .ExpiresAt = 12345,
                                                            .UpdatedAt = 20,
                                                            .DomainID = d}));
  auto verified = Query.FindAcmeChallengeByToken(
      ctx_, RW(), {.WorkspaceID = Id("ws"), .DomainID = d, .Token = "t3"});
  ASSERT_TRUE(verified.ok());
  EXPECT_EQ(verified->Status, AcmeChallengesStatusVerified);
  EXPECT_EQ(verified->ExpiresAt, 12345);
  EXPECT_EQ(verified->UpdatedAt, mysql::NullInt64(20));

  // This update carries no expiry, so the 12345 stored by the previous step has to survive it.
  ASSERT_FALSE(Query.UpdateAcmeChallengeStatus(
      ctx_, RW(), {.Status = AcmeChallengesStatusFailed, .UpdatedAt = 30, .DomainID = d}));
  verified = Query.FindAcmeChallengeByToken(
      ctx_, RW(), {.WorkspaceID = Id("ws"), .DomainID = d, .Token = "t3"});
  ASSERT_TRUE(verified.ok());
  EXPECT_EQ(verified->Status, AcmeChallengesStatusFailed);
  EXPECT_EQ(verified->ExpiresAt, 12345);

  // Changes to a domain without a challenge are no error.
  std::string none = Id("none");
  EXPECT_FALSE(Query.UpdateAcmeChallengePending(ctx_, RW(),
                                                {.Status = AcmeChallengesStatusPending,
                                                 .Token = "t",
                                                 .Authorization = "a",
                                                 .UpdatedAt = 1,
                                                 .DomainID = none}));
  EXPECT_FALSE(Query.UpdateAcmeChallengeStatus(
      ctx_, RW(), {.Status = AcmeChallengesStatusFailed, .UpdatedAt = 1, .DomainID = none}));
  EXPECT_FALSE(Query.UpdateAcmeChallengeVerifiedWithExpiry(
      ctx_, RW(),
      {.Status = AcmeChallengesStatusVerified, .ExpiresAt = 1, .UpdatedAt = 1, .DomainID = none}));
  EXPECT_FALSE(Query.DeleteAcmeChallengeByDomainID(ctx_, RW(), none));

  ASSERT_FALSE(Query.DeleteAcmeChallengeByDomainID(ctx_, RW(), d));
  EXPECT_TRUE(
      IsNotFound(Query
                     .FindAcmeChallengeByToken(
                         ctx_, RW(), {.WorkspaceID = Id("ws"), .DomainID = d, .Token = "t3"})
                     .error()));
}

TEST_F(DomainQueriesTest, ClaimingAChallengeReportsWhetherTheClaimTook) {
  // Takes the connection as a parameter, so the same claim can run by itself or inside an open
  // transaction. The value returned is the number of rows changed: 1 if this call moved the
  // challenge out of waiting, 0 if not.
  auto claim = [&](DBTX& on, const std::string& domain, int64_t at) {
    return Query.UpdateAcmeChallengeTryClaiming(
        ctx_, on, {.Status = AcmeChallengesStatusPending, .UpdatedAt = at, .DomainID = domain});
  };
  // Returns -1 on an error, which matches neither expected count, so a failed statement cannot
  // pass for a lost claim.
  auto count = [](const Result<int64_t>& r) {
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : -1;
  };

  // One after the other: the first claim takes, the second finds nothing waiting.
  std::string d = Id("seq");
  InsertChallenge(d, AcmeChallengesStatusWaiting, 0);
  EXPECT_EQ(count(claim(RW(), d, 10)), 1);
  EXPECT_EQ(count(claim(RW(), d, 11)), 0);
  EXPECT_EQ(ChallengeOf(d).Status, AcmeChallengesStatusPending);
  EXPECT_EQ(ChallengeOf(d).UpdatedAt, mysql::NullInt64(10));  // the winner's

  // Overlapping: the second claim waits on the first one's row lock and, once the first
  // commits, finds the challenge no longer waiting.
  std::string o = Id("overlap");
  InsertChallenge(o, AcmeChallengesStatusWaiting, 0);
  // The transaction stays open after its claim, which keeps the row locked while the second claim
  // starts.
  auto tx = db_->RW().Begin(ctx_);
  ASSERT_TRUE(tx.ok()) << tx.error().Text();
  EXPECT_EQ(count(claim(**tx, o, 20)), 1);
  // Filled by the thread and read only after join(), so no further synchronization is needed. It
  // is optional because the result does not exist until the claim returns.
  std::optional<Result<int64_t>> second;
  std::thread other([&] { second.emplace(claim(RW(), o, 21)); });
  // Gives the thread time to reach the row lock. The expected counts do not depend on it: a thread
  // that starts late finds the challenge already pending and also changes no row, but then the
  // wait on the lock is not exercised.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE((*tx)->Commit());
  // The commit has to come before this join. The thread may be waiting for the row lock that the
  // transaction holds, so joining first would leave each side waiting for the other.
  other.join();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(count(*second), 0);
  EXPECT_EQ(ChallengeOf(o).UpdatedAt, mysql::NullInt64(20));

  // Many workers at once on each of several challenges: exactly one wins each.
  constexpr int kChallenges = 4, kWorkers = 6;
  for (int c = 0; c < kChallenges; ++c) {
    std::string domain = Id("race" + std::to_string(c));
    InsertChallenge(domain, AcmeChallengesStatusWaiting, 0);
    // The workers only count, and the expectations run on the main thread after the joins. An
    // error is counted separately, so that it is not mistaken for a lost claim.
    std::atomic<int> won{0}, failed{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      // The worker number is copied because the loop variable changes while the threads run. The
      // rest is captured by reference and stays alive until the joins below.
      workers.emplace_back([&, w] {
        auto r = claim(RW(), domain, 100 + w);
        if (!r.ok()) {
          ++failed;
        } else {
          // Adds the changed rows: the winner adds 1 and the five others add 0, so a total of 1
          // means a single winner.
          won += static_cast<int>(*r);
        }
      });
    }
    for (auto& t : workers) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(won.load(), 1) << domain;
  }

  // A challenge in any other status is left alone, without an error.
  std::string v = Id("verified");
  InsertChallenge(v, AcmeChallengesStatusVerified, 77);
  EXPECT_EQ(count(claim(RW(), v, 30)), 0);
  AcmeChallenge left = ChallengeOf(v);
  EXPECT_EQ(left.Status, AcmeChallengesStatusVerified);
  EXPECT_FALSE(left.UpdatedAt.Valid);
  // A domain without a challenge gives 0 too, so the count alone does not tell a lost claim from a
  // missing challenge.
  EXPECT_EQ(count(claim(RW(), Id("no_challenge"), 30)), 0);
}

// ---- ACME accounts -----------------------------------------------------------------------------

TEST_F(DomainQueriesTest, AcmeUsers) {
  // An account is looked up by its workspace but updated by its own id. The registration address
  // starts out null and is filled in by a separate update.
  std::string ws = Id("ws");
  ASSERT_FALSE(Query.InsertAcmeUser(
      ctx_, RW(), {.ID = Id("u"), .WorkspaceID = ws, .EncryptedKey = "enc", .CreatedAt = 4}));
  auto got = Query.FindAcmeUserByWorkspaceID(ctx_, RW(), ws);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->ID, Id("u"));
  EXPECT_EQ(got->EncryptedKey, "enc");
  EXPECT_EQ(got->CreatedAt, 4);
  EXPECT_FALSE(got->RegistrationUri.Valid);  // the column's default until registered
  EXPECT_FALSE(got->UpdatedAt.Valid);

  ASSERT_FALSE(Query.UpdateAcmeUserRegistrationURI(
      ctx_, RW(), {.RegistrationUri = std::string("https://acme.example/acct/1"), .ID = Id("u")}));
  got = Query.FindAcmeUserByWorkspaceID(ctx_, RW(), ws);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->RegistrationUri, mysql::NullString("https://acme.example/acct/1"));
  // An absent value overwrites the stored address with null; it does not mean "leave unchanged".
  ASSERT_FALSE(Query.UpdateAcmeUserRegistrationURI(
      ctx_, RW(), {.RegistrationUri = std::nullopt, .ID = Id("u")}));
  got = Query.FindAcmeUserByWorkspaceID(ctx_, RW(), ws);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->RegistrationUri.Valid);

  EXPECT_TRUE(IsNotFound(Query.FindAcmeUserByWorkspaceID(ctx_, RW(), Id("ws_none")).error()));
  // As with the domain updates, an id that matches no row is not reported as an error.
  EXPECT_FALSE(Query.UpdateAcmeUserRegistrationURI(
      ctx_, RW(), {.RegistrationUri = std::string("x"), .ID = Id("missing")}));
  // Both the id and the workspace repeat here, so this shows that a second insert is refused but
  // not which of the two values the server objects to.
  EXPECT_TRUE(mysql::IsDuplicateKeyError(Query.InsertAcmeUser(
      ctx_, RW(), {.ID = Id("u"), .WorkspaceID = ws, .EncryptedKey = "enc2", .CreatedAt = 5})));
}

}  // namespace
}  // namespace velto::db
