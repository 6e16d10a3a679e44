/*
 * Turns a CircuitError into text in two forms: display gives a sentence for users, debug gives the
 * variant's name with its fields for diagnostics. Both visit the same variant with one lambda per
 * alternative, so a new kind of error needs a lambda in each of them before the code compiles.
 */
#include "circuit/error.hpp"

#include "support/overloaded.hpp"
#include "support/text.hpp"

namespace zelvara_circuit {

using zelvara_support::fill;
using zelvara_support::quote;
namespace ce = circuit_error;

using zelvara_support::overloaded;

// A function of its own, so that the wording can be had from a qubit index alone, without building
// a CircuitError.
std::string qubit_already_measured_text(std::uint64_t qubit) {
  return fill("gate acts on qubit {} after it was measured; Zelvara circuits use terminal measurement (contract C-4)",
              qubit);
}

// The fields are filled in by position, so their order must follow the placeholders: expected 3
// and got 2 reads as 3 declared and 2 provided.
std::string CircuitError::display() const {
  return std::visit(
      overloaded{
          [](const ce::WrongNumberOfParams& e) {
            return fill("wrong number of parameter values: circuit declares {} free parameter(s) but {} value(s) were "
                        "provided",
                        e.expected, e.got);
          },
          [](const ce::ParamIndexOutOfBounds& e) {
            return fill("gate references parameter index {}, but only {} parameter value(s) are available", e.index,
                        e.num_params);
          },
          [](const ce::NonFiniteParam&) {
            // std::visit requires the same return type from each lambda, so the plain literal is
            // wrapped in a std::string.
            return std::string("gate parameter resolved to a non-finite value (NaN or infinity)");
          },
          [](const ce::QubitOutOfRange& e) {
            return fill("qubit index {} out of range for circuit with {} qubits", e.qubit, e.num_qubits);
          },
          [](const ce::IdenticalQubits& e) {
            // The error stores one index because both operands were equal; for qubit 3 it prints
            // (3, 3).
            return fill("two-qubit gate requires distinct qubits, got ({}, {})", e.qubit, e.qubit);
          },
          [](const ce::QubitAlreadyMeasured& e) { return qubit_already_measured_text(e.qubit); },
          [](const ce::Parse& e) { return fill("QASM parse error at line {}: {}", e.line, e.message); },
          [](const ce::QirAssemblyToolNotFound& e) {
            return fill("QIR bitcode export requires '{}', but it was not found on PATH", e.tool);
          },
          [](const ce::QirAssemblyFailed& e) {
            return fill("QIR bitcode export failed while running '{}': {}", e.tool, e.message);
          },
      },
      value());
}

// ConcreteCircuit::to_qasm2 appends this form to its fault message. An example is QubitOutOfRange
// { qubit: 5, num_qubits: 4 }.
std::string CircuitError::debug() const {
  return std::visit(
      overloaded{
          [](const ce::WrongNumberOfParams& e) {
            return fill("WrongNumberOfParams { expected: {}, got: {} }", e.expected, e.got);
          },
          [](const ce::ParamIndexOutOfBounds& e) {
            return fill("ParamIndexOutOfBounds { index: {}, num_params: {} }", e.index, e.num_params);
          },
          [](const ce::NonFiniteParam&) { return std::string("NonFiniteParam"); },
          [](const ce::QubitOutOfRange& e) {
            return fill("QubitOutOfRange { qubit: {}, num_qubits: {} }", e.qubit, e.num_qubits);
          },
          [](const ce::IdenticalQubits& e) { return fill("IdenticalQubits { qubit: {} }", e.qubit); },
          [](const ce::QubitAlreadyMeasured& e) { return fill("QubitAlreadyMeasured { qubit: {} }", e.qubit); },
          [](const ce::Parse& e) { return fill("Parse { line: {}, message: {} }", e.line, quote(e.message)); },
          [](const ce::QirAssemblyToolNotFound& e) { return fill("QirAssemblyToolNotFound { tool: {} }", quote(e.tool)); },
          [](const ce::QirAssemblyFailed& e) {
            return fill("QirAssemblyFailed { tool: {}, message: {} }", quote(e.tool), quote(e.message));
          },
      },
      value());
}

}  // namespace zelvara_circuit
