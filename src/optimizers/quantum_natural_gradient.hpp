// Gradient ascent preconditioned with a diagonal metric (quantum natural
// gradient), with central finite differences for the gradient.
#pragma once

#include <span>
#include <vector>

#include "optimizers/outcome.hpp"
#include "optimizers/rng.hpp"

namespace zelvara_optimizers {

struct AlgorithmQNG {
  using Params = QNGParams;

  static OptimizeResult optimize(Params params);
  static OptimizeResult run_with_rng(Params& params, OptRng& rng);
};

static_assert(Optimizer<AlgorithmQNG>);

// The gradient of the negated fitness at `theta` from central differences: the
// 2n probes θ + h·e_i, θ − h·e_i (i in order) in one batch, then
// g[i] = (f[2i + 1] − f[2i]) / (h + h).
std::expected<std::vector<double>, OptimizerError> central_difference_gradient(EvaluationOracle& oracle,
                                                                              std::span<const double> theta,
                                                                              double h);

}  // namespace zelvara_optimizers
