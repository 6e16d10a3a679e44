/*
 * Exercises the particle swarm optimizer through its parameters, its oracle and the outcome or
 * error it returns. Model cases compare complete transcripts with run_model, and the scripted
 * cases pin the refusals, tie handling, clamping to the box and the stop on a collapsed swarm.
 * Settings start from a small valid configuration that a test changes where needed, then pass
 * through params into optimize. Refusal tests call run to inspect the error, while tests that
 * expect success mostly call run_ok. The CallLog outlives the oracle and shows how far a run got.
 */
#include "optimizers/pso.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixtures.hpp"
#include "reference.hpp"

using namespace zelvara_optimizers;
using namespace optimizers_test;
namespace oe = optimizer_error;

namespace {

const double kPi = 3.141592653589793;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Model cases fill this by position, so the field order is part of their meaning. Most neighbours
// are doubles, and swapping two of them would still compile while changing what every row tests.
struct Settings {
  std::uint64_t seed = 4;
  std::uint32_t P = 5, G = 10, n = 2;
  double lb = -kPi, ub = kPi, w = 0.5, c1 = 1.0, c2 = 1.0, tolerance = 0.0;
};

PSOParams params(const Settings& s, std::unique_ptr<EvaluationOracle> oracle) {
  PSOParams p;
  p.seed = s.seed;
  p.oracle = std::move(oracle);
  p.lb = s.lb;
  p.ub = s.ub;
  p.inertia_weight = s.w;
  p.cognitive_weight = s.c1;
  p.social_weight = s.c2;
  p.tolerance = s.tolerance;
  p.population_size = s.P;
  p.generations = s.G;
  p.dimensions = s.n;
  return p;
}

// Returns the raw result, so that refusal tests can look at the error. The log is moved in, which
// means callers must pass a copy of their shared pointer if they read it later.
OptimizeResult run(const Settings& s, std::shared_ptr<CallLog> log, Answer answer) {
  return AlgorithmPSO::optimize(params(s, std::make_unique<ScriptedOracle>(std::move(log), std::move(answer))));
}

// On an error this records a failure and returns an empty outcome, so later checks in the caller
// still run and may fail as well.
OptimizationOutcome run_ok(const Settings& s, std::shared_ptr<CallLog> log, Answer answer) {
  auto result = run(s, std::move(log), std::move(answer));
  EXPECT_TRUE(result.has_value()) << result.error().display();
  return result ? *result : OptimizationOutcome{};
}

}  // namespace

struct PsoModelCase {
  const char* name;
  Settings s;
  const char* kind;
};

class PsoAgainstModel : public ::testing::TestWithParam<PsoModelCase> {};

TEST_P(PsoAgainstModel, SameBatchesAndOutcome) {
  const auto& c = GetParam();
  // The oracle writes its lines here during the run and write_outcome appends the result, so one
  // comparison covers both.
  auto ours = std::make_shared<std::vector<std::string>>();
  auto result = AlgorithmPSO::optimize(params(c.s, std::make_unique<TranscriptOracle>(c.kind, ours)));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  write_outcome(*ours, *result);
  // Doubles go through bits because std::to_string keeps six decimals: kPi would arrive as
  // 3.141593 and the model would search a different box.
  const auto model =
      run_model({"pso", std::to_string(c.s.seed), std::to_string(c.s.P), std::to_string(c.s.G), std::to_string(c.s.n),
                 bits(c.s.lb), bits(c.s.ub), bits(c.s.w), bits(c.s.c1), bits(c.s.c2), bits(c.s.tolerance), c.kind});
  EXPECT_TRUE(same_lines(*ours, model));
}

