/*
 * Builds a circuit one checked instruction at a time and turns it into a concrete one by replacing
 * its parameters with numbers. try_push keeps three things in step: the instruction list, the set
 * of measured qubits and the parameter count. assign_parameters works on copies, so one
 * parameterized circuit can be bound again and again with different values.
 */
#include "circuit/circuit.hpp"

#include <cmath>
#include <limits>

#include "support/fault.hpp"

namespace zelvara_circuit {

namespace ce = circuit_error;

// Measures into bits 0 and 4 give a width of 5, as unused bits in between count too.
std::uint64_t num_clbits_of(std::span<const GateInstruction> instructions, std::uint64_t num_qubits) {
  std::uint64_t width = 0;
  for (const auto& g : instructions) {
    if (const auto* m = std::get_if<gate::Measure>(&g)) {
      width = std::max(width, zelvara_support::checked_add(m->cbit, 1, "classical bit index + 1 in num_clbits"));
    } else if (std::holds_alternative<gate::MeasureAll>(g)) {
      width = std::max(width, num_qubits);
    }
  }
  return width;
}

// The index is tested before the read, and the finite test covers bound and fixed values alike, so
// a NaN passed in by the caller is caught here.
std::expected<double, CircuitError> resolve_angle(const GateParam& p, std::span<const double> values) {
  double v = p.value;
  if (p.is_param()) {
    if (p.index >= values.size()) return std::unexpected(ce::ParamIndexOutOfBounds{p.index, values.size()});
    v = values[p.index];
  }
  if (!std::isfinite(v)) return std::unexpected(ce::NonFiniteParam{});
  return v;
}

// Scans the list once; from then on try_push records each new instruction itself.
void ParameterizedCircuit::refresh_measured() {
  if (measured_valid_) return;
  for (const auto& g : instructions_) measured_.record(g);
  measured_valid_ = true;
}

std::expected<void, CircuitError> ParameterizedCircuit::try_push(GateInstruction instruction) {
  refresh_measured();
  const GateKind kind = kind_of(instruction);

  // Two slots suffice for gates with fixed operands. A Barrier can name more qubits, so it is
  // checked separately below.
  std::uint64_t ops[2] = {0, 0};
  std::size_t n_ops = 0;
  if (kind != GateKind::Barrier) n_ops = fixed_operands(instruction, ops);

  // This test precedes the range tests and relies on refresh_measured having run.
  if (auto q = measured_.violation(instruction)) return std::unexpected(ce::QubitAlreadyMeasured{*q});

  if (kind == GateKind::Barrier) {
    for (std::uint64_t q : std::get<gate::Barrier>(instruction).qubits)
      if (q >= num_qubits_) return std::unexpected(ce::QubitOutOfRange{q, num_qubits_});
  } else {
    for (std::size_t i = 0; i < n_ops; ++i)
      if (ops[i] >= num_qubits_) return std::unexpected(ce::QubitOutOfRange{ops[i], num_qubits_});
    if (n_ops == 2 && ops[0] == ops[1]) return std::unexpected(ce::IdenticalQubits{ops[0]});
  }

  // Every angle must be finite before any of them counts as a parameter.
  GateParam params[3];
  const std::size_t n_angles = angles(instruction, params);
  // The new count stays in a local until nothing can fail. Index 4 pushed onto a circuit with 2
  // parameters makes it 5, even if indices 2 and 3 are never used.
  std::uint64_t new_num_params = num_params_;
  for (std::size_t i = 0; i < n_angles; ++i)
    if (params[i].is_fixed() && !std::isfinite(params[i].value)) return std::unexpected(ce::NonFiniteParam{});
  for (std::size_t i = 0; i < n_angles; ++i)
    if (params[i].is_param())
      new_num_params =
          std::max(new_num_params, zelvara_support::checked_add(params[i].index, 1, "parameter index + 1 in try_push"));

  // State changes only from here on. Recording must come before push_back, which moves the
  // instruction away.
  num_params_ = new_num_params;
  measured_.record(instruction);
  instructions_.push_back(std::move(instruction));
  return {};
}

std::expected<void, CircuitError> ParameterizedCircuit::check_param_count(std::span<const double> values) const {
  if (values.size() != num_params_) return std::unexpected(ce::WrongNumberOfParams{num_params_, values.size()});
  return {};
}

std::expected<ConcreteCircuit, CircuitError> ParameterizedCircuit::assign_parameters(
    std::span<const double> values) const {
  if (auto ok = check_param_count(values); !ok) return std::unexpected(ok.error());
  std::vector<GateInstruction> out;
  out.reserve(instructions_.size());
  for (const auto& g : instructions_) {
    GateInstruction copy = g;
    // The pointers lead into copy, so the angles must be overwritten before copy is moved into
    // out.
    GateParam* refs[3];
    const std::size_t n = angle_refs(copy, refs);
    for (std::size_t i = 0; i < n; ++i) {
      auto v = resolve_angle(*refs[i], values);
      if (!v) return std::unexpected(v.error());
      *refs[i] = GateParam::fixed(*v);
    }
    out.push_back(std::move(copy));
  }
  return ConcreteCircuit(std::move(out), num_qubits_);
}

}  // namespace zelvara_circuit
