/*
 * Checks that dispatch_optimizer runs the optimizer a method names and returns its outcome or the
 * right error. Each case is run through the dispatcher and by a direct call, and the two outcomes
 * must be identical. Oracle failures take a side route: the oracle records them in an
 * OracleErrorSlot, whose copies share one state, and goes on returning numbers, so the optimizer
 * finishes and the dispatcher then reports the recorded error. Tests that count log records must
 * call capture_log first, because the sink serves the whole process.
 */
#include "orchestration/dispatch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "logger/log.hpp"
#include "optimizers/differential_evolution.hpp"
#include "optimizers/pso.hpp"
#include "optimizers/quantum_natural_gradient.hpp"

namespace {

using namespace zelvara_orchestration;
using zelvara_optimizers::EvaluationOracle;
using zelvara_optimizers::OptimizationOutcome;

// A minimal error type for recorded() to wrap. Being a type of its own, it lets a test check that
// the concrete type survives storage.
struct Message {
  std::string display() const { return text; }
  std::string text;
};

struct Logged {
  std::string module;
  std::string message;
};

// The sink is handed over to the logger, so its records are kept out here, where the tests can
// still read them.
std::vector<Logged>& logged() {
  static std::vector<Logged> records;
  return records;
}

class RecordingSink final : public zelvara_logger::LogSink {
 public:
  bool enabled(zelvara_logger::Level) const override { return true; }
  void log(const zelvara_logger::Record& record) override {
    // Makes strings of its own, so an entry stays valid after the logger's record is gone.
    logged().push_back({std::string(record.module_path.value_or("")), std::string(record.message)});
  }
  void flush() override {}
};

// The facade takes one sink per process; every test of this binary shares it.
void capture_log() {
  // The initializer runs on the first call only, while the clear below runs on every call, so each
  // caller starts with an empty list.
  static const bool installed = [] {
    (void)zelvara_logger::set_sink(std::make_unique<RecordingSink>());
    zelvara_logger::set_max_level(zelvara_logger::LevelFilter::Info);
    return true;
  }();
  (void)installed;
  logged().clear();
}

// An empty slot gives a null pointer, shown as a text that none of the recorded messages uses.
std::string text_of(const std::unique_ptr<RecordedError>& error) { return error ? error->display() : "<empty>"; }

TEST(OracleErrorSlot, KeepsAndLogsOnlyTheFirstErrorUntilTaken) {
  capture_log();
  OracleErrorSlot slot;
  // Copied before anything is recorded. The checks below hold only if both objects refer to the
  // same state, which is how an oracle's copy can report to the test's slot.
  const OracleErrorSlot clone = slot;
  EXPECT_FALSE(slot.failed());
  EXPECT_EQ(slot.take(), nullptr);

  clone.record(recorded(Message{"first"}), "run_1");
  // Dropped entirely: it neither replaces the first error nor reaches the log.
  slot.record(recorded(Message{"second"}), "run_1");
  EXPECT_TRUE(slot.failed());
  EXPECT_TRUE(clone.failed());
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_EQ(logged()[0].module, "zelvara_orchestration::dispatch");
  EXPECT_EQ(logged()[0].message, "run run_1: oracle evaluation failed: first");

  const auto taken = slot.take();
  EXPECT_EQ(text_of(taken), "first");
  // The error comes back with its concrete type, not just as text.
  EXPECT_NE(dynamic_cast<const RecordedErrorOf<Message>*>(taken.get()), nullptr);
  EXPECT_FALSE(slot.failed());
  // Taking the error through one copy empties the other as well.
  EXPECT_FALSE(clone.failed());

  // Once taken, the slot accepts (and logs) a new first error.
  slot.record(recorded(Message{"third"}), "run_2");
  EXPECT_EQ(logged().size(), 2u);
  EXPECT_EQ(text_of(clone.take()), "third");
}

// Answers every candidate with a fitness; may record a failure in the slot on
// a chosen batch, as the training oracles do.
class SlotOracle final : public EvaluationOracle {
 public:
  SlotOracle(OracleErrorSlot slot, std::function<double(const std::vector<double>&)> fitness, int fail_on,
             int* batches)
      : slot_(std::move(slot)), fitness_(std::move(fitness)), fail_on_(fail_on), batches_(batches) {}
  std::vector<double> evaluate_batch(std::span<const std::vector<double>> candidates) override {
    // The counter belongs to the test, because the oracle itself is moved into the optimizer and
    // is out of reach afterwards. It must outlive the oracle.
    const int batch = (*batches_)++;
    // Fails on two batches in a row, so a test can see that the first failure is the one kept.
    // With fail_on 0 these are batches 0 and 1; with -9 no batch matches, since counting starts at
    // 0.
    if (batch == fail_on_ || batch == fail_on_ + 1)
      slot_.record(recorded(Message{"failure in batch " + std::to_string(batch)}), "run_t");
    std::vector<double> out;
    // After a failure each candidate still gets a value, 0.0, so the result keeps the length the
    // optimizer expects and the run continues.
    for (const auto& c : candidates) out.push_back(slot_.failed() ? 0.0 : fitness_(c));
    return out;
  }

