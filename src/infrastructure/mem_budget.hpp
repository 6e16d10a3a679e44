// How many statevectors may be simulated at once under ZELVARA_MEM_BUDGET.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zelvara_infrastructure {

inline constexpr std::uint64_t kDefaultMemBudget = std::uint64_t{17179869184};  // 16 GiB

// The budget a ZELVARA_MEM_BUDGET value gives: an optional '+' and decimal
// digits, surrounded by white space, fitting 64 bits and not 0; the default otherwise.
std::uint64_t parse_mem_budget(std::optional<std::string_view> value);

// The budget in bytes, read from the environment on every call.
std::uint64_t mem_budget();

// min(max(budget / (16 * 2^qubits), 1), max(threads, 1)).
std::size_t max_statevector_concurrency(std::size_t qubits, std::size_t threads);

}  // namespace zelvara_infrastructure
