/*
 * Checks how a scheduler and its resources pair a backend with a planner, run flows through them
 * and release ownership, without executing any circuit. A fake backend supplies a recording
 * planner as its default, and that planner answers each task with a scripted counts map while
 * noting the circuit text, the shots and the addresses of the backend and config. Tests build
 * Resources from shared handles, move them into a Scheduler, run a flow and read the recordings
 * through the backend handle they kept. Closing comes last, and a counter on the backend shows
 * when it happened.
 */
#include "orchestration/scheduler.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orchestration/flow.hpp"

namespace {

using namespace zelvara_orchestration;
using zelvara_infrastructure::BackendCapabilities;
using zelvara_infrastructure::BackendError;
using zelvara_infrastructure::BoundCircuit;
using zelvara_infrastructure::CircuitTask;
using zelvara_infrastructure::CountsList;
using zelvara_infrastructure::ExecutionConfig;
using zelvara_infrastructure::InfrastructureError;
using zelvara_infrastructure::PlannerRequirements;
using zelvara_infrastructure::QuantumBackend;
using zelvara_observable::CountsMap;

struct Seen {
  std::string text;  // of a Qasm circuit; the flow releases its circuits after the call
  std::uint32_t shots;
};

// Records what it was asked to run and answers with one scripted map per task.
class RecordingPlanner final : public zelvara_infrastructure::Planner {
 public:
  explicit RecordingPlanner(PlannerRequirements requirements = {}) : requirements_(requirements) {}
  PlannerRequirements requirements() const override { return requirements_; }
  // Takes the backend's address but calls nothing on it, so any run_circuits call would mean that
  // the planner was bypassed.
  std::expected<CountsList, InfrastructureError> execute(QuantumBackend& backend, std::span<const CircuitTask> tasks,
                                                         const ExecutionConfig& config) const override {
    backend_ = &backend;
    config_ = &config;
    // Recordings describe the latest run alone: after a one-circuit run and then a two-circuit
    // run, seen_ holds two entries, not three.
    seen_.clear();
    CountsList out;
    for (const auto& task : tasks) {
      const auto* qasm = task.circuit.get().get_if<BoundCircuit::Qasm>();
      seen_.push_back({qasm ? qasm->text : "", task.shots});
      // The count equals the task's shots, so the map that comes back through run also shows which
      // shot value reached the planner.
      out.push_back(CountsMap{{"01", task.shots}});
    }
    return out;
  }

  // Mutable because execute is const in the planner interface, yet has to leave its recordings
  // behind.
  mutable std::vector<Seen> seen_;
  mutable const QuantumBackend* backend_ = nullptr;
  mutable const ExecutionConfig* config_ = nullptr;

 private:
  PlannerRequirements requirements_;
};

class FakeBackend final : public QuantumBackend {
 public:
  explicit FakeBackend(BackendCapabilities capabilities = {}) : capabilities_(capabilities) {}
  std::expected<CountsList, BackendError> run_circuits(std::span<const BoundCircuit>,
                                                       const ExecutionConfig&) override {
    // ADD_FAILURE marks the test as failed but lets it continue, so a value still has to be
    // returned.
    ADD_FAILURE() << "the planner decides what runs";
    return CountsList{};
  }
  void close() override { ++closed; }
  BackendCapabilities capabilities() const override { return capabilities_; }
  zelvara_infrastructure::SharedPlanner default_planner() const override { return planner; }

  int closed = 0;
  // Held by its concrete type so that tests can read the recordings; default_planner hands out
  // this same object through the interface pointer.
  std::shared_ptr<RecordingPlanner> planner = std::make_shared<RecordingPlanner>();

 private:
  BackendCapabilities capabilities_;
};

// Builds a fresh config per call, so the caller starts as its sole owner and a use_count check on
// it means something.
zelvara_infrastructure::SharedExecutionConfig config(std::uint32_t shots) {
  auto c = std::make_shared<ExecutionConfig>();
  c->id = "run_1_local_x";
  c->infrastructure = "local";
  c->backend.value = zelvara_infrastructure::BackendConfig::Native{true};
  c->shots = shots;
  return c;
}

TEST(Resources, WithoutAPlannerTakeTheBackendsDefault) {
  auto backend = std::make_shared<FakeBackend>();
  auto resources = Resources::create(backend, nullptr, config(10));
  ASSERT_TRUE(resources.has_value());
  EXPECT_EQ(resources->planner().get(), backend->planner.get());
  EXPECT_EQ(resources->backend().get(), backend.get());

  auto own = std::make_shared<RecordingPlanner>();
  auto given = Resources::create(backend, own, config(10));
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->planner().get(), own.get());
}

