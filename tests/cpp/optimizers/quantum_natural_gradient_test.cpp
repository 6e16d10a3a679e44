/*
 * Tests the quantum natural gradient optimizer, which asks one oracle for fitness values and
 * another for a metric diagonal. Both scripted oracles write to the same CallLog, so the tests can
 * check how the two kinds of call interleave. Each iteration evaluates the finite difference
 * probes, requests the metric at the current point, then evaluates the moved point. The model
 * suite compares full transcripts, and the others cover refused settings, a step worked out by
 * hand, NaN fitness and answers of the wrong length.
 */
#include "optimizers/quantum_natural_gradient.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixtures.hpp"
#include "reference.hpp"

using namespace zelvara_optimizers;
using namespace optimizers_test;
namespace oe = optimizer_error;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Rows below fill this by position: seed, T, n, lr, h, lb, ub, lambda. Changing the order would
// silently give existing rows another meaning.
struct Settings {
  std::uint64_t seed = 2;
  std::uint32_t T = 4, n = 2;
  double lr = 0.1, h = 0.1, lb = -3.141592653589793, ub = 3.141592653589793, lambda = 0.05;
};

QNGParams params(const Settings& s, std::unique_ptr<EvaluationOracle> oracle,
                 std::unique_ptr<VarianceOracle> variance) {
  QNGParams p;
  p.seed = s.seed;
  p.oracle = std::move(oracle);
  p.variance_oracle = std::move(variance);
  p.learning_rate = s.lr;
  p.finite_difference_step = s.h;
  p.lb = s.lb;
  p.ub = s.ub;
  p.tikhonov_reg = s.lambda;
  p.max_iters = s.T;
  p.dimensions = s.n;
  return p;
}

// A diagonal of ones sized to n, which makes the divisor lambda + 1 for every coordinate.
VarianceAnswer unit_metric() {
  return [](std::span<const double>, std::size_t n) { return std::vector<double>(n, 1.0); };
}

// The log is copied into both oracles rather than moved, since both need it and the evaluation
// order of the arguments is unspecified. After a run its released count is therefore 2, not 1.
OptimizeResult run(const Settings& s, std::shared_ptr<CallLog> log, Answer answer,
                   VarianceAnswer variance = unit_metric()) {
  return AlgorithmQNG::optimize(params(s, std::make_unique<ScriptedOracle>(log, std::move(answer)),
                                       std::make_unique<ScriptedVariance>(log, std::move(variance))));
}

}  // namespace

struct QngModelCase {
  const char* name;
  Settings s;
  const char* kind;
};

class QngAgainstModel : public ::testing::TestWithParam<QngModelCase> {};

TEST_P(QngAgainstModel, SameCallsAndOutcome) {
  const auto& c = GetParam();
  auto ours = std::make_shared<std::vector<std::string>>();
  // Both oracles append to the same lines, so the comparison covers the order of fitness and
  // metric calls as well as their contents.
  auto result = AlgorithmQNG::optimize(params(c.s, std::make_unique<TranscriptOracle>(c.kind, ours),
                                              std::make_unique<TranscriptVariance>(ours)));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  write_outcome(*ours, *result);
  const auto model = run_model({"qng", std::to_string(c.s.seed), std::to_string(c.s.T), std::to_string(c.s.n),
                                bits(c.s.lr), bits(c.s.h), bits(c.s.lb), bits(c.s.ub), bits(c.s.lambda), c.kind});
  EXPECT_TRUE(same_lines(*ours, model));
}

// The last row has a negative learning rate, which reverses the direction of the step, and a
// lambda of -0.0.
INSTANTIATE_TEST_SUITE_P(
    Runs, QngAgainstModel,
    ::testing::Values(QngModelCase{"defaults", {0, 5, 3, 0.1, 0.1, -3.141592653589793, 3.141592653589793, 0.05},
                                   "smooth"},
                      QngModelCase{"no_parameters", {1, 4, 0, 0.1, 0.1, -1.0, 1.0, 0.05}, "smooth"},
                      QngModelCase{"nan_fitness", {0xFFFFFFFFFFFFFFFFull, 6, 2, 0.5, 1e-3, -1.0, 1.0, 0.0}, "nan"},
                      QngModelCase{"descending_ties", {7, 3, 4, -0.2, 0.3, 0.0, 2.0, -0.0}, "coarse"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
  const char* name;
  Settings s;
  std::string text;
};

class QngRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(QngRefusal, BeforeAnyDrawOrEvaluation) {
  auto log = std::make_shared<CallLog>();
  auto result = run(GetParam().s, log, peak());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), GetParam().text);
  // Both oracles log to calls, so this rules out a metric request as well as an evaluation.
  EXPECT_TRUE(log->calls.empty());
  EXPECT_EQ(log->released, 2);  // both oracles
}

