/*
 * Exercises the TLS configuration with key pairs generated on the spot, so no certificate files
 * need to be kept or renewed. A valid pair is proved by real handshakes between a server and a
 * client joined in memory, without sockets. The other tests feed empty, mismatched or missing
 * input and check the fault's code, public message or internal message.
 */
#include "pkg/tls/tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "pkg/fault/fault.h"

namespace velto::tls {
namespace {

struct Pem {
  std::string cert;
  std::string key;
};

// Takes the PEM writer as a function over void pointers, so one helper serves certificates and
// keys; lambdas without captures convert to it.
std::string ToPem(int (*write)(BIO*, void*), void* obj) {
  BIO* bio = BIO_new(BIO_s_mem());
  EXPECT_EQ(write(bio, obj), 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own memory, so the bytes are copied before BIO_free.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// A self-signed certificate for localhost and its P-256 key.
Pem SelfSigned() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  // The version field counts from zero: 2 means X.509 version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Validity starts a minute in the past and ends in an hour, so the certificate is already valid
  // when used.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equal to subject, together with signing by its own key, makes it self-signed. The
  // signature covers the fields set so far, so signing comes last.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  Pem pem;
  pem.cert = ToPem([](BIO* b, void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(o)); }, x);
  pem.key = ToPem(
      [](BIO* b, void* o) {
        // No cipher is given, so the key is written unencrypted and can be read back without a
        // password.
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(o), nullptr, nullptr, 0, nullptr,
                                        nullptr);
      },
      key);
  X509_free(x);
  EVP_PKEY_free(key);
  return pem;
}

// Runs a handshake in memory between the server config and a client limited to `maxVersion`.
bool Handshake(const ServerConfig& server, int maxVersion) {
  SSL_CTX* clientCtx = SSL_CTX_new(TLS_client_method());
  // A client context does not verify the peer by default, so the self-signed certificate is no
  // obstacle and the protocol version decides the outcome.
  SSL_CTX_set_max_proto_version(clientCtx, maxVersion);
  SSL* s = SSL_new(server.native_handle());
  SSL* c = SSL_new(clientCtx);
  BIO *bs = nullptr, *bc = nullptr;
  // What one end writes the other end reads; size 0 picks the default buffer size.
  BIO_new_bio_pair(&bs, 0, &bc, 0);
  // Each SSL takes over its end of the pair, so SSL_free releases the BIOs as well.
  SSL_set_bio(s, bs, bs);
  SSL_set_bio(c, bc, bc);
  SSL_set_accept_state(s);
  SSL_set_connect_state(c);
  bool ok = false;
  // Each round lets the client, then the server, go as far as its input allows. A side that has
  // finished keeps returning 1 while the other catches up; the limit turns a stalled exchange into
  // false.
  for (int i = 0; i < 50; ++i) {
    int rc = SSL_do_handshake(c);
    int rs = SSL_do_handshake(s);
    if (rc == 1 && rs == 1) {
      ok = true;
      break;
    }
    // Wanting to read or write only means waiting for the peer; another error ends the attempt.
    auto fatal = [](SSL* ssl, int r) {
      int e = SSL_get_error(ssl, r);
      return r != 1 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
    };
    if (fatal(c, rc) || fatal(s, rs)) break;
  }
  // A refused handshake leaves entries in this thread's error queue.
  ERR_clear_error();
  SSL_free(s);
  SSL_free(c);
  SSL_CTX_free(clientCtx);
  return ok;
}

TEST(Tls, ValidPairServesTls13Only) {
  Pem pem = SelfSigned();
  auto cfg = New(pem.cert, pem.key);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(cfg->native_handle()), TLS1_3_VERSION);
  EXPECT_TRUE(Handshake(*cfg, TLS1_3_VERSION));
  EXPECT_FALSE(Handshake(*cfg, TLS1_2_VERSION)) << "TLS 1.2 must be refused";

  // A reference handed to another owner keeps the context alive after the config is gone.
  SSL_CTX* ref = cfg->NewReference();
  // Assigning an error destroys the config and its reference, so `ref` is the last one and the
  // call below frees the context.
  cfg = errors::New("dropped");
  SSL_CTX_free(ref);
}

TEST(Tls, EmptyInputsAreAssertionFaults) {
  struct Case {
    std::string cert, key, want;
  };
  Pem pem = SelfSigned();
  const Case cases[] = {
      {"", "", "TLS certificate must not be empty"},
      {"", pem.key, "TLS certificate must not be empty"},
      {pem.cert, "", "TLS key must not be empty"},
  };
  for (const auto& c : cases) {
    auto cfg = New(c.cert, c.key);
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().Text(), c.want);
    EXPECT_EQ(fault::GetCode(cfg.error()), "err:velto:application:assertion_failed");
  }
}

TEST(Tls, BadOrMismatchedPairs) {
  Pem a = SelfSigned();
  Pem b = SelfSigned();
  // The first pair consists of two well-formed halves, so only the comparison of key and
  // certificate can reject it. The swapped pair already fails at the certificate, as the key text
  // holds none.
  const std::pair<std::string, std::string> cases[] = {
      {a.cert, b.key},        // the key of another certificate
      {"not a pem", a.key},   // no certificate
      {a.cert, "not a pem"},  // no key
      {a.key, a.cert},        // swapped
  };
  for (const auto& [cert, key] : cases) {
    auto cfg = New(cert, key);
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(fault::UserFacingMessage(cfg.error()), "Invalid certificate or key format");
    EXPECT_TRUE(cfg.error().Text().starts_with("failed to parse TLS certificate: "))
        << cfg.error().Text();
  }
}

TEST(Tls, FromFiles) {
  Pem pem = SelfSigned();
  std::string dir = ::testing::TempDir();
  std::string certPath = dir + "/velto_tls_cert.pem";
  std::string keyPath = dir + "/velto_tls_key.pem";
  // The temporary stream closes at the end of the statement, so the data is on file before it is
  // read.
  std::ofstream(certPath) << pem.cert;
  std::ofstream(keyPath) << pem.key;
  EXPECT_TRUE(NewFromFiles(certPath, keyPath).ok());

  // Both paths are missing, so the message also shows which file is read first.
  auto noCert = NewFromFiles(dir + "/missing_cert.pem", dir + "/missing_key.pem");
  ASSERT_FALSE(noCert.ok());
  EXPECT_EQ(fault::InternalMessage(noCert.error()), "failed to read certificate file");
  auto noKey = NewFromFiles(certPath, dir + "/missing_key.pem");
  ASSERT_FALSE(noKey.ok());
  EXPECT_EQ(fault::InternalMessage(noKey.error()), "failed to read key file");
  EXPECT_NE(noKey.error().Text().find("No such file"), std::string::npos);
  std::remove(certPath.c_str());
  std::remove(keyPath.c_str());
}

}  // namespace
}  // namespace velto::tls
