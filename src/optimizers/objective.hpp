// What the optimizers ask of the outside world: fitness values for candidate
// parameter vectors, and the metric's diagonal for the natural gradient.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace zelvara_optimizers {

class EvaluationOracle {
 public:
  virtual ~EvaluationOracle() = default;
  // One fitness per candidate, in candidate order; higher is better. It cannot
  // fail: an oracle that fails records the failure itself and still answers.
  virtual std::vector<double> evaluate_batch(std::span<const std::vector<double>> candidates) = 0;
};

class VarianceOracle {
 public:
  virtual ~VarianceOracle() = default;
  // The metric's diagonal element `index` at `params`.
  virtual double variance(std::span<const double> params, std::size_t index) = 0;
  // The first `n` diagonal elements at `params`, in index order.
  virtual std::vector<double> variance_diagonal(std::span<const double> params, std::size_t n) = 0;
};

}  // namespace zelvara_optimizers
