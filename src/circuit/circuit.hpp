// The native circuit: built one validated instruction at a time, then bound.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "circuit/error.hpp"
#include "circuit/gate.hpp"

namespace zelvara_circuit {

// Width of the implicit classical register: the largest cbit + 1 over all
// Measures, and num_qubits when a MeasureAll is present; 0 without measurements.
std::uint64_t num_clbits_of(std::span<const GateInstruction> instructions, std::uint64_t num_qubits);

class ConcreteCircuit {
 public:
  ConcreteCircuit() = default;
  ConcreteCircuit(std::vector<GateInstruction> instructions, std::uint64_t num_qubits)
      : instructions_(std::move(instructions)), num_qubits_(num_qubits) {}

  const std::vector<GateInstruction>& instructions() const { return instructions_; }
  std::uint64_t num_qubits() const { return num_qubits_; }
  std::uint64_t num_clbits() const { return num_clbits_of(instructions_, num_qubits_); }

  // OpenQASM 2.0 text; every angle is fixed and finite, so failing is a fault.
  std::string to_qasm2() const;

 private:
  std::vector<GateInstruction> instructions_;
  std::uint64_t num_qubits_ = 0;
};

class ParameterizedCircuit {
 public:
  explicit ParameterizedCircuit(std::uint64_t num_qubits) : num_qubits_(num_qubits) {}
  // A circuit from an already validated instruction list (the reader, templates).
  ParameterizedCircuit(std::vector<GateInstruction> instructions, std::uint64_t num_qubits)
      : instructions_(std::move(instructions)), num_qubits_(num_qubits) {}

  // Validates one instruction and appends it; on failure nothing changes.
  std::expected<void, CircuitError> try_push(GateInstruction instruction);

  std::expected<ConcreteCircuit, CircuitError> assign_parameters(std::span<const double> values) const;

  std::uint64_t num_clbits() const { return num_clbits_of(instructions_, num_qubits_); }

  std::expected<std::string, CircuitError> to_qasm2_with_params(std::span<const double> values) const;
  std::expected<std::string, CircuitError> to_qir_with_params(std::span<const double> values) const;
  std::expected<std::string, CircuitError> to_qir_bitcode_with_params(std::span<const double> values) const;
  static std::expected<ParameterizedCircuit, CircuitError> from_qasm2(std::string_view text);

  const std::vector<GateInstruction>& instructions() const { return instructions_; }
  std::uint64_t num_qubits() const { return num_qubits_; }
  std::uint64_t num_params() const { return num_params_; }

  // Fails with WrongNumberOfParams unless exactly num_params values are given.
  std::expected<void, CircuitError> check_param_count(std::span<const double> values) const;

 private:
  // Circuits built from an instruction list learn what they measure on the first push.
  void refresh_measured();

  std::vector<GateInstruction> instructions_;
  MeasuredQubits measured_;
  bool measured_valid_ = false;
  std::uint64_t num_qubits_ = 0;
  std::uint64_t num_params_ = 0;
};

// Resolves one angle against the bound values: the value at a Param's index, or the
// fixed value; the result must be finite. Shared by binding and the text writers.
std::expected<double, CircuitError> resolve_angle(const GateParam& p, std::span<const double> values);

}  // namespace zelvara_circuit
