// A circuit ready to run, and the planner's unit of work.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "circuit/circuit.hpp"
#include "circuit/error.hpp"
#include "infrastructure/py_object.hpp"
#include "infrastructure/transpiler.hpp"

namespace zelvara_infrastructure {

// An immutable value shared by reference: copies share one form, so planners and
// replicas copy it freely, on any thread and without the interpreter lock, and
// pool workers read it concurrently.
class BoundCircuit {
 public:
  // The caller's Qiskit QuantumCircuit, passed to the companion package unchanged.
  struct Qiskit {
    PyObjectRef object;
  };
  // OpenQASM 2.0 source text. It is read once, when a backend first needs the
  // circuit or its width; a text that does not read keeps its error for the
  // backend that runs it.
  class Qasm {
   public:
    explicit Qasm(std::string source) : text(std::move(source)) {}

    // The qubit count the text declares; none when it does not read.
    std::optional<std::uint64_t> qubits() const { return read().qubits; }
    // The circuit the text reads as, bound with no values, or the first error.
    const std::expected<zelvara_circuit::ConcreteCircuit, zelvara_circuit::CircuitError>& circuit() const {
      return read().circuit;
    }

    const std::string text;

   private:
    struct Read {
      std::optional<std::uint64_t> qubits;
      std::expected<zelvara_circuit::ConcreteCircuit, zelvara_circuit::CircuitError> circuit;
    };
    const Read& read() const;

    mutable std::once_flag once_;
    mutable std::optional<Read> read_;
  };
  struct Native {
    zelvara_circuit::ConcreteCircuit circuit;
  };
  using Form = std::variant<Qiskit, Qasm, Native>;

  static BoundCircuit qiskit(zelvara_py::Ref object);
  static BoundCircuit qasm(std::string text);
  static BoundCircuit native(zelvara_circuit::ConcreteCircuit circuit);

  const Form& form() const { return *form_; }
  template <typename F>
  const F* get_if() const { return std::get_if<F>(form_.get()); }
  template <typename F>
  bool is() const { return std::holds_alternative<F>(*form_); }

  // The qubit count when it can be told without Python: a native circuit's own,
  // an OpenQASM text's when it reads; none for a Qiskit object.
  std::optional<std::uint64_t> representative_qubits() const;

  // The circuit to send, in the same form: Qiskit objects are never rewritten,
  // and an OpenQASM text that does not read is passed on unchanged (its error
  // surfaces where it is run). Never fails.
  BoundCircuit transpiled(const Transpiler& transpiler, const bool& option) const;

 private:
  explicit BoundCircuit(std::shared_ptr<const Form> form) : form_(std::move(form)) {}

  std::shared_ptr<const Form> form_;
};

// The caller keeps `circuit` alive for the whole planner call.
struct CircuitTask {
  std::reference_wrapper<const BoundCircuit> circuit;
  std::uint32_t shots;
};

}  // namespace zelvara_infrastructure
