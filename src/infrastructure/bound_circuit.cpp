#include "infrastructure/bound_circuit.hpp"

namespace zelvara_infrastructure {

BoundCircuit BoundCircuit::transpiled(const Transpiler& transpiler, const bool& option) const {
  const bool identity = transpiler.is_identity();
  if (is<Qiskit>() || identity) return *this;
  if (const auto* native = get_if<Native>()) return Native{transpiler.transpile(native->circuit, option)};
  const auto& qasm = std::get<Qasm>(form_);
  auto parsed = zelvara_circuit::ParameterizedCircuit::from_qasm2(qasm.text);
  if (!parsed) return *this;
  auto bound = parsed->assign_parameters({});
  if (!bound) return *this;
  return Qasm{transpiler.transpile(*bound, option).to_qasm2()};
}

}  // namespace zelvara_infrastructure
