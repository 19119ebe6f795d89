/*
 * Requires both TLS files or neither: the two `empty()` results differ exactly when one is
 * missing.
 */
#include "svc/api/config.h"

namespace velto::api {

Error Config::Validate() const {
  if (TLS.CertFile.empty() != TLS.KeyFile.empty()) {
    return errors::New("both tls.cert_file and tls.key_file must be provided to enable HTTPS");
  }
  return {};
}

}  // namespace velto::api
