// Stored server-side scripts for counters kept in Redis.
//
// kDecrementIfEnough takes one key (KEYS[1]) and an amount (ARGV[1]) and answers a list of
// three integers {value, existed, done}:
//   missing key                  -> {0, 0, 0}        (the key is left alone)
//   stored number below amount   -> {current, 1, 0}
//   otherwise                    -> {new value, 1, 1} (decremented, expiry kept)
// It decides inside the server, so concurrent callers never drive the counter below zero.
// This service ships the text for other services of the platform; it runs no Redis itself.
#pragma once

#include <string_view>

namespace velto::counter {

inline constexpr std::string_view kDecrementIfEnough = R"lua(
local current = redis.call("GET", KEYS[1])
if not current then
  return {0, 0, 0}
end
current = tonumber(current)
local amount = tonumber(ARGV[1])
if current < amount then
  return {current, 1, 0}
end
local remaining = redis.call("DECRBY", KEYS[1], amount)
return {remaining, 1, 1}
)lua";

}  // namespace velto::counter
