/*
 * Builds the errors that Assign and ScanRecord in scan.h return when a value does not fit or a
 * column has no field.
 */
#include "pkg/clickhouse/scan.h"

namespace velto::clickhouse::internal {

Error Mismatch(const Value& v, std::string_view target) {
  return errors::New("clickhouse: cannot scan " + std::string(KindName(v)) + " into " +
                     std::string(target));
}

Error MissingDestination(std::string_view column) {
  return errors::New("clickhouse: missing destination for column " + std::string(column));
}

}  // namespace velto::clickhouse::internal
