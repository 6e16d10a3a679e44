// OpenQASM 2.0 text of a native instruction list, with one register q and one register c.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "circuit/error.hpp"
#include "circuit/gate.hpp"

namespace zelvara_circuit {

// Param angles are resolved against `values` (empty for a bound circuit); the only
// failures are ParamIndexOutOfBounds and NonFiniteParam, and then no text is returned.
std::expected<std::string, CircuitError> write_qasm2(std::uint64_t num_qubits, std::uint64_t num_clbits,
                                                     std::span<const GateInstruction> instructions,
                                                     std::span<const double> values);

}  // namespace zelvara_circuit
