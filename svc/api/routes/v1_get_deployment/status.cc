/*
 * Turns a stored status text into the API's enum text by a linear scan of a fixed table of pairs,
 * then copies the matched constant into the returned struct.
 */
#include "svc/api/routes/v1_get_deployment/status.h"

#include <array>
#include <string>
#include <utility>

namespace velto::v1_get_deployment {
namespace {

namespace st = openapi::status;

// The size is written out, so a new row needs the 13 raised with it. A number above the row count
// would add pairs of empty views, and an empty status would match one.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kStatuses{{
    {"pending", st::kPENDING},
    {"starting", st::kSTARTING},
    {"building", st::kBUILDING},
    {"deploying", st::kDEPLOYING},
    {"network", st::kNETWORK},
    {"finalizing", st::kFINALIZING},
    {"ready", st::kREADY},
    {"failed", st::kFAILED},
    {"skipped", st::kSKIPPED},
    {"awaiting_approval", st::kAWAITING_APPROVAL},
    {"stopped", st::kSTOPPED},
    {"superseded", st::kSUPERSEDED},
    {"cancelled", st::kCANCELLED},
}};

}  // namespace

openapi::V1DeployGetDeploymentResponseDataStatus dbStatusToOpenAPI(std::string_view status) {
  for (const auto& [db, api] : kStatuses) {
    if (db == status) return {std::string(api)};
  }
  return {std::string(st::kUNSPECIFIED)};
}

}  // namespace velto::v1_get_deployment
