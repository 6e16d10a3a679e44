// QIR Base Profile LLVM IR text of a native instruction list.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "circuit/error.hpp"
#include "circuit/gate.hpp"

namespace zelvara_circuit {

// One entry point `main` calling the quantum instruction set on statically numbered
// qubits and results; every measurement comes after all gates, in classical-bit
// order, and its results are recorded for output. Barriers are dropped. Fails with
// QubitAlreadyMeasured before anything else, then with ParamIndexOutOfBounds or
// NonFiniteParam in instruction order.
std::expected<std::string, CircuitError> write_qir(std::uint64_t num_qubits, std::uint64_t num_clbits,
                                                   std::span<const GateInstruction> instructions,
                                                   std::span<const double> values);

}  // namespace zelvara_circuit
