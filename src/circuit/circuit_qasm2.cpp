// The OpenQASM 2.0 members of the circuit types.
#include "circuit/circuit.hpp"
#include "circuit/qasm2_reader.hpp"
#include "circuit/qasm2_writer.hpp"
#include "support/fault.hpp"

namespace zelvara_circuit {

// The count is checked up front because resolve_angle only notices an index that is too large;
// surplus values would otherwise pass unseen.
std::expected<std::string, CircuitError> ParameterizedCircuit::to_qasm2_with_params(
    std::span<const double> values) const {
  if (auto ok = check_param_count(values); !ok) return std::unexpected(ok.error());
  return write_qasm2(num_qubits_, num_clbits(), instructions_, values);
}

std::expected<ParameterizedCircuit, CircuitError> ParameterizedCircuit::from_qasm2(std::string_view text) {
  return parse_qasm2(text);
}

std::string ConcreteCircuit::to_qasm2() const {
  // No values are passed, so a Param left in the list has nothing to resolve to and makes the
  // writer fail. That breaks the promise of the type, hence a fault instead of a returned error.
  auto text = write_qasm2(num_qubits_, num_clbits(), instructions_, {});
  if (!text)
    zelvara_support::fault(
        "ConcreteCircuit contains an unbound Param or a non-finite fixed angle; use "
        "ParameterizedCircuit::assign_parameters: " +
        text.error().debug());
  return std::move(*text);
}

}  // namespace zelvara_circuit