// Rows list seed, P, G, n, lb, ub, w, c1, c2 and tolerance. In collapsed_at_once the tolerance of
// 10 is wider than the whole box of width 2.
INSTANTIATE_TEST_SUITE_P(
    Runs, PsoAgainstModel,
    ::testing::Values(
        PsoModelCase{"defaults", {0, 5, 10, 3, -kPi, kPi, 0.5, 1.0, 1.0, 0.01}, "smooth"},
        PsoModelCase{"single_particle_stops", {1, 1, 4, 2, -1.0, 1.0, 0.5, 1.0, 1.0, 0.1}, "smooth"},
        PsoModelCase{"clamped_swarm", {0xFFFFFFFFFFFFFFFFull, 6, 8, 2, 0.0, 5.0, 2.5, 2.0, 2.0, 0.0}, "smooth"},
        PsoModelCase{"no_parameters", {9, 4, 6, 0, -1.0, 1.0, 0.5, 1.0, 1.0, 1.0}, "smooth"},
        PsoModelCase{"nan_weight_and_fitness", {11, 7, 10, 3, -1.0, 1.0, kNaN, 1.0, 1.0, 0.0}, "nan"},
        PsoModelCase{"ties", {12, 6, 12, 4, -2.0, 2.0, 0.7, 1.5, 1.5, 1e-3}, "coarse"},
        PsoModelCase{"collapsed_at_once", {13, 8, 10, 2, -1.0, 1.0, 0.5, 1.0, 1.0, 10.0}, "smooth"},
        PsoModelCase{"no_generations", {14, 5, 0, 2, -1.0, 1.0, 0.5, 1.0, 1.0, 0.0}, "smooth"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BoundsCase {
  const char* name;
  double lb, ub;
};

class PsoBounds : public ::testing::TestWithParam<BoundsCase> {};

TEST_P(PsoBounds, RefusedBeforeAnyDrawOrEvaluation) {
  auto log = std::make_shared<CallLog>();
  Settings s;
  s.lb = GetParam().lb;
  s.ub = GetParam().ub;
  // An empty swarm is an error of its own, so getting InvalidBounds here proves the order of the
  // two checks.
  s.P = 0;  // the bounds are tested first
  auto result = run(s, log, peak());
  ASSERT_FALSE(result.has_value());
  const auto* e = result.error().get_if<oe::InvalidBounds>();
  ASSERT_NE(e, nullptr) << result.error().debug();
  // Compared through bits because NaN is not equal to itself, and one of the cases has a NaN
  // bound.
  EXPECT_EQ(bits(e->lb), bits(s.lb));
  EXPECT_EQ(bits(e->ub), bits(s.ub));
  EXPECT_TRUE(log->batches.empty());
  EXPECT_EQ(log->released, 1);
}

// The two infinite cases satisfy lb < ub, so they show that ordering alone is not enough and both
// ends must be finite.
INSTANTIATE_TEST_SUITE_P(Cases, PsoBounds,
                         ::testing::Values(BoundsCase{"empty", 1.0, 1.0}, BoundsCase{"reversed", 2.0, 1.0},
                                           BoundsCase{"nan", kNaN, 1.0}, BoundsCase{"minus_infinity", -kInf, 0.0},
                                           BoundsCase{"plus_infinity", 0.0, kInf}),
                         [](const auto& info) { return std::string(info.param.name); });

// Ordered finite boxes that leave nothing to draw are refused with what is wrong with them.
TEST(ParticleSwarm, UndrawableBoxesText) {
  struct Case {
    double lb, ub;
    std::string text;
  };
  // The texts are compared whole, so number formatting counts too: (1, 1) in one message but 0.0
  // in another. For the second box the span would be 3.4e308, above the largest double of about
  // 1.8e308. In the last one the bounds are neighbouring subnormals, one smallest step apart.
  for (const Case& c : {
           Case{1.0, 1.0, "bounds must be a non-empty interval with lb < ub, got (1, 1)"},
           Case{-1.7e308, 1.7e308,
                "invalid bounds: (-1.7e308, 1.7e308) spans more than the largest double: ub - lb overflows"},
           // The initial velocity range (span × 0.1) rounds to zero.
           Case{0.0, 5e-324,
                "invalid bounds: (0.0, 5e-324) is too narrow for particles to move in: a tenth of its span rounds to 0"},
           Case{5e-324, 1e-323,
                "invalid bounds: (5e-324, 1e-323) is too narrow for particles to move in: a tenth of its span rounds "
                "to 0"},
       }) {
    Settings s;
    s.lb = c.lb;
    s.ub = c.ub;
    auto log = std::make_shared<CallLog>();
    auto result = run(s, log, peak());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), c.text);
    EXPECT_TRUE(log->batches.empty());
  }
}

TEST(ParticleSwarm, TinyButDrawableBoxRuns) {
  Settings s;
  s.lb = 0.0;
  // About 2024 steps of the smallest subnormal, so a tenth of the span is still some 202 steps and
  // does not round to zero as it does for 5e-324.
  s.ub = 1e-320;
  s.G = 3;
  auto log = std::make_shared<CallLog>();
  const auto out = run_ok(s, log, peak());
  for (const auto& batch : log->batches)
    for (const auto& c : batch)
      for (double v : c) EXPECT_TRUE(v >= 0.0 && v <= 1e-320);
  EXPECT_EQ(out.best_params.size(), 2u);
}

TEST(ParticleSwarm, EmptySwarmIsRefused) {
  auto log = std::make_shared<CallLog>();
  Settings s;
  // The default bounds are valid, so the run gets past the bounds check and reaches this one.
  s.P = 0;
  auto result = run(s, log, peak());
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(result.error().is<oe::InvalidParameter>());
  EXPECT_EQ(result.error().display(), "invalid population_size: must be at least 1");
  EXPECT_TRUE(log->batches.empty());
}

TEST(ParticleSwarm, WrongResultLengthEndsTheRun) {
  // Batch 0 is the initial swarm and batch 2 the second generation. Five particles are expected
  // and short_on leaves 4 answers.
  for (std::size_t bad : {0u, 2u}) {
    auto log = std::make_shared<CallLog>();
    auto result = run(Settings{}, log, short_on(bad, peak()));
    ASSERT_FALSE(result.has_value());
    const auto* e = result.error().get_if<oe::OracleCountMismatch>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->expected, 5u);
    EXPECT_EQ(e->got, 4u);
    EXPECT_EQ(log->batches.size(), bad + 1);
    EXPECT_EQ(log->released, 1);
  }
}

