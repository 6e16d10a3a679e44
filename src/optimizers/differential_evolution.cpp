/*
 * Maximizes an oracle's fitness over vectors of angles by evolving a population. Each generation
 * builds one trial per member, has the oracle score all trials in one batch, and lets a trial
 * replace its own member only if it scores higher. Row i of the population, fitness[i] and
 * candidates[i] belong to the same member throughout. Random draws happen in a fixed sequence, so
 * reordering them changes what a given seed produces.
 */
#include "optimizers/differential_evolution.hpp"

#include <cmath>

#include "optimizers/util.hpp"

namespace zelvara_optimizers {

namespace oe = optimizer_error;

namespace {

using DE = AlgorithmDifferentialEvolution;

// Ties, and comparisons with NaN, go to the later member.
std::size_t best_member(const std::vector<double>& fitness) {
  // Needs a non-empty list, which the minimum population guarantees. Fitness {2, 5, 5, 1} gives
  // index 2.
  std::size_t best = 0;
  for (std::size_t i = 0; i < fitness.size(); ++i)
    if (!(fitness[best] > fitness[i])) best = i;
  return best;
}

double wrap_angle(double m) {
  // fmod keeps the sign of m, so a negative angle needs one more turn: -1 becomes about 5.283.
  double w = std::fmod(m, DE::kTwoPi);
  if (w < 0.0) w = w + DE::kTwoPi;
  return w;
}

OptimizationOutcome outcome(const Matrix& population, const std::vector<double>& fitness, std::size_t best,
                            std::vector<double> history, bool converged) {
  const auto row = population.row(best);
  OptimizationOutcome out;
  out.best_params.assign(row.begin(), row.end());
  out.best_fitness = fitness[best];
  out.iterations_run = history.size();
  out.fitness_history = std::move(history);
  out.converged = converged;
  return out;
}

}  // namespace

OptimizeResult AlgorithmDifferentialEvolution::optimize(Params params) {
  return with_seeded_rng(params.seed, [&](OptRng& rng) { return run_with_rng(params, rng); });
}

OptimizeResult AlgorithmDifferentialEvolution::run_with_rng(Params& params, OptRng& rng) {
  const std::size_t P = params.population_size;
  const std::size_t n = params.dimensions;
  // Checked before the first draw: sampling three others from P - 1 members needs P of at least 4.
  if (P < kMinPopulation) return std::unexpected(OptimizerError(oe::PopulationTooSmall{P, kMinPopulation}));

  Matrix population(P, n);
  for (double& x : population.values) x = rng.draw_uniform(0.0, kTwoPi);

  std::vector<std::vector<double>> candidates = rows_to_candidates(population);
  std::vector<double> fitness = params.oracle->evaluate_batch(candidates);
  if (fitness.size() != P) return std::unexpected(OptimizerError(oe::OracleCountMismatch{P, fitness.size()}));

  std::size_t best = best_member(fitness);
  std::vector<double> history;
  bool converged = false;

  std::vector<double> mutant(n);
  for (std::uint32_t generation = 0; generation < params.generations; ++generation) {
    // Trials are built from the population as it stood at the start of the generation.
    for (std::size_t i = 0; i < P; ++i) {
      // Drawing from P - 1 positions leaves room to skip member i. With P = 5 and i = 2, positions
      // 0, 1, 2, 3 stand for members 0, 1, 3, 4.
      const std::vector<std::size_t> picks = rng.sample_distinct(P - 1, 3);
      // Position p of "every index but i" is p itself below i and p + 1 from i on.
      const auto other = [i](std::size_t p) { return p < i ? p : p + 1; };
      const auto x1 = population.row(other(picks[0]));
      const auto x2 = population.row(other(picks[1]));
      const auto x3 = population.row(other(picks[2]));
      for (std::size_t j = 0; j < n; ++j) {
        const double difference = x2[j] - x3[j];
        const double scaled = difference * kDifferentialWeight;
        mutant[j] = wrap_angle(x1[j] + scaled);
      }
      const auto target = population.row(i);
      std::vector<double>& trial = candidates[i];
      for (std::size_t j = 0; j < n; ++j)
        trial[j] = rng.draw_bernoulli(kCrossoverProbability) ? mutant[j] : target[j];
    }

    const std::vector<double> trial_fitness = params.oracle->evaluate_batch(candidates);
    if (trial_fitness.size() != P)
      return std::unexpected(OptimizerError(oe::OracleCountMismatch{P, trial_fitness.size()}));

    for (std::size_t i = 0; i < P; ++i) {
      // The comparison is strict, so an equal trial, or one scored NaN, leaves the member as it
      // was.
      if (trial_fitness[i] > fitness[i]) {
        fitness[i] = trial_fitness[i];
        const auto& trial = candidates[i];
        std::copy(trial.begin(), trial.end(), population.row(i).begin());
      }
    }
    best = best_member(fitness);
    history.push_back(fitness[best]);

    const std::size_t L = history.size();
    // Compares the best fitness now with that of patience generations ago. With patience 3 the
    // first test comes at L = 4 and uses history[3] - history[0]; the length check also keeps the
    // index from wrapping below zero.
    if (L > params.patience && history[L - 1] - history[L - 1 - params.patience] < params.tolerance) {
      converged = true;
      break;
    }
  }
  return outcome(population, fitness, best, std::move(history), converged);
}

}  // namespace zelvara_optimizers