 private:
  OracleErrorSlot slot_;
  std::function<double(const std::vector<double>&)> fitness_;
  int fail_on_;
  int* batches_;
};

class UnitVariance final : public zelvara_optimizers::VarianceOracle {
 public:
  double variance(std::span<const double>, std::size_t) override { return 1.0; }
  std::vector<double> variance_diagonal(std::span<const double>, std::size_t n) override {
    return std::vector<double>(n, 1.0);
  }
};

// The maximum is 0, at 0.3, 0.6, 0.9 and so on. For {0.3, 1.1} the second term is off by 0.5 and
// the result is -0.25.
double peak(const std::vector<double>& x) {
  double s = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double d = x[i] - 0.3 * static_cast<double>(i + 1);
    s = s - d * d;
  }
  return s;
}

std::unique_ptr<EvaluationOracle> oracle_for(const OracleErrorSlot& slot, int fail_on, int* batches) {
  return std::make_unique<SlotOracle>(slot, peak, fail_on, batches);
}

// Compares without tolerance: the same settings and seed must lead through the same arithmetic, so
// even a difference in the last bit counts.
void expect_same_outcome(const OptimizationOutcome& a, const OptimizationOutcome& b) {
  EXPECT_EQ(a.best_params, b.best_params);
  EXPECT_EQ(a.fitness_history, b.fitness_history);
  EXPECT_EQ(a.best_fitness, b.best_fitness);
  EXPECT_EQ(a.iterations_run, b.iterations_run);
  EXPECT_EQ(a.converged, b.converged);
}

// Every setting has a distinct value, so a setting handed to the wrong field of
// the optimizer's record changes the outcome.
struct DispatchCase {
  // The method is built by a function because the QNG one owns its variance oracle through a
  // unique_ptr and cannot be copied, while a test may need the same method twice.
  const char* name;
  std::function<Method()> method;
  std::function<zelvara_optimizers::OptimizeResult(std::unique_ptr<EvaluationOracle>, std::uint32_t,
                                                   std::uint64_t)>
      direct;
};

// Each case states its settings twice, once for the dispatcher and once for the direct call. The
// two lists must be changed together, or the outcomes differ for a reason that has nothing to do
// with dispatching.
std::vector<DispatchCase> dispatch_cases() {
  return {
      {"DE", [] { return Method(method::DE{.tolerance = 1e-9, .generations = 7, .population_size = 6, .patience = 5}); },
       [](std::unique_ptr<EvaluationOracle> oracle, std::uint32_t dims, std::uint64_t seed) {
         return zelvara_optimizers::AlgorithmDifferentialEvolution::optimize(
             {{.tolerance = 1e-9, .generations = 7, .population_size = 6, .patience = 5}, seed, std::move(oracle),
              dims});
       }},
      {"PSO",
       [] {
         return Method(method::PSO{.lb = -1.5, .ub = 2.5, .inertia_weight = 0.4, .cognitive_weight = 1.3,
                                   .social_weight = 0.7, .tolerance = 1e-9, .generations = 6, .population_size = 5});
       },
       [](std::unique_ptr<EvaluationOracle> oracle, std::uint32_t dims, std::uint64_t seed) {
         return zelvara_optimizers::AlgorithmPSO::optimize(
             {{.lb = -1.5, .ub = 2.5, .inertia_weight = 0.4, .cognitive_weight = 1.3, .social_weight = 0.7,
               .tolerance = 1e-9, .generations = 6, .population_size = 5},
              seed, std::move(oracle), dims});
       }},
      {"QNG",
       [] {
         return Method(method::QNG{{.lb = -1.25, .ub = 1.75, .learning_rate = 0.2, .finite_difference_step = 0.05,
                                    .tikhonov_reg = 0.01, .max_iters = 4},
                                   std::make_unique<UnitVariance>()});
       },
       [](std::unique_ptr<EvaluationOracle> oracle, std::uint32_t dims, std::uint64_t seed) {
         return zelvara_optimizers::AlgorithmQNG::optimize(
             {{.lb = -1.25, .ub = 1.75, .learning_rate = 0.2, .finite_difference_step = 0.05, .tikhonov_reg = 0.01,
               .max_iters = 4},
              seed, std::move(oracle), std::make_unique<UnitVariance>(), dims});
       }},
  };
}

