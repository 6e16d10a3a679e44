/*
 * Scores candidates for a training with a single circuit: each candidate yields one bound circuit,
 * one task and one value, all in the same order. The circuit's form decides how it is bound, after
 * which both forms take the same path through the planner and the result checks. A failure at any
 * step goes into the error slot and gives up the whole batch, so no partial scores are returned.
 */
#include "evaluation/vqc_oracle.hpp"

#include "evaluation/assign_parameters.hpp"
#include "evaluation/oracle_checks.hpp"
#include "support/overloaded.hpp"

namespace zelvara_evaluation {

using zelvara_infrastructure::BoundCircuit;
using zelvara_infrastructure::CircuitTask;
using zelvara_support::overloaded;

VqcOracle::VqcOracle(CircuitSource source, zelvara_observable::SharedCostObservable observable,
                     const zelvara_orchestration::Resources& resources, zelvara_orchestration::OracleErrorSlot slot)
    : source_(std::move(source)),
      observable_(std::move(observable)),
      config_(resources.config()),
      backend_(resources.backend()),
      planner_(resources.planner()),
      slot_(std::move(slot)) {}

std::vector<double> VqcOracle::evaluate_batch(std::span<const std::vector<double>> candidates) {
  const std::size_t n = candidates.size();
  if (slot_.failed()) return std::vector<double>(n, 0.0);
  auto fail = [&](EvaluationError error) { return detail::fail_batch(slot_, config_->id, std::move(error), n); };

  // Bound circuits live for this batch only; Qiskit ones released here without
  // the interpreter lock go through the deferred-release queue.
  std::vector<BoundCircuit> bound;
  bound.reserve(n);
  for (const auto& candidate : candidates) {
    // std::visit needs one result type from all handlers, hence the spelled-out return types;
    // native binding errors are wrapped to fit it, while Qiskit ones already are EvaluationErrors.
    auto one = std::visit(
        overloaded{
            [&](const CircuitSource::Native& s) -> std::expected<BoundCircuit, EvaluationError> {
              auto concrete = s.circuit.assign_parameters(candidate);
              if (!concrete) return std::unexpected(EvaluationError(evaluation_error::Binding{concrete.error()}));
              return BoundCircuit::native(std::move(*concrete));
            },
            [&](const CircuitSource::Qiskit& s) -> std::expected<BoundCircuit, EvaluationError> {
              auto object = assign_parameters_qiskit(s.object.borrowed(), candidate);
              if (!object) return std::unexpected(std::move(object.error()));
              return BoundCircuit::qiskit(std::move(*object));
            },
        },
        source_.form());
    // The first candidate that does not bind ends the batch before the planner is called.
    if (!one) return fail(std::move(one.error()));
    bound.push_back(std::move(*one));
  }

  // Each task keeps a reference into bound, so this waits until the vector is full; a later
  // reallocation would leave the references dangling.
  std::vector<CircuitTask> tasks;
  tasks.reserve(n);
  for (const auto& circuit : bound) tasks.push_back(CircuitTask{circuit, config_->shots});

  auto values = planner_->evaluate(*backend_, tasks, *observable_, *config_);
  if (!values) return fail(from_infrastructure_error(std::move(values.error())));
  // The values are matched to candidates by position alone, so 4 values for 5 candidates cannot be
  // used.
  if (values->size() != n) return fail(evaluation_error::WrongLength{n, values->size()});
  if (auto non_finite = detail::first_non_finite(*values)) return fail(std::move(*non_finite));
  // The vector sits inside the expected, so without the explicit move it would be copied.
  return std::move(*values);
}

// Moves the circuit source and the observable into the oracle, so a factory serves for one build.
std::unique_ptr<zelvara_optimizers::EvaluationOracle> VqcOracleFactory::build(
    const zelvara_orchestration::Resources& resources, const zelvara_orchestration::OracleErrorSlot& slot) && {
  return std::make_unique<VqcOracle>(std::move(source_), std::move(observable_), resources, slot);
}

}  // namespace zelvara_evaluation
