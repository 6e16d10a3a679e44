#include "infrastructure/transpiler.hpp"

namespace zelvara_infrastructure {

zelvara_circuit::ConcreteCircuit IdentityTranspiler::transpile(const zelvara_circuit::ConcreteCircuit& circuit,
                                                               const bool&) const {
  return circuit;
}

}  // namespace zelvara_infrastructure
