// The digest form API keys are stored and looked up by.
//
//   std::string h = hash::Sha256(token);   // standard Base64 (with "="), 44 characters
//
// Thread-safe; takes no lock of ours and allocates only the result.
#pragma once

#include <string>
#include <string_view>

namespace velto::hash {

// The SHA-256 digest of the bytes of `text`, in standard Base64 (RFC 4648 section 4).
std::string Sha256(std::string_view text);

}  // namespace velto::hash
