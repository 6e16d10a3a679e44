// The QIR members of ParameterizedCircuit.
#include "circuit/circuit.hpp"
#include "circuit/qir_bitcode.hpp"
#include "circuit/qir_writer.hpp"

namespace zelvara_circuit {

// Like the QASM export, this checks the number of values first and passes on the register widths,
// with the angles still unbound.
std::expected<std::string, CircuitError> ParameterizedCircuit::to_qir_with_params(
    std::span<const double> values) const {
  if (auto ok = check_param_count(values); !ok) return std::unexpected(ok.error());
  return write_qir(num_qubits_, num_clbits(), instructions_, values);
}

// Takes the same inputs as the text form, but can also fail because an external assembly tool is
// missing or reports an error.
std::expected<std::string, CircuitError> ParameterizedCircuit::to_qir_bitcode_with_params(
    std::span<const double> values) const {
  if (auto ok = check_param_count(values); !ok) return std::unexpected(ok.error());
  return write_qir_bitcode(num_qubits_, num_clbits(), instructions_, values);
}

}  // namespace zelvara_circuit
