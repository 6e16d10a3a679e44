// The only code that touches amplitudes while a circuit runs. Every kernel takes
// its arguments in one order: buffer, qubits, matrix or phases, parallel flag.
// Serial and parallel runs execute the same per-amplitude arithmetic, so their
// results are identical to the bit whatever the pool size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "sim/complex.hpp"

namespace zelvara_sim {

// Phase0 where the qubit's bit (mask) is 0, phase1 where it is 1.
struct DiagonalOp1q {
  std::uint64_t mask;
  Complex phase0, phase1;
};
// phases[l] with l = bit(mask_a) + 2*bit(mask_b).
struct DiagonalOp2q {
  std::uint64_t mask_a, mask_b;
  std::array<Complex, 4> phases;
};
using DiagonalOp = std::variant<DiagonalOp1q, DiagonalOp2q>;

// Amplitudes per chunk of a diagonal run: 64 KiB stays in cache while the ops pass over it.
inline constexpr std::size_t kDiagonalChunk = 4096;

// The buffer holds 2^n amplitudes; every qubit is below n and below 64, the two
// qubits of a two-qubit kernel differ. A violation is an internal fault.
void apply_1q(std::span<Complex> amps, std::uint64_t qubit, const Mat2& m, bool parallel);
void apply_controlled_1q(std::span<Complex> amps, std::uint64_t control, std::uint64_t target, const Mat2& m,
                         bool parallel);
// Local index bit(first) + 2*bit(second).
void apply_2q(std::span<Complex> amps, std::uint64_t first, std::uint64_t second, const Mat4& m, bool parallel);
void apply_diagonal_1q(std::span<Complex> amps, std::uint64_t qubit, Complex phase0, Complex phase1, bool parallel);
void apply_diagonal_2q(std::span<Complex> amps, std::uint64_t first, std::uint64_t second,
                       const std::array<Complex, 4>& phases, bool parallel);
// Every amplitude receives the one-qubit ops' phases in list order, then the
// two-qubit ops' phases in list order, chunk by chunk.
void apply_diagonal_run(std::span<Complex> amps, std::span<const DiagonalOp> ops, bool parallel);

}  // namespace zelvara_sim
