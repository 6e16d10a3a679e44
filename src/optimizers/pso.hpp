// Global-best particle swarm inside a box [lb, ub] shared by every parameter.
#pragma once

#include "optimizers/outcome.hpp"
#include "optimizers/rng.hpp"

namespace zelvara_optimizers {

struct AlgorithmPSO {
  using Params = PSOParams;

  static constexpr double kInitialVelocityFraction = 0.1;
  static constexpr double kMaxVelocityFraction = 0.2;

  static OptimizeResult optimize(Params params);
  static OptimizeResult run_with_rng(Params& params, OptRng& rng);
};

static_assert(Optimizer<AlgorithmPSO>);

}  // namespace zelvara_optimizers
