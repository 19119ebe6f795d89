/*
 * Turns PEM text or files into a shared OpenSSL server context. Files are read whole and handed on
 * as text, empty input is refused before OpenSSL is involved, and then the leaf certificate, its
 * chain and the key are loaded in that order. Failures while parsing start as plain errors made
 * from OpenSSL's error queue, and the public functions wrap them in faults.
 */
#include "pkg/tls/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "pkg/assert/assert.h"
#include "pkg/fault/fault.h"

namespace velto::tls {
namespace {

// The OpenSSL error queue as text (and cleared), or `fallback` when it is empty.
std::string OpenSSLError(std::string_view fallback) {
  std::string out;
  // ERR_get_error removes the oldest entry of this thread's queue and returns 0 when none is left,
  // so the loop collects and clears at once. Two entries become "first; second".
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads the caller's bytes in place, so `pem` must outlive it. The explicit length means
// no terminating zero is needed.
BioPtr MemBio(std::string_view pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// Parses the pair into a fresh context; a plain error on failure.
Result<ServerConfig> Build(std::string_view certPEM, std::string_view keyPEM) {
  // Errors left on this thread by earlier OpenSSL calls would otherwise show up in the messages
  // built below.
  ERR_clear_error();
  // `config` owns the context from here on, so each early return releases it.
  ServerConfig config(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* ctx = config.native_handle();
  if (!ctx) return errors::New(OpenSSLError("cannot create TLS context"));
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return errors::New(OpenSSLError("cannot require TLS 1.3"));
  }

  BioPtr certBio = MemBio(certPEM);
  std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!leaf) return errors::New(OpenSSLError("no certificate found in PEM data"));
  // The context takes its own reference; `leaf` still frees the one held here.
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
    return errors::New(OpenSSLError("certificate not usable"));
  }
  // The BIO remembers its position, so this continues after the leaf: a text with three
  // certificates gives two rounds, a lone leaf none.
  while (X509* extra = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {  // takes ownership on success
      X509_free(extra);
      return errors::New(OpenSSLError("chain certificate not usable"));
    }
  }
  ERR_clear_error();  // the end of the PEM data reads as an error

  BioPtr keyBio = MemBio(keyPEM);
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!key) return errors::New(OpenSSLError("no private key found in PEM data"));
  // The certificate has to be loaded by now, because the key is compared with the one in the
  // context.
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return errors::New(OpenSSLError("private key does not match public key"));
  }
  return config;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::New("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  // An empty file is not a read error: it gives an empty string, which New then refuses.
  ss << in.rdbuf();
  if (in.bad()) return errors::New("read " + path + ": " + std::strerror(errno));
  return ss.str();
}

}  // namespace

ServerConfig::ServerConfig(SSL_CTX* adopt) : ctx_(adopt, SSL_CTX_free) {}

SSL_CTX* ServerConfig::NewReference() const {
  // The count goes up before the pointer is handed out, so the receiver owes exactly one
  // SSL_CTX_free, independent of `ctx_`.
  SSL_CTX_up_ref(ctx_.get());
  return ctx_.get();
}

Result<ServerConfig> New(std::string_view certPEM, std::string_view keyPEM) {
  if (Error err = assert::All(assert::NotEmpty(certPEM, "TLS certificate must not be empty"),
                              assert::NotEmpty(keyPEM, "TLS key must not be empty"));
      err) {
    return err;
  }
  Result<ServerConfig> built = Build(certPEM, keyPEM);
  if (!built.ok()) {
    return fault::Wrap(built.error(), fault::Internal("failed to parse TLS certificate"),
                       fault::Public("Invalid certificate or key format"));
  }
  return built;
}

Result<ServerConfig> NewFromFiles(const std::string& certPath, const std::string& keyPath) {
  Result<std::string> cert = ReadFile(certPath);
  if (!cert.ok()) {
    return fault::Wrap(cert.error(), fault::Internal("failed to read certificate file"));
  }
  // Reached only once the certificate was read, so when both files are missing only the
  // certificate is reported.
  Result<std::string> key = ReadFile(keyPath);
  if (!key.ok()) return fault::Wrap(key.error(), fault::Internal("failed to read key file"));
  return New(*cert, *key);
}

}  // namespace velto::tls
