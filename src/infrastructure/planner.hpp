// Strategies that place circuit tasks and shots on a backend, and the check of
// every result they get back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "infrastructure/backend.hpp"
#include "infrastructure/bound_circuit.hpp"
#include "infrastructure/error.hpp"
#include "infrastructure/execution_config.hpp"
#include "observable/cost_observable.hpp"

namespace zelvara_infrastructure {

// What a planner needs of a backend.
struct PlannerRequirements {
  // The smallest BackendCapabilities::max_concurrency the planner accepts.
  std::size_t min_concurrency = 1;
  // Whether the planner calls run_shots_distributed.
  bool needs_shot_distribution = false;

  // InfrastructureError::Incompatible when the backend falls short.
  std::expected<void, InfrastructureError> check(const BackendCapabilities& capabilities) const;
};

// Stateless and shared freely. Calls run on the calling thread, which normally
// does not hold the interpreter lock; a planner takes it only to check for
// pending signals after each backend call.
class Planner {
 public:
  virtual ~Planner() = default;

  virtual PlannerRequirements requirements() const = 0;

  virtual std::expected<CountsList, InfrastructureError> execute(QuantumBackend& backend,
                                                                 std::span<const CircuitTask> tasks,
                                                                 const ExecutionConfig& config) const = 0;

  // execute, then the observable's expectation_batch over all maps at once:
  // one value per map, in map order.
  virtual std::expected<std::vector<double>, InfrastructureError> evaluate(
      QuantumBackend& backend, std::span<const CircuitTask> tasks,
      const zelvara_observable::CostObservable& observable, const ExecutionConfig& config) const;
};

// Feeds the backend in waves no wider than its max_concurrency (at least 1).
// Each wave runs with the shots of its first task. One map per task.
class SequentialPlanner final : public Planner {
 public:
  PlannerRequirements requirements() const override { return {1, false}; }
  std::expected<CountsList, InfrastructureError> execute(QuantumBackend& backend,
                                                         std::span<const CircuitTask> tasks,
                                                         const ExecutionConfig& config) const override;
};

// Splits the one task's shots over config.n_qpus replicas (the first S mod n get
// one extra) and merges their counts into exactly one map.
class ShotDistributingPlanner final : public Planner {
 public:
  PlannerRequirements requirements() const override { return {1, true}; }
  std::expected<CountsList, InfrastructureError> execute(QuantumBackend& backend,
                                                         std::span<const CircuitTask> tasks,
                                                         const ExecutionConfig& config) const override;
};

// Replica i of `replicas` gets shots / replicas, plus one when i < shots % replicas.
std::vector<std::uint32_t> split_shots(std::uint32_t shots, std::uint32_t replicas);

// The InvalidResults of counts for circuit `index` whose sum passes 2^64 - 1.
BackendError counts_overflow(std::size_t index, std::uint32_t shots);

// BackendError::InvalidResults unless there are `expected` maps, each non-empty,
// summing to `shots`, with keys that are non-empty strings of '0' and '1'.
std::expected<void, BackendError> validate_run_results(std::span<const zelvara_observable::CountsMap> maps,
                                                       std::size_t expected, std::uint32_t shots);

}  // namespace zelvara_infrastructure
