#include "pkg/hash/hash.h"

#include <openssl/evp.h>

#include <memory>

#include "pkg/base/panic.h"

namespace velto::hash {
namespace {

constexpr int kDigestSize = 32;
constexpr int kBase64Size = 44;  // 4 * ceil(32 / 3)

// Fetched once, so that hashing does not look the algorithm up in the provider store.
const EVP_MD* Sha256Method() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!md) Panic("hash: SHA256 is not available from OpenSSL");
  return md;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::string Sha256(std::string_view text) {
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  unsigned char digest[kDigestSize];
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), Sha256Method(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != kDigestSize) {
    Panic("hash: SHA256 failed");
  }
  std::string out(kBase64Size + 1, '\0');  // EVP_EncodeBlock writes a terminating NUL
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, kDigestSize);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace velto::hash
