/*
 * Maps each DeletionCause to a fixed metric label; a value outside the four enumerators falls past
 * the switch to "Unknown".
 */
#include "pkg/cache/store.h"

namespace velto::cache {

const char* DeletionCauseName(DeletionCause cause) {
  switch (cause) {
    case DeletionCause::kExplicit:
      return "Explicit";
    case DeletionCause::kReplaced:
      return "Replaced";
    case DeletionCause::kSize:
      return "Size";
    case DeletionCause::kExpired:
      return "Expired";
  }
  return "Unknown";
}

}  // namespace velto::cache
