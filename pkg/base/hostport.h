// The host of a "host:port" address, as network addresses and forwarding headers write it.
//
//   SplitHost("10.0.0.1:443")   -> "10.0.0.1"
//   SplitHost("[::1]:8080")     -> "::1"
//   SplitHost("::1")            -> nullopt (too many colons)
//   StripPort("example.com")    -> "example.com" (no port: the text as it is)
//
// Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto {

// The host of "host:port" or "[host]:port"; nullopt when `s` is not of that form (no port,
// more than one colon outside brackets, text after the port's colon in the bracket form).
std::optional<std::string_view> SplitHost(std::string_view s);

// The host when `s` is "host:port" or "[host]:port", else `s` unchanged.
std::string StripPort(std::string_view s);

}  // namespace velto
