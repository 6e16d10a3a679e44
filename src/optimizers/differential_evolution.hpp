// Differential evolution (rand/1/bin) over rotation angles in [0, 2π).
#pragma once

#include "optimizers/outcome.hpp"
#include "optimizers/rng.hpp"

namespace zelvara_optimizers {

struct AlgorithmDifferentialEvolution {
  using Params = DifferentialEvolutionParams;

  static constexpr double kDifferentialWeight = 0.8;
  static constexpr double kCrossoverProbability = 0.7;
  static constexpr double kTwoPi = 6.283185307179586;
  // Mutating one member takes three distinct others, so four is the smallest size that works: a
  // population of 3 would ask sample_distinct for 3 of only 2 positions.
  static constexpr std::size_t kMinPopulation = 4;

  static OptimizeResult optimize(Params params);
  static OptimizeResult run_with_rng(Params& params, OptRng& rng);
};

static_assert(Optimizer<AlgorithmDifferentialEvolution>);

}  // namespace zelvara_optimizers
