// The gate catalogue: the matrix or phases of each gate kind, exactly as the
// kernels receive them, and the products that gate fusion forms.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "circuit/gate.hpp"
#include "sim/complex.hpp"
#include "sim/error.hpp"
#include "sim/kernels.hpp"

namespace zelvara_sim {

// 1/sqrt(2) correctly rounded (computing 1.0/sqrt(2.0) gives one ulp less).
inline constexpr double kHalfSqrt2 = 0x1.6a09e667f3bcdp-1;
// cos(pi/4) and sin(pi/4) in double precision.
inline constexpr Complex kT{0x1.6a09e667f3bcdp-1, 0x1.6a09e667f3bccp-1};
inline constexpr Complex kTdg{0x1.6a09e667f3bcdp-1, -0x1.6a09e667f3bccp-1};

enum class GateClass : std::uint8_t { Dense1q, Dense2q, Diagonal1q, Diagonal2q, NoEffect };
GateClass gate_class(zelvara_circuit::GateKind kind);

// A Param is unbound here; a fixed angle must be finite.
std::expected<double, SimError> resolve_angle(const zelvara_circuit::GateParam& p);

// Nullopt for gates outside the two diagonal classes; angles are checked, qubits not.
std::optional<std::expected<DiagonalOp, SimError>> diagonal_op(const zelvara_circuit::GateInstruction& gate);

// Only for H, X, Y, Rx, Ry, U; anything else is an internal fault.
std::expected<Mat2, SimError> dense_matrix_1q(const zelvara_circuit::GateInstruction& gate);

// The matrix of a dense gate acting only on lo and hi (lo < hi), in the basis of
// local index bit(lo) + 2*bit(hi).
std::expected<Mat4, SimError> lifted_matrix_2q(const zelvara_circuit::GateInstruction& gate, std::uint64_t lo);

// g x acc, each entry summed over k ascending from +0.0.
Mat2 multiply(const Mat2& g, const Mat2& acc);
Mat4 multiply(const Mat4& g, const Mat4& acc);

}  // namespace zelvara_sim