// Several rows break more than one setting to pin the order of the checks: max_iters, step,
// tikhonov_reg, learning_rate, then bounds. For example, step_zero also has a negative lambda, a
// NaN learning rate and reversed bounds, yet only the step is reported. Numbers are printed
// without an exponent here, so -1e-300 becomes 299 zeros after the point and then a 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, QngRefusal,
    ::testing::Values(
        // max_iters is tested first, whatever else is wrong.
        RefusalCase{"max_iters_first",
                    {2, 0, 2, kNaN, 0.0, 1.0, -1.0, -1.0},
                    "invalid max_iters: must be at least 1 (0 iterations never evaluates the objective)"},
        RefusalCase{"step_zero", {2, 3, 2, kNaN, 0.0, 1.0, -1.0, -1.0},
                    "invalid finite_difference_step: must be finite and > 0, got 0"},
        RefusalCase{"step_negative", {2, 3, 2, 0.1, -0.5, -1.0, 1.0, 0.0},
                    "invalid finite_difference_step: must be finite and > 0, got -0.5"},
        RefusalCase{"step_nan", {2, 3, 2, 0.1, kNaN, -1.0, 1.0, 0.0},
                    "invalid finite_difference_step: must be finite and > 0, got NaN"},
        RefusalCase{"step_infinite", {2, 3, 2, 0.1, kInf, -1.0, 1.0, 0.0},
                    "invalid finite_difference_step: must be finite and > 0, got inf"},
        RefusalCase{"tikhonov_negative", {2, 3, 2, kNaN, 0.1, 1.0, -1.0, -1e-300},
                    "invalid tikhonov_reg: must be finite and >= 0, got -0." + std::string(299, '0') + "1"},
        RefusalCase{"tikhonov_infinite", {2, 3, 2, 0.1, 0.1, -1.0, 1.0, kInf},
                    "invalid tikhonov_reg: must be finite and >= 0, got inf"},
        RefusalCase{"learning_rate_nan", {2, 3, 2, kNaN, 0.1, 1.0, -1.0, 0.0},
                    "invalid learning_rate: must be finite, got NaN"},
        RefusalCase{"learning_rate_infinite", {2, 3, 2, -kInf, 0.1, -1.0, 1.0, 0.0},
                    "invalid learning_rate: must be finite, got -inf"},
        RefusalCase{"bounds_after_settings", {2, 3, 2, 0.1, 0.1, 1.0, 1.0, 0.0},
                    "bounds must be a non-empty interval with lb < ub, got (1, 1)"},
        RefusalCase{"bounds_nan", {2, 3, 2, 0.1, 0.1, kNaN, 1.0, 0.0},
                    "bounds must be a non-empty interval with lb < ub, got (NaN, 1)"},
        // The span overflows to infinity: no start point can be drawn.
        RefusalCase{"bounds_overflowing_span", {2, 3, 2, 0.1, 0.1, -1e308, 1e308, 0.0},
                    "invalid bounds: (-1e308, 1e308) spans more than the largest double: ub - lb overflows"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QuantumNaturalGradient, EdgeSettingsThatPass) {
  // Values just inside the limits: the smallest positive step, a negative learning rate, a lambda
  // of -0.0 (which satisfies >= 0), and a span of 1.7e308, still below the largest double. In that
  // last box the squares in peak() can overflow to a fitness of -inf, and the run must still
  // succeed.
  for (const Settings& s : {Settings{2, 1, 2, 0.1, 5e-324, -1.0, 1.0, 0.0}, Settings{2, 1, 2, -3.0, 0.1, -1.0, 1.0, -0.0},
                            Settings{2, 1, 2, 0.1, 0.1, -1e308, 7e307, 0.0}}) {
    auto result = run(s, std::make_shared<CallLog>(), peak());
    EXPECT_TRUE(result.has_value()) << result.error().display();
  }
}

TEST(QuantumNaturalGradient, CallOrderAndTheStepOfOneIteration) {
  Settings s;
  s.T = 2;
  s.n = 2;
  s.lr = 0.5;
  s.h = 0.25;
  s.lambda = 1.0;
  auto log = std::make_shared<CallLog>();
  // f(x) = x0 + 3·x1: central differences are exact here, g = (−1, −3).
  const Answer linear = [](std::span<const std::vector<double>> c, std::size_t) {
    std::vector<double> out;
    for (const auto& x : c) out.push_back(x[0] + 3.0 * x[1]);
    return out;
  };
  const VarianceAnswer metric = [](std::span<const double>, std::size_t n) {
    return std::vector<double>(n, 3.0);  // λ + d = 4
  };
  auto result = run(s, log, linear, metric);
  ASSERT_TRUE(result.has_value());
  // Two dimensions need 2 × 2 = 4 probes. Metric requests do not add to batches, so batches 0 and
  // 2 hold probes while 1 and 3 hold moved points.
  EXPECT_EQ(log->calls, (std::vector<std::string>{"evaluate 4", "variance 2", "evaluate 1", "evaluate 4",
                                                  "variance 2", "evaluate 1"}));
  // The metric is requested at the current point before it moves, which is how the drawn start
  // becomes visible.
  const std::vector<double> theta = log->variance_params[0];  // the start point
  const auto& probes = log->batches[0];
  EXPECT_EQ(probes[0], (std::vector<double>{theta[0] + 0.25, theta[1]}));
  EXPECT_EQ(probes[1], (std::vector<double>{theta[0] - 0.25, theta[1]}));
  EXPECT_EQ(probes[2], (std::vector<double>{theta[0], theta[1] + 0.25}));
  EXPECT_EQ(probes[3], (std::vector<double>{theta[0], theta[1] - 0.25}));
  const auto& moved = log->batches[1][0];
  // The minus probe comes first in the difference, so g is the slope of -f and subtracting the
  // step climbs f. Dividing by 2h = 0.5 gives -0.5 / 0.5 = -1 here and -1.5 / 0.5 = -3 for g1,
  // apart from rounding.
  const double g0 = ((theta[0] - 0.25 + 3.0 * theta[1]) - (theta[0] + 0.25 + 3.0 * theta[1])) / 0.5;
  const double g1 = ((theta[0] + 3.0 * (theta[1] - 0.25)) - (theta[0] + 3.0 * (theta[1] + 0.25))) / 0.5;
  // The moves are about +0.125 and +0.375, which raise f by 0.125 + 3 × 0.375 = 1.25. Learning
  // rate times gradient is computed before the division, and another order could round differently
  // and break the exact comparison.
  EXPECT_EQ(moved[0], theta[0] - (0.5 * g0) / 4.0);
  EXPECT_EQ(moved[1], theta[1] - (0.5 * g1) / 4.0);
  // The second iteration continues from the moved point.
  EXPECT_EQ(log->variance_params[1], moved);
  EXPECT_EQ(result->iterations_run, 2u);
  EXPECT_FALSE(result->converged);
  EXPECT_EQ(result->best_params, log->batches[3][0]);  // the ascent keeps rising
}

TEST(QuantumNaturalGradient, NoParametersStillCallsEverything) {
  Settings s;
  s.n = 0;
  s.T = 2;
  auto log = std::make_shared<CallLog>();
  auto result = run(s, log, constant(0.5));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(log->calls, (std::vector<std::string>{"evaluate 0", "variance 0", "evaluate 1", "evaluate 0",
                                                  "variance 0", "evaluate 1"}));
  // The moved point is still sent: one candidate with no coordinates, which is different from an
  // empty batch.
  EXPECT_EQ(log->batches[1], (std::vector<std::vector<double>>{{}}));
  EXPECT_EQ(result->fitness_history, (std::vector<double>{0.5, 0.5}));
}

TEST(QuantumNaturalGradient, AllNaNKeepsTheStartPoint) {
  Settings s;
  s.T = 3;
  auto log = std::make_shared<CallLog>();
  auto result = run(s, log, constant(kNaN));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->best_params, log->variance_params[0]);
  // NaN never compares as better, so the best stays at its starting value of -infinity and the
  // start point is kept.
  EXPECT_EQ(result->best_fitness, -kInf);
  // Parentheses build three copies of -infinity; with braces this would be the two values 3 and
  // -infinity.
  EXPECT_EQ(result->fitness_history, (std::vector<double>(3, -kInf)));
  EXPECT_EQ(result->iterations_run, 3u);
  EXPECT_FALSE(result->converged);
}

