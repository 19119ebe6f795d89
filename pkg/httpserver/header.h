// Header: the fields of an HTTP request or response, with case-insensitive names. The one
// header class of the system, `httpheader::Header`, which the RPC client shares.
#pragma once

#include "pkg/httpheader/httpheader.h"

namespace velto::httpserver {

using httpheader::CanonicalHeaderKey;
using httpheader::Header;

}  // namespace velto::httpserver