TEST(Resources, RefuseAPlannerTheBackendCannotServeAndReleaseTheHandles) {
  struct Case {
    BackendCapabilities capabilities;
    zelvara_infrastructure::SharedPlanner planner;
    const char* message;
  };
  const Case cases[] = {
      {{.max_concurrency = 8, .supports_shot_distribution = false},
       std::make_shared<zelvara_infrastructure::ShotDistributingPlanner>(),
       "this planner distributes a circuit's shots across replicas, which the backend does not support"},
      {{.max_concurrency = 2, .supports_shot_distribution = true},
       std::make_shared<RecordingPlanner>(PlannerRequirements{.min_concurrency = 3}),
       "this planner needs a concurrency of at least 3, but the backend offers 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto backend = std::make_shared<FakeBackend>(c.capabilities);
    auto cfg = config(10);
    auto planner = c.planner;
    auto resources = Resources::create(backend, planner, cfg);
    ASSERT_FALSE(resources.has_value());
    const auto* incompatible = resources.error().get_if<zelvara_infrastructure::infrastructure_error::Incompatible>();
    ASSERT_NE(incompatible, nullptr);
    EXPECT_EQ(incompatible->message, c.message);
    // The failed result is still alive here, so a count of 1 shows that the error keeps no handle
    // either.
    EXPECT_EQ(backend.use_count(), 1);
    EXPECT_EQ(cfg.use_count(), 1);
    EXPECT_EQ(planner.use_count(), 2);  // here and in the case table
    // A refusal drops its handle without closing: the backend still belongs to the caller.
    EXPECT_EQ(backend->closed, 0);
  }
}

TEST(Scheduler, RunsARunFlowAsOneTaskWithTheFlowsShotsAndClosesTheBackend) {
  auto backend = std::make_shared<FakeBackend>();
  auto cfg = config(100);
  auto resources = Resources::create(backend, nullptr, cfg);
  ASSERT_TRUE(resources.has_value());
  Scheduler scheduler(std::move(*resources));

  std::vector<BoundCircuit> circuits;
  circuits.push_back(BoundCircuit::qasm("OPENQASM 2.0;"));
  // The flow asks for 37 shots while the config says 100, so the checks below can tell which of
  // the two was used.
  auto counts = scheduler.run(RunCircuitFlow(std::move(circuits), 37));
  ASSERT_TRUE(counts.has_value());
  ASSERT_EQ(counts->size(), 1u);
  EXPECT_EQ((*counts)[0], (CountsMap{{"01", 37}}));
  const auto& planner = *backend->planner;
  ASSERT_EQ(planner.seen_.size(), 1u);
  EXPECT_EQ(planner.seen_[0].shots, 37u);
  EXPECT_EQ(planner.seen_[0].text, "OPENQASM 2.0;");
  EXPECT_EQ(planner.backend_, backend.get());
  EXPECT_EQ(planner.config_, cfg.get());

  // Still usable after a run; several circuits keep their order.
  std::vector<BoundCircuit> more;
  more.push_back(BoundCircuit::qasm("a"));
  more.push_back(BoundCircuit::qasm("b"));
  ASSERT_TRUE(scheduler.run(RunCircuitFlow(std::move(more), 5)).has_value());
  ASSERT_EQ(planner.seen_.size(), 2u);
  EXPECT_EQ(planner.seen_[0].text, "a");
  EXPECT_EQ(planner.seen_[1].text, "b");

  // Two runs leave the backend open; the explicit close is what ends it, once.
  EXPECT_EQ(backend->closed, 0);
  scheduler.close();
  EXPECT_EQ(backend->closed, 1);
}

// Counts its builds and hands the oracle the slot it was given.
struct CountingFactory final : OracleFactory {
  // Points into the test because the factory is moved into the flow, where a count stored inside
  // it could not be read afterwards.
  explicit CountingFactory(int* builds) : builds(builds) {}
  // The && qualifier allows the call on an rvalue only, so building uses the factory up.
  std::unique_ptr<zelvara_optimizers::EvaluationOracle> build(const Resources& resources,
                                                              const OracleErrorSlot& slot) && override {
    ++*builds;
    struct FailingOracle final : zelvara_optimizers::EvaluationOracle {
      FailingOracle(OracleErrorSlot slot, std::string id) : slot(std::move(slot)), id(std::move(id)) {}
      // The return type has no room for an error, so the failure goes into the slot and the zeros
      // keep the promised shape of one value per candidate.
      std::vector<double> evaluate_batch(std::span<const std::vector<double>> candidates) override {
        struct Failure {
          std::string display() const { return "no backend"; }
        };
        slot.record(zelvara_orchestration::recorded(Failure{}), id);
        return std::vector<double>(candidates.size(), 0.0);
      }
      // A copy, not a reference: the error can reach the result of run only if copies of a slot
      // share what they record.
      OracleErrorSlot slot;
      std::string id;
    };
    return std::make_unique<FailingOracle>(slot, resources.config()->id);
  }
  int* builds;
};

TEST(Scheduler, ATrainFlowBuildsItsOracleOnceAndReportsWhatItRecorded) {
  auto backend = std::make_shared<FakeBackend>();
  auto resources = Resources::create(backend, nullptr, config(10));
  ASSERT_TRUE(resources.has_value());
  Scheduler scheduler(std::move(*resources));
  OracleErrorSlot slot;
  int builds = 0;
  auto result = scheduler.run(TrainFlow<CountingFactory>(
      Method(method::DE{.tolerance = 0.0, .generations = 2, .population_size = 4, .patience = 10}),
      CountingFactory(&builds), slot, 3, 2));
  EXPECT_EQ(builds, 1);
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(result.error().is<oracle_error::Oracle>());
  EXPECT_EQ(result.error().display(), "no backend");
  // The error now lives in the result and the slot reads as empty, so no stale failure is left
  // behind.
  EXPECT_FALSE(slot.failed());
  scheduler.close();
  EXPECT_EQ(backend->closed, 1);
}

}  // namespace
