// The oracle of a variational training: one trainable circuit, native or
// Qiskit, scored by the training's cost observable.
#pragma once

#include <memory>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "circuit/circuit.hpp"
#include "infrastructure/py_object.hpp"
#include "observable/cost_observable.hpp"
#include "optimizers/objective.hpp"
#include "orchestration/dispatch.hpp"
#include "orchestration/flow.hpp"
#include "orchestration/scheduler.hpp"

namespace zelvara_evaluation {

// The trainable circuit of a training.
class CircuitSource {
 public:
  // Bound with its own assign_parameters.
  struct Native {
    zelvara_circuit::ParameterizedCircuit circuit;
  };
  // A Qiskit QuantumCircuit, bound with assign_parameters_qiskit.
  struct Qiskit {
    zelvara_infrastructure::PyObjectRef object;
  };
  using Form = std::variant<Native, Qiskit>;

  CircuitSource(Native form) : form_(std::move(form)) {}  // NOLINT: implicit from each form
  CircuitSource(Qiskit form) : form_(std::move(form)) {}  // NOLINT

  const Form& form() const { return form_; }

 private:
  Form form_;
};

// Never fails towards the optimizer: a failure is recorded in the slot and the
// batch, like every later one, is answered with zeros.
class VqcOracle final : public zelvara_optimizers::EvaluationOracle {
 public:
  VqcOracle(CircuitSource source, zelvara_observable::SharedCostObservable observable,
            const zelvara_orchestration::Resources& resources, zelvara_orchestration::OracleErrorSlot slot);

  // One planner call with every candidate's bound circuit.
  std::vector<double> evaluate_batch(std::span<const std::vector<double>> candidates) override;

 private:
  CircuitSource source_;
  zelvara_observable::SharedCostObservable observable_;
  zelvara_infrastructure::SharedExecutionConfig config_;
  zelvara_infrastructure::SharedBackend backend_;
  zelvara_infrastructure::SharedPlanner planner_;
  zelvara_orchestration::OracleErrorSlot slot_;
};

class VqcOracleFactory final : public zelvara_orchestration::OracleFactory {
 public:
  VqcOracleFactory(CircuitSource source, zelvara_observable::SharedCostObservable observable)
      : source_(std::move(source)), observable_(std::move(observable)) {}

  std::unique_ptr<zelvara_optimizers::EvaluationOracle> build(
      const zelvara_orchestration::Resources& resources, const zelvara_orchestration::OracleErrorSlot& slot) &&
      override;

 private:
  CircuitSource source_;
  zelvara_observable::SharedCostObservable observable_;
};

}  // namespace zelvara_evaluation
