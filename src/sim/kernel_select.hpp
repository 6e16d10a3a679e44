// Choice of the range-kernel set for the CPU, and the kernels with an explicit set.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "sim/kernel_table.hpp"
#include "sim/kernels.hpp"

namespace zelvara_sim::detail {

// Every set this CPU can run, baseline first.
std::span<const KernelTable* const> supported_kernel_tables();

// The widest supported set: what the kernels of kernels.hpp use. Every set falls
// back to the baseline for states of fewer than 64 amplitudes.
const KernelTable& preferred_kernel_table();

void apply_1q(const KernelTable& t, std::span<Complex> amps, std::uint64_t qubit, const Mat2& m, bool parallel);
void apply_controlled_1q(const KernelTable& t, std::span<Complex> amps, std::uint64_t control, std::uint64_t target,
                         const Mat2& m, bool parallel);
void apply_2q(const KernelTable& t, std::span<Complex> amps, std::uint64_t first, std::uint64_t second, const Mat4& m,
              bool parallel);
void apply_diagonal_1q(const KernelTable& t, std::span<Complex> amps, std::uint64_t qubit, Complex phase0,
                       Complex phase1, bool parallel);
void apply_diagonal_2q(const KernelTable& t, std::span<Complex> amps, std::uint64_t first, std::uint64_t second,
                       const std::array<Complex, 4>& phases, bool parallel);
void apply_diagonal_run(const KernelTable& t, std::span<Complex> amps, std::span<const DiagonalOp> ops, bool parallel);

// A diagonal run split into its one-qubit and two-qubit ops, each list in op order.
struct DiagonalOne {
  std::uint64_t qubit;
  Complex phases[2];
};
struct DiagonalTwo {
  std::uint64_t first, second;
  std::array<Complex, 4> phases;
};
// Checks every op against a state of n qubits and appends it to its list.
void split_diagonal_ops(std::span<const DiagonalOp> ops, std::uint64_t n, std::vector<DiagonalOne>& ones,
                        std::vector<DiagonalTwo>& twos);
// Amplitudes [begin, end) of `a` (global indices) receive the ones' phases, then
// the twos', tile by tile from `begin`.
void diagonal_lists_range(const KernelTable& k, double* a, std::span<const DiagonalOne> ones,
                          std::span<const DiagonalTwo> twos, std::uint64_t begin, std::uint64_t end);
void apply_diagonal_lists(const KernelTable& t, std::span<Complex> amps, std::span<const DiagonalOne> ones,
                          std::span<const DiagonalTwo> twos, bool parallel);

// The wide sets need a state of 64 amplitudes; smaller ones use the baseline.
const KernelTable& usable_kernel_table(const KernelTable& t, std::uint64_t n);

}  // namespace zelvara_sim::detail
