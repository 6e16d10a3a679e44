// Choice of the range-kernel set for the CPU, and the kernels with an explicit set.
#pragma once

#include <span>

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

}  // namespace zelvara_sim::detail
