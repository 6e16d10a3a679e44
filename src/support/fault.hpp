// Internal faults: broken invariants, never expected in a correct program.
// They are C++ exceptions, caught once at the module boundary.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace zelvara_support {

class InternalFault : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] inline void fault(const std::string& message) { throw InternalFault(message); }

// Counting arithmetic is checked, never wrapped.
inline std::uint64_t checked_add(std::uint64_t a, std::uint64_t b, const char* what) {
  std::uint64_t out;
  if (__builtin_add_overflow(a, b, &out)) fault(std::string("arithmetic overflow: ") + what);
  return out;
}

inline std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b, const char* what) {
  std::uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) fault(std::string("arithmetic overflow: ") + what);
  return out;
}

}  // namespace zelvara_support
