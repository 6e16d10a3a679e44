/*
 * Implements the transpiler that changes nothing: the circuit comes back as a copy and the option
 * is ignored.
 */
#include "infrastructure/transpiler.hpp"

namespace zelvara_infrastructure {

zelvara_circuit::ConcreteCircuit IdentityTranspiler::transpile(const zelvara_circuit::ConcreteCircuit& circuit,
                                                               [[maybe_unused]] const bool& option) const {
  return circuit;
}

}  // namespace zelvara_infrastructure
