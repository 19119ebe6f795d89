// The analytics store that is not there: every operation succeeds and returns nothing.
// Used when the configuration names no analytics store. Thread-safe (stateless).
#pragma once

#include <memory>

#include "pkg/clickhouse/clickhouse.h"
#include "pkg/clickhouse/schema/schema.h"

namespace velto::clickhouse {

// Methods marked override honour the ClickHouse interface without looking at their arguments. The
// Buffer methods are declared here without override, so NewNoop hands out the concrete type,
// through which they stay reachable.
class Noop final : public ClickHouse {
 public:
  Error Close() override { return Error(); }
  // Succeeds without calling ValidateIdentifiers, so a username that ConfigureUserWith would
  // reject passes unnoticed here.
  Error ConfigureUser(const Context&, const UserConfig&) override { return Error(); }
  // There is no connection to hand out. Code that dereferences the result, as a Select over
  // *client->Conn() does, must check for null first.
  clickhouse::Conn* Conn() override { return nullptr; }
  Error Exec(const Context&, std::string_view, const Args& = {}) override { return Error(); }
  Result<std::map<std::string, int64_t>> GetBillableUsageAboveThreshold(const Context&, int, int,
                                                                        int64_t) override {
    // A success holding an empty map, which a caller cannot tell from a store where no workspace
    // is above the threshold.
    return std::map<std::string, int64_t>{};
  }
  Result<int64_t> GetDeploymentRequestCount(const Context&,
                                            const GetDeploymentRequestCountRequest&) override {
    return int64_t{0};
  }
  Result<std::vector<InstanceMeterUsage>> GetInstanceMeterUsage(
      const Context&, const GetInstanceMeterUsageRequest&) override {
    return std::vector<InstanceMeterUsage>{};
  }
  // Success here does not show that a store exists.
  Error Ping(const Context&) override { return Error(); }
  Result<std::vector<MapRow>> QueryToMaps(const Context&, std::string_view,
                                          const Args& = {}) override {
    return std::vector<MapRow>{};
  }

  // Buffered inserts are dropped.
  void BufferApiRequest(const schema::ApiRequest&) {}
  void BufferSentinelRequest(const schema::SentinelRequest&) {}
  void BufferBuildStep(const schema::BuildStepV1&) {}
  void BufferBuildStepLog(const schema::BuildStepLogV1&) {}
};

inline std::unique_ptr<Noop> NewNoop() { return std::make_unique<Noop>(); }

}  // namespace velto::clickhouse
