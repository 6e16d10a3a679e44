/*
 * Builds a quantum Fourier transform circuit on n qubits, or its inverse, from H, controlled-phase
 * and optional swap gates.
 */
#include "circuit/qft.hpp"

#include <cmath>
#include <numbers>

#include "support/fault.hpp"

namespace zelvara_circuit {

namespace {

// pi / 2^e with 2^e as a double: from e = 1024 on the angle is a signed zero.
double phase_angle(std::uint64_t e, bool negative) {
  const double a = std::numbers::pi / std::exp2(static_cast<double>(e));
  return negative ? -a : a;
}

}  // namespace

ParameterizedCircuit qft_with_options(std::uint64_t n, bool inverse, bool swaps) {
  ParameterizedCircuit circuit(n);
  auto push = [&](GateInstruction g) {
    if (auto r = circuit.try_push(std::move(g)); !r) zelvara_support::fault(r.error().display());
  };
  auto swap_block = [&] {
    // For n = 5 this swaps (0, 4) and (1, 3) and leaves qubit 2 alone.
    for (std::uint64_t i = 0; i < n / 2; ++i) push(gate::Swap{i, n - 1 - i});
  };
  if (!inverse) {
    // Testing before the decrement lets an unsigned j visit n - 1 down to 0 without wrapping.
    for (std::uint64_t j = n; j-- > 0;) {
      push(gate::H{j});
      for (std::uint64_t k = j; k-- > 0;) push(gate::Cp{k, j, GateParam::fixed(phase_angle(j - k, false))});
    }
    if (swaps) swap_block();
    return circuit;
  }
  // The inverse runs the forward gates in reverse order with negated angles, so the swaps come
  // first.
  if (swaps) swap_block();
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t k = 0; k < j; ++k) push(gate::Cp{k, j, GateParam::fixed(phase_angle(j - k, true))});
    push(gate::H{j});
  }
  return circuit;
}

}  // namespace zelvara_circuit
