/*
 * Turns a memory budget into a limit on simultaneous statevectors, at least 1 and at most the
 * thread count. Text that is no usable number gives the default budget.
 */
#include "infrastructure/mem_budget.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "support/text.hpp"

namespace zelvara_infrastructure {

std::uint64_t parse_mem_budget(std::optional<std::string_view> value) {
  if (!value || zelvara_support::utf8_lossy(*value) != *value) return kDefaultMemBudget;
  std::string_view text = zelvara_support::trim_whitespace(*value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefaultMemBudget;
  std::uint64_t budget = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return kDefaultMemBudget;
    // Overflow gives the default, not a wrapped value: 18446744073709551616 fails on adding its
    // last digit.
    if (__builtin_mul_overflow(budget, 10, &budget) ||
        __builtin_add_overflow(budget, static_cast<std::uint64_t>(c - '0'), &budget))
      return kDefaultMemBudget;
  }
  return budget == 0 ? kDefaultMemBudget : budget;
}

std::uint64_t mem_budget() {
  const char* value = std::getenv("ZELVARA_MEM_BUDGET");
  return parse_mem_budget(value ? std::optional<std::string_view>(value) : std::nullopt);
}

std::size_t max_statevector_concurrency(std::size_t qubits, std::size_t threads) {
  // At 60 qubits 16 * 2^60 is 2^64, which no longer fits, so the size saturates and the limit
  // becomes 1.
  const std::uint64_t per_state = qubits >= 60 ? std::numeric_limits<std::uint64_t>::max()
                                               : std::uint64_t{16} << qubits;
  // A state larger than the whole budget still gets one slot.
  const std::uint64_t fit = std::max<std::uint64_t>(mem_budget() / per_state, 1);
  return static_cast<std::size_t>(std::min<std::uint64_t>(fit, std::max<std::size_t>(threads, 1)));
}

}  // namespace zelvara_infrastructure
