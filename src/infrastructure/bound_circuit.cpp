/*
 * Builds circuits in their three forms and answers questions about them, parsing OpenQASM text
 * lazily and caching the outcome.
 */
#include "infrastructure/bound_circuit.hpp"

namespace zelvara_infrastructure {

using zelvara_circuit::ConcreteCircuit;
using zelvara_circuit::ParameterizedCircuit;

const BoundCircuit::Qasm::Read& BoundCircuit::Qasm::read() const {
  // Concurrent first readers wait here until one of them has parsed; afterwards read_ is not
  // written again, so the returned reference stays valid.
  std::call_once(once_, [this] {
    auto parsed = ParameterizedCircuit::from_qasm2(text);
    if (!parsed) {
      read_.emplace(Read{std::nullopt, std::unexpected(std::move(parsed.error()))});
      return;
    }
    // The width is kept apart from the binding result, so it is known even when binding with no
    // values fails.
    read_.emplace(Read{parsed->num_qubits(), parsed->assign_parameters({})});
  });
  return *read_;
}

BoundCircuit BoundCircuit::qiskit(zelvara_py::Ref object) {
  return BoundCircuit(std::make_shared<const Form>(std::in_place_type<Qiskit>, PyObjectRef(std::move(object))));
}

BoundCircuit BoundCircuit::qasm(std::string text) {
  return BoundCircuit(std::make_shared<const Form>(std::in_place_type<Qasm>, std::move(text)));
}

BoundCircuit BoundCircuit::native(ConcreteCircuit circuit) {
  return BoundCircuit(std::make_shared<const Form>(std::in_place_type<Native>, std::move(circuit)));
}

std::optional<std::uint64_t> BoundCircuit::representative_qubits() const {
  if (const auto* form = get_if<Native>()) return form->circuit.num_qubits();
  if (const auto* form = get_if<Qasm>()) return form->qubits();
  return std::nullopt;
}

BoundCircuit BoundCircuit::transpiled(const Transpiler& transpiler, const bool& option) const {
  if (is<Qiskit>() || transpiler.is_identity()) return *this;
  if (const auto* form = get_if<Native>()) return native(transpiler.transpile(form->circuit, option));
  // Only the OpenQASM form is left at this point; another form would make std::get throw.
  const auto& read = std::get<Qasm>(*form_).circuit();
  if (!read) return *this;
  // The rewritten text is a new circuit with its own cache, parsed again when first needed.
  return qasm(transpiler.transpile(*read, option).to_qasm2());
}

}  // namespace zelvara_infrastructure
