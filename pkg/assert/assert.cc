/*
 * Builds the coded error behind the failing checks; an empty caller message is replaced by the
 * check's fallback text.
 */
#include "pkg/assert/assert.h"

namespace velto::assert::internal {

Error Failed(std::string_view message, std::string_view fallback, std::source_location where) {
  return fault::New(fault::MessageAt(message.empty() ? fallback : message, where),
                    fault::Code(codes::App.Validation.AssertionFailed.URN()));
}

}  // namespace velto::assert::internal
