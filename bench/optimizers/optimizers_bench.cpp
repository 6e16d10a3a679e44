// The optimizers' own cost per generation (per iteration for QNG) with a trivial
// oracle, and the throughput of the ChaCha12 random source.
//
//   optimizers_bench [--quick]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "optimizers/differential_evolution.hpp"
#include "optimizers/pso.hpp"
#include "optimizers/quantum_natural_gradient.hpp"

using namespace zelvara_optimizers;
using Clock = std::chrono::steady_clock;

namespace {

// Reads one value per candidate: as cheap as an oracle can be while still
// letting selection happen.
class TrivialOracle : public EvaluationOracle {
 public:
  // Returns one value per candidate, in order, as the negated first coordinate. An empty candidate
  // scores 0, so c[0] is never read from an empty vector.
  std::vector<double> evaluate_batch(std::span<const std::vector<double>> candidates) override {
    std::vector<double> out;
    out.reserve(candidates.size());
    for (const auto& c : candidates) out.push_back(c.empty() ? 0.0 : -c[0]);
    return out;
  }
};

// Reports a variance of 1 for each dimension at any point, so the QNG figures hold almost no
// oracle work.
class UnitMetric : public VarianceOracle {
 public:
  double variance(std::span<const double>, std::size_t) override { return 1.0; }
  std::vector<double> variance_diagonal(std::span<const double>, std::size_t n) override {
    return std::vector<double>(n, 1.0);
  }
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Best of three, per generation: the time of `run(generations)` less that of
// `run(base)`, which leaves out the set-up and the initial evaluation.
template <typename Run>
double per_generation(Run run, std::uint32_t base, std::uint32_t generations) {
  // Larger than any real timing, so the first repetition replaces it.
  double best = 1e300;
  for (int rep = 0; rep < 3; ++rep) {
    auto start = Clock::now();
    run(base);
    const double setup = seconds_since(start);
    start = Clock::now();
    run(generations);
    const double total = seconds_since(start);
    // Set-up cancels out in the subtraction: 0.21 s in total less 0.01 s for the base run, over
    // 200 generations, is 1 ms each. generations must be greater than base, or the divisor is zero
    // or wraps around.
    best = std::min(best, (total - setup) / (generations - base));
  }
  return best;
}

// Stops the whole benchmark with status 1 when an optimizer fails, since the time of a run that
// broke off would say nothing about its cost per generation.
void must(const OptimizeResult& result) {
  if (!result) {
    std::fprintf(stderr, "optimizer failed: %s\n", result.error().display().c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Only the first argument is looked at. The quick mode runs 2 generations and 65536 random
  // words, enough to exercise each path but too little for steady figures.
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const std::uint32_t generations = quick ? 2 : 200;

  {
    OptRng rng(std::uint64_t{1});
    const std::size_t words = quick ? (1u << 16) : (1u << 28);
    // Each word is folded into sink, and sink is printed, so the compiler cannot drop the loop as
    // having no effect.
    std::uint32_t sink = 0;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < words; ++i) sink ^= rng.draw_u32();
    const double s = seconds_since(start);
    // A word is 4 bytes, so 1000 M words/s is the same as 4 GB/s.
    std::printf("chacha12: %.1f M words/s (%.2f GB/s) [sink %u]\n", words / s / 1e6, words * 4 / s / 1e9, sink);
  }

  std::printf("%-4s %5s %5s %14s\n", "opt", "pop", "n", "us/generation");
  for (std::uint32_t P : {50u, 200u}) {
    for (std::uint32_t n : {2u, 16u, 128u}) {
      // Differential evolution can run zero generations, so the base run holds just the set-up
      // that is to be subtracted.
      const double de = per_generation(
          [&](std::uint32_t G) {
            DifferentialEvolutionParams p;
            p.seed = 7;
            // The parameters own their oracle and are moved into optimize, so each run has to
            // build both afresh. The fixed seed gives the base run and the long run the same
            // start.
            p.oracle = std::make_unique<TrivialOracle>();
            p.tolerance = -1.0;  // never stops early
            p.population_size = P;
            p.generations = G;
            p.dimensions = n;
            p.patience = 0;
            must(AlgorithmDifferentialEvolution::optimize(std::move(p)));
          },
          0, generations);
      std::printf("%-4s %5u %5u %14.2f\n", "DE", P, n, de * 1e6);
      const double pso = per_generation(
          [&](std::uint32_t G) {
            PSOParams p;
            p.seed = 7;
            p.oracle = std::make_unique<TrivialOracle>();
            // The search box is -pi to pi in each dimension, the same as for QNG below.
            p.lb = -3.141592653589793;
            p.ub = 3.141592653589793;
            p.inertia_weight = 0.5;
            p.cognitive_weight = 1.0;
            p.social_weight = 1.0;
            p.tolerance = -1.0;
            p.population_size = P;
            p.generations = G;
            p.dimensions = n;
            must(AlgorithmPSO::optimize(std::move(p)));
          },
          0, generations);
      std::printf("%-4s %5u %5u %14.2f\n", "PSO", P, n, pso * 1e6);
    }
  }
  for (std::uint32_t n : {2u, 16u, 128u}) {
    // Needs a second oracle for the metric besides the one for the objective. The iteration counts
    // are both one higher than for the other optimizers, so the difference is still `generations`
    // iterations.
    const double qng = per_generation(
        [&](std::uint32_t T) {
          QNGParams p;
          p.seed = 7;
          p.oracle = std::make_unique<TrivialOracle>();
          p.variance_oracle = std::make_unique<UnitMetric>();
          p.learning_rate = 0.1;
          p.finite_difference_step = 0.1;
          p.lb = -3.141592653589793;
          p.ub = 3.141592653589793;
          p.tikhonov_reg = 0.05;
          p.max_iters = T;
          p.dimensions = n;
          must(AlgorithmQNG::optimize(std::move(p)));
        },
        1, generations + 1);  // QNG runs at least one iteration
    // The population column shows 0, as QNG is given no population size. Its work per iteration
    // grows with the dimension instead: n = 16 means 33 candidates.
    std::printf("%-4s %5u %5u %14.2f  (2n + 1 = %u candidates per iteration)\n", "QNG", 0u, n, qng * 1e6,
                2 * n + 1);
  }
  return 0;
}
