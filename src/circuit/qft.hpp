// The quantum Fourier transform as a ready-made circuit, in Qiskit's convention.
#pragma once

#include <cstdint>

#include "circuit/circuit.hpp"

namespace zelvara_circuit {

// H and controlled phases from the highest qubit down, then (with `swaps`) the
// swaps that reverse the qubit order. `inverse` gives the exact reverse sequence
// with negated angles. No parameters, no measurements.
ParameterizedCircuit qft_with_options(std::uint64_t num_qubits, bool inverse, bool swaps);

}  // namespace zelvara_circuit
