// The rewrite applied to a native circuit before it runs.
#pragma once

#include <memory>

#include "circuit/circuit.hpp"

namespace zelvara_infrastructure {

class Transpiler {
 public:
  virtual ~Transpiler() = default;
  // The rewritten circuit, as a new circuit.
  virtual zelvara_circuit::ConcreteCircuit transpile(const zelvara_circuit::ConcreteCircuit& circuit,
                                                     const bool& option) const = 0;
  // True when transpile returns its input unchanged; callers then skip it.
  virtual bool is_identity() const = 0;
};

class IdentityTranspiler final : public Transpiler {
 public:
  zelvara_circuit::ConcreteCircuit transpile(const zelvara_circuit::ConcreteCircuit& circuit,
                                             const bool& option) const override;
  bool is_identity() const override { return true; }
};

// What each backend holds.
inline std::unique_ptr<Transpiler> make_identity_transpiler() { return std::make_unique<IdentityTranspiler>(); }

}  // namespace zelvara_infrastructure
