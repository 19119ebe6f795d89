// Prefixed random identifiers: "req_" followed by nine letters or digits.
//
//   std::string id = uid::New(uid::kRequest);      // "req_4bZ1xq9Kd"
//   std::string node = uid::New(uid::kNode, 12);
//
// Characters are drawn independently and uniformly from the 62 ASCII letters and digits,
// from a per-thread generator seeded by the operating system: thread-safe and lock-free.
// Ids name things; they are not secrets and not for tokens.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velto::uid {

// The kind of an identifier.
using Prefix = std::string_view;
inline constexpr Prefix kRequest = "req";
inline constexpr Prefix kInstance = "ins";
inline constexpr Prefix kNode = "node";

inline constexpr size_t kDefaultLength = 9;
inline constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// prefix + "_" + `length` random characters; without a prefix just the characters.
std::string New(Prefix prefix, size_t length = kDefaultLength);

}  // namespace velto::uid
