// Errors of the circuit model, the OpenQASM reader and the QIR export.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "support/tagged_error.hpp"

namespace zelvara_circuit {

namespace circuit_error {
struct WrongNumberOfParams { std::uint64_t expected, got; };
struct ParamIndexOutOfBounds { std::uint64_t index, num_params; };
struct NonFiniteParam {};
struct QubitOutOfRange { std::uint64_t qubit, num_qubits; };
struct IdenticalQubits { std::uint64_t qubit; };
struct QubitAlreadyMeasured { std::uint64_t qubit; };
struct Parse { std::uint64_t line; std::string message; };
struct QirAssemblyToolNotFound { std::string tool; };
struct QirAssemblyFailed { std::string tool, message; };
}  // namespace circuit_error

class CircuitError
    : public zelvara_support::TaggedError<
          circuit_error::WrongNumberOfParams,
          circuit_error::ParamIndexOutOfBounds,
          circuit_error::NonFiniteParam,
          circuit_error::QubitOutOfRange,
          circuit_error::IdenticalQubits,
          circuit_error::QubitAlreadyMeasured,
          circuit_error::Parse,
          circuit_error::QirAssemblyToolNotFound,
          circuit_error::QirAssemblyFailed> {
 public:
  using TaggedError::TaggedError;

  // The fixed user-facing text.
  std::string display() const;
  // "QubitOutOfRange { qubit: 5, num_qubits: 2 }", for internal fault messages.
  std::string debug() const;
};

// The text shared word for word by every place that enforces terminal measurement.
std::string qubit_already_measured_text(std::uint64_t qubit);

}  // namespace zelvara_circuit
