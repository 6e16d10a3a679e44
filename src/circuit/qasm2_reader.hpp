// Reading OpenQASM 2.0 text into a native circuit.
#pragma once

#include <expected>
#include <string_view>

#include "circuit/circuit.hpp"
#include "circuit/error.hpp"

namespace zelvara_circuit {

// The circuit of an OpenQASM 2.0 program, or CircuitError::Parse for the first
// failure. The text is only read: an include is checked for form and ignored.
// Allocation failure (a broadcast too large for memory) throws std::bad_alloc.
std::expected<ParameterizedCircuit, CircuitError> parse_qasm2(std::string_view text);

}  // namespace zelvara_circuit