TEST(ParticleSwarm, NoGenerationsReportsTheBestInitialParticle) {
  Settings s;
  s.G = 0;
  auto log = std::make_shared<CallLog>();
  // Ties go to the later particle.
  const auto out = run_ok(s, log, constant(0.0));
  ASSERT_EQ(log->batches.size(), 1u);
  EXPECT_EQ(out.best_params, log->batches[0].back());
  EXPECT_TRUE(out.fitness_history.empty());
  EXPECT_EQ(out.iterations_run, 0u);
  EXPECT_FALSE(out.converged);
}

TEST(ParticleSwarm, EqualFitnessKeepsTheOldPersonalBest) {
  auto log = std::make_shared<CallLog>();
  const auto out = run_ok(Settings{}, log, constant(1.0));
  // One batch for the initial swarm plus one for each of the 10 generations; the tolerance of 0.0
  // gives no early stop.
  ASSERT_EQ(log->batches.size(), 11u);
  EXPECT_EQ(out.best_params, log->batches[0].back());  // never replaced by an equal fitness
}

TEST(ParticleSwarm, ClampsLandExactlyOnTheBoxAndTheSwarmStaysThere) {
  Settings s;
  s.lb = 0.0;
  s.ub = 1.0;
  s.w = 1e6;  // every velocity saturates at ±vmax
  // Without the two pulls only inertia drives a particle, so its velocity keeps its direction and
  // the first move has just two possible results per coordinate.
  s.c1 = s.c2 = 0.0;
  // Twenty moves of 0.2 add up to 4, while crossing the box of width 1 takes at most 5 of them.
  s.G = 20;
  auto log = std::make_shared<CallLog>();
  run_ok(s, log, peak());
  for (const auto& batch : log->batches)
    for (const auto& c : batch)
      for (double v : c) ASSERT_TRUE(v >= 0.0 && v <= 1.0) << v;
  // After 20 moves of 0.2 every coordinate sits on a bound, exactly.
  for (const auto& c : log->batches.back())
    for (double v : c) EXPECT_TRUE(v == 0.0 || v == 1.0) << v;
  // The first move is by exactly ±vmax (0.2), then clamped to the box.
  const double vmax = 1.0 * 0.2;
  // Either direction is accepted because the sign of the drawn velocity is not known. From x0 =
  // 0.9 the next value must be 1.0 (1.1 clamped) or about 0.7.
  for (std::size_t i = 0; i < log->batches[0].size(); ++i) {
    for (std::size_t j = 0; j < 2; ++j) {
      const double x0 = log->batches[0][i][j];
      const double x1 = log->batches[1][i][j];
      EXPECT_TRUE(x1 == std::fmin(x0 + vmax, 1.0) || x1 == std::fmax(x0 + -vmax, 0.0)) << x0 << " -> " << x1;
    }
  }
}

struct ConvergeCase {
  const char* name;
  std::uint32_t P, n;
  double tolerance;
  std::size_t iterations;
  bool converged;
};

class PsoStop : public ::testing::TestWithParam<ConvergeCase> {};

TEST_P(PsoStop, SpreadTest) {
  const auto& c = GetParam();
  Settings s;
  s.P = c.P;
  s.n = c.n;
  s.tolerance = c.tolerance;
  s.G = 6;
  const auto out = run_ok(s, std::make_shared<CallLog>(), peak());
  EXPECT_EQ(out.iterations_run, c.iterations);
  EXPECT_EQ(out.fitness_history.size(), c.iterations);
  EXPECT_EQ(out.converged, c.converged);
}

// A single particle has no spread, so it stops after one iteration at 1e-12, but 0 < 0 is false
// and zero tolerance runs all 6. With no dimensions there is no spread to measure, and even a
// tolerance of 1e9 does not count as converged.
INSTANTIATE_TEST_SUITE_P(
    Cases, PsoStop,
    ::testing::Values(ConvergeCase{"single_particle", 1, 3, 1e-12, 1, true},
                      ConvergeCase{"single_particle_zero_tolerance", 1, 3, 0.0, 6, false},
                      ConvergeCase{"negative_tolerance", 4, 2, -1.0, 6, false},
                      ConvergeCase{"nan_tolerance", 4, 2, kNaN, 6, false},
                      ConvergeCase{"no_parameters_never_collapse", 4, 0, 1e9, 6, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParticleSwarm, HistoryNeverFallsWithFiniteFitness) {
  Settings s;
  s.P = 10;
  s.G = 40;
  const auto out = run_ok(s, std::make_shared<CallLog>(), peak());
  // Also keeps the loop below from passing on an empty history.
  ASSERT_EQ(out.fitness_history.size(), 40u);
  for (std::size_t k = 1; k < out.fitness_history.size(); ++k)
    EXPECT_GE(out.fitness_history[k], out.fitness_history[k - 1]);
  // With finite fitness the last history entry is the best value found, so the two must be the
  // same double.
  EXPECT_EQ(out.best_fitness, out.fitness_history.back());
}