TEST(DispatchOptimizer, HandsEachMethodsSettingsSeedAndDimensionsToItsOptimizer) {
  for (const auto& c : dispatch_cases()) {
    SCOPED_TRACE(c.name);
    OracleErrorSlot slot;
    int batches = 0, direct_batches = 0;
    // Neither run records a failure, so sharing one slot does not link them. Each has its own
    // counter, which lets the test compare the number of batches too.
    const auto dispatched = dispatch_optimizer(c.method(), oracle_for(slot, -9, &batches), 3, slot, 41);
    ASSERT_TRUE(dispatched.has_value()) << dispatched.error().display();
    const auto direct = c.direct(oracle_for(slot, -9, &direct_batches), 3, 41);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(dispatched->best_params.size(), 3u);
    expect_same_outcome(*dispatched, *direct);
    EXPECT_EQ(batches, direct_batches);
    // Another seed takes another path.
    int other_batches = 0;
    const auto other = dispatch_optimizer(c.method(), oracle_for(slot, -9, &other_batches), 3, slot, 42);
    ASSERT_TRUE(other.has_value());
    // Without this, a dispatcher that passed a fixed seed of 41 would go unnoticed.
    EXPECT_NE(other->best_params, dispatched->best_params);
  }
}

TEST(DispatchOptimizer, TheFirstRecordedFailureWinsOverTheOptimizersResult) {
  for (const auto& c : dispatch_cases()) {
    SCOPED_TRACE(c.name);
    capture_log();
    OracleErrorSlot slot;
    int batches = 0;
    // Batches 0 and 1 both report a failure, but the second finds the slot occupied.
    const auto result = dispatch_optimizer(c.method(), oracle_for(slot, 0, &batches), 2, slot, 7);
    // The optimizer ran on past the failure, on zeros, and still the failure is reported.
    EXPECT_GT(batches, 2);
    ASSERT_FALSE(result.has_value());
    const auto* oracle = result.error().get_if<oracle_error::Oracle>();
    ASSERT_NE(oracle, nullptr);
    EXPECT_EQ(text_of(oracle->error), "failure in batch 0");
    EXPECT_EQ(result.error().display(), "failure in batch 0");
    // A single log record confirms that the failure in batch 1 was discarded.
    EXPECT_EQ(logged().size(), 1u);
    // The dispatcher took the error out, which leaves the slot ready for another run.
    EXPECT_FALSE(slot.failed());
  }
}

TEST(DispatchOptimizer, OptimizerErrorsComeThroughWhenNothingWasRecorded) {
  OracleErrorSlot slot;
  int batches = 0;
  // A population of 2 is below the minimum of 4, so the optimizer refuses the settings. The slot
  // is empty, and its own error must come through.
  const auto result = dispatch_optimizer(
      Method(method::DE{.tolerance = 0.01, .generations = 3, .population_size = 2, .patience = 1}),
      oracle_for(slot, -9, &batches), 2, slot, 1);
  ASSERT_FALSE(result.has_value());
  const auto* failure = result.error().get_if<oracle_error::Optimizer>();
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(failure->error.is<zelvara_optimizers::optimizer_error::PopulationTooSmall>());
  EXPECT_EQ(result.error().display(), failure->error.display());

  // A recorded failure also wins over an optimizer error.
  slot.record(recorded(Message{"earlier"}), "run_x");
  // The same refused settings, now with an error waiting in the slot before the call. The slot is
  // consulted even when the optimizer returns an error, and the earlier failure takes its place.
  const auto both = dispatch_optimizer(
      Method(method::DE{.tolerance = 0.01, .generations = 3, .population_size = 2, .patience = 1}),
      oracle_for(slot, -9, &batches), 2, slot, 1);
  ASSERT_FALSE(both.has_value());
  EXPECT_TRUE(both.error().is<oracle_error::Oracle>());
}

}  // namespace
