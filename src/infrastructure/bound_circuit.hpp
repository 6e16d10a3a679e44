// A circuit ready to run, and the planner's unit of work.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>

#include "circuit/circuit.hpp"
#include "infrastructure/py_object.hpp"
#include "infrastructure/transpiler.hpp"

namespace zelvara_infrastructure {

// Immutable once built and read concurrently by pool workers; only the Qiskit
// form touches Python (copying it takes the interpreter lock).
class BoundCircuit {
 public:
  // The caller's Qiskit QuantumCircuit, passed to the companion package unchanged.
  struct Qiskit {
    PyObjectRef object;
  };
  // OpenQASM 2.0 source text, read only where a backend needs the circuit itself.
  struct Qasm {
    std::string text;
  };
  struct Native {
    zelvara_circuit::ConcreteCircuit circuit;
  };
  using Form = std::variant<Qiskit, Qasm, Native>;

  BoundCircuit(Qiskit form) : form_(std::move(form)) {}  // NOLINT: implicit from each form
  BoundCircuit(Qasm form) : form_(std::move(form)) {}    // NOLINT
  BoundCircuit(Native form) : form_(std::move(form)) {}  // NOLINT

  static BoundCircuit qiskit(zelvara_py::Ref object) { return Qiskit{PyObjectRef(std::move(object))}; }
  static BoundCircuit qasm(std::string text) { return Qasm{std::move(text)}; }
  static BoundCircuit native(zelvara_circuit::ConcreteCircuit circuit) { return Native{std::move(circuit)}; }

  const Form& form() const { return form_; }
  template <typename F>
  const F* get_if() const { return std::get_if<F>(&form_); }
  template <typename F>
  bool is() const { return std::holds_alternative<F>(form_); }

  // The circuit to send, in the same form: Qiskit objects are never rewritten,
  // and an OpenQASM text that does not read is passed on unchanged (its error
  // surfaces where it is run). Never fails.
  BoundCircuit transpiled(const Transpiler& transpiler, const bool& option) const;

 private:
  Form form_;
};

// The caller keeps `circuit` alive for the whole planner call.
struct CircuitTask {
  std::reference_wrapper<const BoundCircuit> circuit;
  std::uint32_t shots;
};

}  // namespace zelvara_infrastructure
