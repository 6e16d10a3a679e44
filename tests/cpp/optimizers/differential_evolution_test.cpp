/*
 * Runs the differential evolution optimizer on oracles that record what they are asked, then
 * checks the recorded batches and the returned outcome. A parameterized suite compares whole
 * transcripts with the lines run_model gives for the same arguments, while the other tests use
 * scripted fitness functions whose outcome can be reasoned out by hand. Ownership of the oracle
 * moves into the parameters and on into optimize, so a test keeps a shared CallLog and reads it
 * afterwards. That log holds the batches in order and counts destroyed oracles.
 */
#include "optimizers/differential_evolution.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixtures.hpp"
#include "reference.hpp"

using namespace zelvara_optimizers;
using namespace optimizers_test;
namespace oe = optimizer_error;

namespace {

DifferentialEvolutionParams params(std::uint64_t seed, std::uint32_t P, std::uint32_t G, std::uint32_t n,
                                   std::uint32_t patience, double tolerance,
                                   std::unique_ptr<EvaluationOracle> oracle) {
  DifferentialEvolutionParams p;
  p.seed = seed;
  p.oracle = std::move(oracle);
  p.tolerance = tolerance;
  p.population_size = P;
  p.generations = G;
  p.dimensions = n;
  p.patience = patience;
  return p;
}

// The default patience of 1000 exceeds the generations asked for by the tests that rely on it, and
// a tolerance of 0.0 does not stop even a flat history, so those runs reach their last generation.
// On an error the expectation fails, but the caller goes on with an empty outcome instead of
// dereferencing a missing one.
OptimizationOutcome run(std::shared_ptr<CallLog> log, Answer answer, std::uint32_t P, std::uint32_t G,
                        std::uint32_t n, std::uint32_t patience = 1000, double tolerance = 0.0,
                        std::uint64_t seed = 3) {
  auto result = AlgorithmDifferentialEvolution::optimize(
      params(seed, P, G, n, patience, tolerance, std::make_unique<ScriptedOracle>(log, std::move(answer))));
  EXPECT_TRUE(result.has_value()) << result.error().display();
  return result ? *result : OptimizationOutcome{};
}

}  // namespace

struct DeModelCase {
  const char* name;
  std::uint64_t seed;
  std::uint32_t P, G, n, patience;
  double tolerance;
  const char* kind;
};

class DeAgainstModel : public ::testing::TestWithParam<DeModelCase> {};

TEST_P(DeAgainstModel, SameBatchesAndOutcome) {
  const auto& c = GetParam();
  // Shared with the oracle, because optimize takes the oracle over and the lines are still needed
  // after it is gone.
  auto ours = std::make_shared<std::vector<std::string>>();
  auto result = AlgorithmDifferentialEvolution::optimize(
      params(c.seed, c.P, c.G, c.n, c.patience, c.tolerance, std::make_unique<TranscriptOracle>(c.kind, ours)));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  write_outcome(*ours, *result);
  // Both sides get the same settings and kind. The tolerance goes through bits, since
  // std::to_string would cut a double to six decimals.
  const auto model = run_model({"de", std::to_string(c.seed), std::to_string(c.P), std::to_string(c.G),
                                std::to_string(c.n), std::to_string(c.patience), bits(c.tolerance), c.kind});
  EXPECT_TRUE(same_lines(*ours, model));
}

