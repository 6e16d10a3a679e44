// The optimizer interface: the three parameter records, the outcome, and the
// shape every algorithm has.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "optimizers/error.hpp"
#include "optimizers/objective.hpp"

namespace zelvara_optimizers {

struct OptimizationOutcome {
  std::vector<double> best_params;
  // One entry per generation or iteration run.
  std::vector<double> fitness_history;
  double best_fitness = 0.0;
  std::size_t iterations_run = 0;
  // True exactly when the early-stop test ended the run.
  bool converged = false;
};

using OptimizeResult = std::expected<OptimizationOutcome, OptimizerError>;

// The settings a caller chooses for each optimizer. Each optimizer's parameter
// record is its settings plus what a run supplies (seed, oracles, dimensions),
// so the settings exist once, from the Python object to the algorithm.
struct DifferentialEvolutionSettings {
  double tolerance = 0.0;
  std::uint32_t generations = 0;
  std::uint32_t population_size = 0;
  std::uint32_t patience = 0;
};

struct PSOSettings {
  double lb = 0.0;
  double ub = 0.0;
  double inertia_weight = 0.0;
  double cognitive_weight = 0.0;
  double social_weight = 0.0;
  double tolerance = 0.0;
  std::uint32_t generations = 0;
  std::uint32_t population_size = 0;
};

struct QNGSettings {
  double lb = 0.0;
  double ub = 0.0;
  double learning_rate = 0.0;
  double finite_difference_step = 0.0;
  double tikhonov_reg = 0.0;
  std::uint32_t max_iters = 0;
};

// The records own their oracles; `optimize` consumes the record, so the oracles
// are destroyed when it returns, on every path.
struct DifferentialEvolutionParams : DifferentialEvolutionSettings {
  std::optional<std::uint64_t> seed;
  std::unique_ptr<EvaluationOracle> oracle;
  std::uint32_t dimensions = 0;
};

struct PSOParams : PSOSettings {
  std::optional<std::uint64_t> seed;
  std::unique_ptr<EvaluationOracle> oracle;
  std::uint32_t dimensions = 0;
};

struct QNGParams : QNGSettings {
  std::optional<std::uint64_t> seed;
  std::unique_ptr<EvaluationOracle> oracle;
  std::unique_ptr<VarianceOracle> variance_oracle;
  std::uint32_t dimensions = 0;
};

// An algorithm without state of its own, called on its concrete type: its
// `optimize` takes its own record by value and runs `run_with_rng` inside
// `with_seeded_rng`.
template <typename A>
concept Optimizer = requires(typename A::Params params) {
  { A::optimize(std::move(params)) } -> std::same_as<OptimizeResult>;
};

}  // namespace zelvara_optimizers
