/*
 * Counts a status as terminal only on an exact, case-sensitive match with a listed word.
 */
#include "pkg/db/models_generated.h"

namespace velto::db {

bool DeploymentsStatus::IsTerminal() const {
  return v_ == "ready" || v_ == "failed" || v_ == "skipped" || v_ == "stopped" ||
         v_ == "cancelled" || v_ == "superseded";
}

}  // namespace velto::db
