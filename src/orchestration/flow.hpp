// The two flows a scheduler runs: circuits executed for counts, and a training
// that builds an oracle and dispatches the optimizer.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>
#include <vector>

#include "infrastructure/backend.hpp"
#include "infrastructure/bound_circuit.hpp"
#include "infrastructure/error.hpp"
#include "optimizers/objective.hpp"
#include "orchestration/dispatch.hpp"
#include "orchestration/scheduler.hpp"

namespace zelvara_orchestration {

// Executes its circuits, each with the same shots: one counts map per circuit,
// in order, as the planner returns them.
class RunCircuitFlow {
 public:
  RunCircuitFlow(std::vector<zelvara_infrastructure::BoundCircuit> circuits, std::uint32_t shots)
      : circuits_(std::move(circuits)), shots_(shots) {}

  std::expected<zelvara_infrastructure::CountsList, zelvara_infrastructure::InfrastructureError> run(
      const Resources& resources) &&;

 private:
  std::vector<zelvara_infrastructure::BoundCircuit> circuits_;
  std::uint32_t shots_;
};

// Builds the evaluation oracle of a training; the oracle shares the resources'
// handles and the slot.
class OracleFactory {
 public:
  virtual ~OracleFactory() = default;
  virtual std::unique_ptr<zelvara_optimizers::EvaluationOracle> build(const Resources& resources,
                                                                      const OracleErrorSlot& slot) && = 0;
};

template <typename F>
  requires std::derived_from<F, OracleFactory>
class TrainFlow {
 public:
  TrainFlow(Method method, F factory, OracleErrorSlot slot, std::uint64_t seed, std::uint32_t dimensions)
      : method_(std::move(method)),
        factory_(std::move(factory)),
        slot_(std::move(slot)),
        seed_(seed),
        dimensions_(dimensions) {}

  TrainOutcome run(const Resources& resources) && {
    const OracleErrorSlot slot = std::move(slot_);
    std::unique_ptr<zelvara_optimizers::EvaluationOracle> oracle = std::move(factory_).build(resources, slot);
    return dispatch_optimizer(std::move(method_), std::move(oracle), dimensions_, slot, seed_);
  }

 private:
  Method method_;
  F factory_;
  OracleErrorSlot slot_;
  std::uint64_t seed_;
  std::uint32_t dimensions_;
};

}  // namespace zelvara_orchestration
