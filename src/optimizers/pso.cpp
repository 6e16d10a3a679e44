/*
 * Maximizes an oracle's fitness with a swarm of particles that move inside a shared box. Each
 * generation computes every new position from the same snapshot of personal and global bests,
 * scores the positions in one batch, and only then updates those bests. The matrices x, v and
 * pbest and the list pf share the particle index, and pf[i] is the fitness of row i of pbest. The
 * run ends after the set number of generations or once population_converged accepts the new
 * positions.
 */
#include "optimizers/pso.hpp"

#include <cmath>

#include "optimizers/util.hpp"
#include "support/text.hpp"

namespace zelvara_optimizers {

namespace oe = optimizer_error;
using zelvara_support::fill;
using zelvara_support::format_float_debug;

namespace {

// Ties, and comparisons with NaN, go to the later particle.
std::size_t best_particle(const std::vector<double>& fitness) {
  // An empty list would also give 0, an index with no particle behind it; run_with_rng refuses a
  // zero population beforehand.
  std::size_t best = 0;
  for (std::size_t i = 0; i < fitness.size(); ++i)
    if (!(fitness[best] > fitness[i])) best = i;
  return best;
}

// fmax and fmin ignore a NaN operand, so NaN lands on the lower end.
double clamp(double value, double low, double high) { return std::fmin(std::fmax(value, low), high); }

}  // namespace

OptimizeResult AlgorithmPSO::optimize(Params params) {
  return with_seeded_rng(params.seed, [&](OptRng& rng) { return run_with_rng(params, rng); });
}

OptimizeResult AlgorithmPSO::run_with_rng(Params& params, OptRng& rng) {
  const double lb = params.lb;
  const double ub = params.ub;
  const double span = ub - lb;
  const double v0 = span * kInitialVelocityFraction;
  // The negated comparison also refuses a NaN bound. It runs before the span test so that an
  // infinite bound is reported as invalid bounds, not as an overflowing span.
  if (!(lb < ub) || !std::isfinite(lb) || !std::isfinite(ub))
    return std::unexpected(OptimizerError(oe::InvalidBounds{lb, ub}));
  // An ordered finite box whose span overflows, or whose initial velocity range
  // rounds to nothing, leaves no value to draw.
  if (!std::isfinite(span)) return std::unexpected(OptimizerError(span_overflows(lb, ub)));
  if (!(v0 > 0.0))
    return std::unexpected(OptimizerError(oe::InvalidParameter{
        "bounds", fill("({}, {}) is too narrow for particles to move in: a tenth of its span rounds to 0",
                       format_float_debug(lb), format_float_debug(ub))}));
  // Without a particle there is no best particle to report.
  if (params.population_size == 0)
    return std::unexpected(OptimizerError(oe::InvalidParameter{"population_size", "must be at least 1"}));

  const std::size_t P = params.population_size;
  const std::size_t n = params.dimensions;
  // For a box of [0, 10], starting velocities are drawn from [-1, 1) and later ones are limited to
  // [-2, 2].
  const double vmax = span * kMaxVelocityFraction;
  const double w = params.inertia_weight;
  const double c1 = params.cognitive_weight;
  const double c2 = params.social_weight;

  Matrix x(P, n);
  Matrix v(P, n);
  for (double& value : x.values) value = rng.draw_uniform(lb, ub);
  for (double& value : v.values) value = rng.draw_uniform(-v0, v0);

  std::vector<std::vector<double>> candidates = rows_to_candidates(x);
  std::vector<double> pf = params.oracle->evaluate_batch(candidates);
  if (pf.size() != P) return std::unexpected(OptimizerError(oe::OracleCountMismatch{P, pf.size()}));

  // A particle's starting position is its first personal best, so pf already matches these rows.
  Matrix pbest = x;
  std::size_t g = best_particle(pf);
  std::vector<double> global_best(pbest.row(g).begin(), pbest.row(g).end());
  std::vector<double> history;
  bool converged = false;

  Matrix next_x(P, n);
  Matrix next_v(P, n);
  for (std::uint32_t generation = 0; generation < params.generations; ++generation) {
    for (std::size_t i = 0; i < P; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        // Both factors are drawn anew for each coordinate, r1 before r2; the sequence decides what
        // a seed reproduces.
        const double r1 = rng.draw_unit();
        const double r2 = rng.draw_unit();
        const double xij = x.at(i, j);
        const double inertia = w * v.at(i, j);
        const double cognitive = (c1 * r1) * (pbest.at(i, j) - xij);
        const double social = (c2 * r2) * (global_best[j] - xij);
        // In a box of [0, 10], a particle at 9 with a raw velocity of 2.5 is limited to 2, and its
        // position of 11 is then pulled back to 10. The stored velocity stays 2 even though the
        // wall stopped the move.
        const double velocity = clamp((inertia + cognitive) + social, -vmax, vmax);
        next_v.at(i, j) = velocity;
        next_x.at(i, j) = clamp(xij + velocity, lb, ub);
      }
    }

    copy_rows_into(next_x, candidates);
    const std::vector<double> fitness = params.oracle->evaluate_batch(candidates);
    if (fitness.size() != P) return std::unexpected(OptimizerError(oe::OracleCountMismatch{P, fitness.size()}));

    for (std::size_t i = 0; i < P; ++i) {
      // A personal best moves only on a strictly higher fitness, so pf[i] never falls and a NaN
      // score changes nothing.
      if (fitness[i] > pf[i]) {
        pf[i] = fitness[i];
        const auto row = next_x.row(i);
        std::copy(row.begin(), row.end(), pbest.row(i).begin());
      }
    }
    g = best_particle(pf);
    global_best.assign(pbest.row(g).begin(), pbest.row(g).end());
    // Swapping reuses the two buffers without copying. The old values left in next_x and next_v
    // are fully overwritten in the next generation, and the convergence test below sees the new
    // positions.
    std::swap(x, next_x);
    std::swap(v, next_v);
    history.push_back(pf[g]);

    if (population_converged(x, params.tolerance)) {
      converged = true;
      break;
    }
  }

  OptimizationOutcome out;
  out.best_params = std::move(global_best);
  // g was refreshed together with global_best, so this fitness belongs to the returned parameters,
  // also when no generation ran.
  out.best_fitness = pf[g];
  out.iterations_run = history.size();
  out.fitness_history = std::move(history);
  out.converged = converged;
  return out;
}

}  // namespace zelvara_optimizers
