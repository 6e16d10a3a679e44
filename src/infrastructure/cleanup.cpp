/*
 * Holds one atomic counter, so failures reported from several threads at once are all counted.
 */
#include "infrastructure/cleanup.hpp"

#include <atomic>

namespace zelvara_infrastructure {

namespace {
std::atomic<std::uint64_t> cleanup_failures{0};
}  // namespace

void count_cleanup_failure() { cleanup_failures.fetch_add(1, std::memory_order_seq_cst); }

std::uint64_t cleanup_failure_count() { return cleanup_failures.load(std::memory_order_seq_cst); }

}  // namespace zelvara_infrastructure