// Values are positional: seed, P, G, n, patience, tolerance, kind. The rows include the smallest
// accepted population (4), the largest 64-bit seed, and zero for dimensions, generations and
// patience.
INSTANTIATE_TEST_SUITE_P(
    Runs, DeAgainstModel,
    ::testing::Values(DeModelCase{"four_members", 0, 4, 6, 3, 20, 0.01, "smooth"},
                      DeModelCase{"stagnation_stop", 1, 10, 40, 5, 3, 0.001, "smooth"},
                      DeModelCase{"nan_fitness", 0xFFFFFFFFFFFFFFFFull, 7, 8, 2, 100, 0.01, "nan"},
                      DeModelCase{"no_parameters", 123, 6, 5, 0, 2, 0.5, "smooth"},
                      DeModelCase{"patience_zero_ties", 77, 8, 10, 4, 0, 0.01, "coarse"},
                      DeModelCase{"wide_ties", 5, 20, 12, 16, 50, -1.0, "coarse"},
                      DeModelCase{"no_generations", 9, 5, 0, 2, 20, 0.01, "smooth"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DifferentialEvolution, PopulationBelowFourIsRefusedBeforeAnything) {
  // 3 is the largest refused size, one below the minimum of 4.
  for (std::uint32_t P : {0u, 1u, 3u}) {
    auto log = std::make_shared<CallLog>();
    auto result = AlgorithmDifferentialEvolution::optimize(
        params(1, P, 10, 2, 5, 0.1, std::make_unique<ScriptedOracle>(log, peak())));
    ASSERT_FALSE(result.has_value());
    const auto* e = result.error().get_if<oe::PopulationTooSmall>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->got, P);
    EXPECT_EQ(e->min, 4u);
    EXPECT_TRUE(log->batches.empty());
    // The ScriptedOracle destructor raises this counter, so 1 shows that a refused run still
    // destroys the oracle, exactly once.
    EXPECT_EQ(log->released, 1);
  }
}

TEST(DifferentialEvolution, WrongResultLengthEndsTheRun) {
  // Batch 0 is the initial population and batch 3 comes from the third generation, so the length
  // check is exercised both before and inside the loop.
  for (std::size_t bad : {0u, 3u}) {
    auto log = std::make_shared<CallLog>();
    auto result = AlgorithmDifferentialEvolution::optimize(
        params(1, 6, 10, 2, 100, 0.0, std::make_unique<ScriptedOracle>(log, short_on(bad, peak()))));
    ASSERT_FALSE(result.has_value());
    const auto* e = result.error().get_if<oe::OracleCountMismatch>();
    ASSERT_NE(e, nullptr);
    // Six members are sent and short_on drops one of the six answers, leaving 5.
    EXPECT_EQ(e->expected, 6u);
    EXPECT_EQ(e->got, 5u);
    EXPECT_EQ(log->batches.size(), bad + 1);  // nothing after the bad batch
    EXPECT_EQ(log->released, 1);
  }
}

TEST(DifferentialEvolution, NoGenerationsReportsTheBestInitialMember) {
  auto log = std::make_shared<CallLog>();
  const auto out = run(log, peak(), 6, 0, 3);
  ASSERT_EQ(log->batches.size(), 1u);
  const auto& initial = log->batches[0];
  std::size_t best = 0;
  // Repeats the sums of peak() in the same order, so the fitness values match bit for bit. The <=
  // lets a later equal member win: fitness -2, -1, -1 moves best from 0 to 1 to 2.
  for (std::size_t i = 0; i < initial.size(); ++i) {
    double s = 0.0;
    for (double v : initial[i]) s = s + v * v;
    double sb = 0.0;
    for (double v : initial[best]) sb = sb + v * v;
    if (-sb <= -s) best = i;
  }
  EXPECT_EQ(out.best_params, initial[best]);
  EXPECT_TRUE(out.fitness_history.empty());
  EXPECT_EQ(out.iterations_run, 0u);
  EXPECT_FALSE(out.converged);
}

struct StopCase {
  const char* name;
  std::uint32_t patience, generations;
  double tolerance;
  std::size_t iterations;
  bool converged;
};

class DeStopTest : public ::testing::TestWithParam<StopCase> {};

// A flat fitness makes every history difference 0, so only the window and the
// threshold decide.
TEST_P(DeStopTest, FlatHistory) {
  const auto& c = GetParam();
  const auto out = run(std::make_shared<CallLog>(), constant(1.0), 5, c.generations, 2, c.patience, c.tolerance);
  EXPECT_EQ(out.iterations_run, c.iterations);
  EXPECT_EQ(out.fitness_history.size(), c.iterations);
  EXPECT_EQ(out.converged, c.converged);
}

// Stopping needs patience + 1 history entries and a difference strictly below the tolerance.
// Patience 3 therefore stops after iteration 4, while patience 5 with 5 generations would need a
// sixth entry. With tolerance 0 the test 0 < 0 fails, and comparisons with NaN are false, so those
// runs use all 7 generations.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeStopTest,
    ::testing::Values(StopCase{"patience_zero", 0, 10, 0.01, 1, true},
                      StopCase{"window_of_three", 3, 10, 0.01, 4, true},
                      StopCase{"patience_equals_generations", 5, 5, 0.01, 5, false},
                      StopCase{"patience_above_generations", 9, 5, 1e9, 5, false},
                      StopCase{"zero_tolerance", 0, 7, 0.0, 7, false},
                      StopCase{"negative_tolerance", 0, 7, -1.0, 7, false},
                      StopCase{"nan_tolerance", 0, 7, std::numeric_limits<double>::quiet_NaN(), 7, false}),
    [](const auto& info) { return std::string(info.param.name); });

// All seven members tie at 2.5 and the later one wins a tie, so the expected best is the last
// initial member.
TEST(DifferentialEvolution, EqualFitnessEverywhereMakesTheLastMemberBest) {
  auto log = std::make_shared<CallLog>();
  const auto out = run(log, constant(2.5), 7, 4, 3);
  // No trial is strictly better, so the population never changes.
  EXPECT_EQ(out.best_params, log->batches[0].back());
  EXPECT_EQ(out.best_fitness, 2.5);
}

TEST(DifferentialEvolution, AnglesStayInOnePeriodAndTheHistoryNeverFalls) {
  auto log = std::make_shared<CallLog>();
  const auto out = run(log, peak(), 12, 30, 5);
  for (const auto& batch : log->batches)
    for (const auto& candidate : batch)
      for (double v : candidate) ASSERT_TRUE(v >= 0.0 && v <= AlgorithmDifferentialEvolution::kTwoPi) << v;
  // Holds because a member is replaced only by a strictly better trial, so the best fitness cannot
  // drop.
  for (std::size_t k = 1; k < out.fitness_history.size(); ++k)
    EXPECT_GE(out.fitness_history[k], out.fitness_history[k - 1]);
  for (double v : out.best_params) EXPECT_TRUE(v >= 0.0 && v <= AlgorithmDifferentialEvolution::kTwoPi);
}

TEST(DifferentialEvolution, SameSeedSameRunAndTheOracleIsReleased) {
  auto log_a = std::make_shared<CallLog>();
  auto log_b = std::make_shared<CallLog>();
  auto log_c = std::make_shared<CallLog>();
  const auto a = run(log_a, peak(), 8, 6, 3, 1000, 0.0, 11);
  const auto b = run(log_b, peak(), 8, 6, 3, 1000, 0.0, 11);
  const auto c = run(log_c, peak(), 8, 6, 3, 1000, 0.0, 12);
  EXPECT_EQ(log_a->batches, log_b->batches);
  EXPECT_EQ(a.best_params, b.best_params);
  EXPECT_EQ(a.fitness_history, b.fitness_history);
  // The first batch is enough to tell the seeds apart, as it is drawn before any fitness is known.
  EXPECT_NE(log_a->batches[0], log_c->batches[0]);
  EXPECT_EQ(log_a->released, 1);
}
