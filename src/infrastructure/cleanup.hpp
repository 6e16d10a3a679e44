#pragma once

#include <cstdint>

namespace zelvara_infrastructure {

// The process-wide count of backend resource releases that failed; such
// failures are logged and counted, never raised. Both are sequentially
// consistent, so a count read after a close sees that close's failure.
void count_cleanup_failure();
std::uint64_t cleanup_failure_count();

}  // namespace zelvara_infrastructure
