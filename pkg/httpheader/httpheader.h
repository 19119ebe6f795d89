// The vocabulary of HTTP header names and values shared by the server's `httpserver::Header`
// and the RPC client's `connect::Header`: what a valid name and value are, and the canonical
// form names are stored in. Lookups compare names with `EqualFold` (pkg/base/strings.h).
//
//   CanonicalHeaderKey("content-type")      -> "Content-Type"
//   CanonicalHeaderKey("with space")        -> "with space"   (not a token: left alone)
//   ValidHeaderValue("a\r\nX-Evil: 1")      -> false
//
// Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace velto::httpheader {

// A header name must be a non-empty token (RFC 9110: letters, digits, !#$%&'*+-.^_`|~).
bool ValidHeaderName(std::string_view name);
// A header value must not contain control characters (CR, LF, NUL, ...) other than the
// horizontal tab, nor DEL: such a value could smuggle a second header or request.
bool ValidHeaderValue(std::string_view value);

// The canonical form of a header name: the first letter and every letter after a hyphen
// upper case, the others lower case. A name that is not a valid token is returned as is.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace velto::httpheader
