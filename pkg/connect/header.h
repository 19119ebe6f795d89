// HTTP header tables for RPC requests and responses: the system's one header class,
// `httpheader::Header`, with names in canonical form ("content-type" is stored as
// "Content-Type"), and the checks that keep a header from carrying another header inside it.
//
//   Header h;
//   h.Set("authorization", "Bearer " + token);   // replaces any earlier value
//   h.Get("Authorization");                      // "Bearer ..."
//   ValidHeaderValue("a\r\nX-Evil: 1");          // false
#pragma once

#include "pkg/httpheader/httpheader.h"

namespace velto::connect {

using httpheader::CanonicalHeaderKey;
using httpheader::Header;
using httpheader::ValidHeaderName;
using httpheader::ValidHeaderValue;

}  // namespace velto::connect