TEST(QuantumNaturalGradient, WrongResultLengthsEndTheRun) {
  struct Case {
    // Counts fitness batches only, from 0. The value 99 is beyond the 8 batches of a default run,
    // so there the short metric is the sole cause of the error.
    std::size_t bad_batch;
    bool short_metric;
    std::size_t expected, got, calls;
  };
  // n = 2: probes ask for 4, the metric for 2, the new point for 1.
  for (const Case& c : {Case{0, false, 4, 3, 1}, Case{1, false, 1, 0, 3}, Case{99, true, 2, 1, 2}}) {
    auto log = std::make_shared<CallLog>();
    VarianceAnswer metric = c.short_metric ? VarianceAnswer([](std::span<const double>, std::size_t n) {
      return std::vector<double>(n - 1, 1.0);
    })
                                           : unit_metric();
    auto result = run(Settings{}, log, short_on(c.bad_batch, peak()), metric);
    ASSERT_FALSE(result.has_value());
    const auto* e = result.error().get_if<oe::OracleCountMismatch>();
    ASSERT_NE(e, nullptr) << result.error().debug();
    EXPECT_EQ(e->expected, c.expected);
    EXPECT_EQ(e->got, c.got);
    // The run ends at the faulty answer: after the probes (1 call), after the metric (2), or after
    // the moved point (3), whose single value is dropped and leaves 0.
    EXPECT_EQ(log->calls.size(), c.calls);
    EXPECT_EQ(log->released, 2);
  }
}
