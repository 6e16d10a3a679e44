/*
 * Climbs an oracle's fitness from one random start point, dividing each gradient component by a
 * regularized diagonal metric element. An iteration asks the evaluation oracle for the gradient
 * probes, the variance oracle for the metric at the same point, moves, and then scores the new
 * point. The best scored point is kept apart from the current one, since a step may lower the
 * fitness. Settings are validated before a draw or an oracle call takes place.
 */
#include "optimizers/quantum_natural_gradient.hpp"

#include <cmath>
#include <limits>

#include "support/text.hpp"

namespace zelvara_optimizers {

namespace oe = optimizer_error;
using zelvara_support::fill;

namespace {

// Returns the first refusal found, or nullopt if the settings pass. The range tests are written as
// negated conditions so that NaN is refused too.
std::optional<OptimizerError> validate(const QNGParams& p) {
  if (p.max_iters < 1)
    return oe::InvalidParameter{"max_iters", "must be at least 1 (0 iterations never evaluates the objective)"};
  const double h = p.finite_difference_step;
  if (!(std::isfinite(h) && h > 0.0))
    return oe::InvalidParameter{"finite_difference_step", fill("must be finite and > 0, got {}", h)};
  const double lambda = p.tikhonov_reg;
  if (!(std::isfinite(lambda) && lambda >= 0.0))
    return oe::InvalidParameter{"tikhonov_reg", fill("must be finite and >= 0, got {}", lambda)};
  if (!std::isfinite(p.learning_rate))
    return oe::InvalidParameter{"learning_rate", fill("must be finite, got {}", p.learning_rate)};
  if (!(p.lb < p.ub) || !std::isfinite(p.lb) || !std::isfinite(p.ub)) return oe::InvalidBounds{p.lb, p.ub};
  // A span that overflows leaves no start point to draw, though both ends are finite.
  if (!std::isfinite(p.ub - p.lb)) return span_overflows(p.lb, p.ub);
  return std::nullopt;
}

}  // namespace

// For two parameters the batch is θ0 + h, θ0 - h, θ1 + h, θ1 - h, each with the other parameter
// unchanged. If f at the first two is 5 and 3 with h = 0.5, then g[0] = (3 - 5) / 1 = -2: the sign
// is negative where fitness rises.
std::expected<std::vector<double>, OptimizerError> central_difference_gradient(EvaluationOracle& oracle,
                                                                              std::span<const double> theta,
                                                                              double h) {
  const std::size_t n = theta.size();
  std::vector<std::vector<double>> probes;
  probes.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    probes.emplace_back(theta.begin(), theta.end());
    probes.back()[i] = theta[i] + h;
    probes.emplace_back(theta.begin(), theta.end());
    probes.back()[i] = theta[i] - h;
  }
  const std::vector<double> f = oracle.evaluate_batch(probes);
  // Must precede the loop below, which reads up to f[2n - 1].
  if (f.size() != 2 * n) return std::unexpected(OptimizerError(oe::OracleCountMismatch{2 * n, f.size()}));
  const double denominator = h + h;
  std::vector<double> gradient(n);
  for (std::size_t i = 0; i < n; ++i) gradient[i] = (f[2 * i + 1] - f[2 * i]) / denominator;
  return gradient;
}

OptimizeResult AlgorithmQNG::optimize(Params params) {
  return with_seeded_rng(params.seed, [&](OptRng& rng) { return run_with_rng(params, rng); });
}

OptimizeResult AlgorithmQNG::run_with_rng(Params& params, OptRng& rng) {
  if (auto error = validate(params)) return std::unexpected(std::move(*error));

  const std::size_t n = params.dimensions;
  const double h = params.finite_difference_step;
  const double eta = params.learning_rate;
  const double lambda = params.tikhonov_reg;

  std::vector<double> theta(n);
  for (double& t : theta) t = rng.draw_uniform(params.lb, params.ub);

  // Starts below every finite fitness, so the first finite value is taken as best. The start point
  // itself is not scored; it is returned only if no later value beats negative infinity.
  double best_fitness = -std::numeric_limits<double>::infinity();
  std::vector<double> best_point = theta;
  std::vector<double> history;
  std::vector<std::vector<double>> point(1);

  for (std::uint32_t iteration = 0; iteration < params.max_iters; ++iteration) {
    const auto gradient = central_difference_gradient(*params.oracle, theta, h);
    if (!gradient) return std::unexpected(gradient.error());
    const std::vector<double>& g = *gradient;

    // Has to be read before theta changes, because gradient and metric must describe the same
    // point.
    const std::vector<double> d = params.variance_oracle->variance_diagonal(theta, n);
    if (d.size() != n) return std::unexpected(OptimizerError(oe::OracleCountMismatch{n, d.size()}));

    for (std::size_t i = 0; i < n; ++i) {
      // Subtracting works as ascent because g is the gradient of the negated fitness. With eta
      // 0.1, g -2, lambda 0.5 and d 0.5 the step is -0.2 and theta grows by 0.2.
      const double step = (eta * g[i]) / (lambda + d[i]);
      theta[i] = theta[i] - step;
    }

    point[0] = theta;
    const std::vector<double> value = params.oracle->evaluate_batch(point);
    if (value.size() != 1) return std::unexpected(OptimizerError(oe::OracleCountMismatch{1, value.size()}));
    if (value[0] > best_fitness) {
      best_fitness = value[0];
      best_point = theta;
    }
    // Records the best so far, not the latest value, so the history never decreases.
    history.push_back(best_fitness);
  }

  OptimizationOutcome out;
  out.best_params = std::move(best_point);
  out.best_fitness = best_fitness;
  out.iterations_run = history.size();
  out.fitness_history = std::move(history);
  // There is no early-stop test here; a successful run uses all max_iters iterations.
  out.converged = false;
  return out;
}

}  // namespace zelvara_optimizers
