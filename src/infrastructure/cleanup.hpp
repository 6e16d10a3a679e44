#pragma once

#include <atomic>
#include <cstdint>

namespace zelvara_infrastructure {

// Process-wide count of backend resource releases that failed; such failures
// are logged and counted, never raised.
inline std::atomic<std::uint64_t> CLEANUP_FAILURES{0};

// A sequentially consistent read of CLEANUP_FAILURES.
inline std::uint64_t cleanup_failure_count() { return CLEANUP_FAILURES.load(std::memory_order_seq_cst); }

}  // namespace zelvara_infrastructure
