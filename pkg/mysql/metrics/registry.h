// Where the database metric families register until the lazy metrics package is merged.
#pragma once

#include <memory>

namespace prometheus {
class Registry;
}

namespace velto::mysql::metrics::internal {
std::shared_ptr<prometheus::Registry> ProcessRegistry();
}
