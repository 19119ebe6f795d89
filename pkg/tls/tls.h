// The server's TLS configuration from PEM data: one certificate (with its chain) and its
// key, TLS 1.3 and newer only.
//
//   Result<tls::ServerConfig> cfg = tls::NewFromFiles(certPath, keyPath);
//   if (!cfg.ok()) return cfg.error();
//   boost::asio::ssl::context asioCtx(cfg->NewReference());   // asio takes one reference
//
// A ServerConfig owns one reference to an OpenSSL SSL_CTX; copies share it. It is
// immutable once built and thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace velto::tls {

class ServerConfig {
 public:
  explicit ServerConfig(SSL_CTX* adopt);  // takes over one reference

  // The context, valid while this config (or a copy) lives.
  SSL_CTX* native_handle() const { return ctx_.get(); }
  // A new reference to the context, for an owner that frees it (such as asio's context).
  SSL_CTX* NewReference() const;

 private:
  std::shared_ptr<SSL_CTX> ctx_;
};

// Builds the configuration from PEM text: the certificate first (further certificates in
// the same text form its chain), and the private key.
//   empty certificate  -> assertion fault "TLS certificate must not be empty" (checked first)
//   empty key          -> assertion fault "TLS key must not be empty"
//   unparsable pair, or a key that does not match -> fault with internal message
//   "failed to parse TLS certificate" and public message "Invalid certificate or key format"
Result<ServerConfig> New(std::string_view certPEM, std::string_view keyPEM);

// Reads both files (the certificate first) and calls New. Read failures are wrapped with
// "failed to read certificate file" or "failed to read key file".
Result<ServerConfig> NewFromFiles(const std::string& certPath, const std::string& keyPath);

}  // namespace velto::tls
