// QIR as LLVM bitcode, assembled from the module text by the external `llvm-as`.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "circuit/error.hpp"
#include "circuit/gate.hpp"

namespace zelvara_circuit {

// The assembler, looked up on PATH.
inline constexpr const char* kQirAssembler = "llvm-as";

// Pipes `module_text` through `llvm-as -o - -` and returns its standard output.
// Fails with QirAssemblyToolNotFound when the tool is not on PATH and with
// QirAssemblyFailed when it cannot be run or does not exit with status 0.
std::expected<std::string, CircuitError> assemble_qir(std::string_view module_text);

// write_qir, then assemble_qir; errors of write_qir come first and unchanged, and
// then no process is started.
std::expected<std::string, CircuitError> write_qir_bitcode(std::uint64_t num_qubits, std::uint64_t num_clbits,
                                                           std::span<const GateInstruction> instructions,
                                                           std::span<const double> values);

}  // namespace zelvara_circuit
