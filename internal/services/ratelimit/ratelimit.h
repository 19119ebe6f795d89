// Package ratelimit: the contract of a rate-limit service. This system holds the slot for
// one in the key service's configuration but has no implementation of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/duration.h"
#include "pkg/base/result.h"

namespace velto::ratelimit {

struct RatelimitRequest {
  std::string Name;
  std::string Identifier;
  int64_t Limit = 0;
  Duration Duration{0};
  int64_t Cost = 0;
  std::chrono::system_clock::time_point Time;
};

struct RatelimitResponse {
  int64_t Limit = 0;
  int64_t Remaining = 0;
  std::chrono::system_clock::time_point Reset;
  bool Success = false;
  int64_t Current = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  [[nodiscard]] virtual Result<RatelimitResponse> Ratelimit(const Context& ctx,
                                                            const RatelimitRequest& req) = 0;
  [[nodiscard]] virtual Result<std::vector<RatelimitResponse>> RatelimitMany(
      const Context& ctx, const std::vector<RatelimitRequest>& reqs) = 0;
};

}  // namespace velto::ratelimit
