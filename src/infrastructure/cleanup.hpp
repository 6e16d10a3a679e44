#pragma once

#include <atomic>
#include <cstdint>

namespace zelvara_infrastructure {

// Process-wide count of backend resource releases that failed; such failures
// are logged and counted, never raised.
inline std::atomic<std::uint64_t> CLEANUP_FAILURES{0};

}  // namespace zelvara_infrastructure
