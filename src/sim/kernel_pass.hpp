// One kernel call, held as a value: what a gate, a fused product or a diagonal
// batch asks of the amplitudes. Passes can be applied at once or queued and
// applied block by block (blocked.hpp) with the same arithmetic.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <variant>

#include "sim/complex.hpp"
#include "sim/kernels.hpp"

namespace zelvara_sim {

struct Pass1q {
  std::uint64_t qubit;
  Mat2 m;
};
struct PassControlled1q {
  std::uint64_t control, target;
  Mat2 m;
};
struct Pass2q {
  std::uint64_t first, second;
  Mat4 m;
};
struct PassDiagonal1q {
  std::uint64_t qubit;
  Complex phase0, phase1;
};
struct PassDiagonal2q {
  std::uint64_t first, second;
  std::array<Complex, 4> phases;
};
// Borrows the ops; a queue copies them.
struct PassDiagonalRun {
  std::span<const DiagonalOp> ops;
};
using KernelPass = std::variant<Pass1q, PassControlled1q, Pass2q, PassDiagonal1q, PassDiagonal2q, PassDiagonalRun>;

// The kernel of kernels.hpp that the pass names, over the whole buffer.
void apply_pass(std::span<Complex> amps, const KernelPass& pass, bool parallel);

}  // namespace zelvara_sim
