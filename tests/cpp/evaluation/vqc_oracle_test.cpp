// The variational oracle: native and Qiskit circuits bound per candidate, one
// planner call per batch, and every failure recorded and answered with zeros.
#include "evaluation/vqc_oracle.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "circuit/gate.hpp"
#include "evaluation/error.hpp"
#include "fixtures.hpp"
#include "infrastructure/native.hpp"
#include "observable/qubo.hpp"

namespace {

using namespace zelvara_evaluation;
namespace ee = evaluation_error;
namespace gate = zelvara_circuit::gate;
namespace zi = zelvara_infrastructure;
using eval_test::ScriptedPlanner;
using zelvara_circuit::GateParam;
using zelvara_circuit::ParameterizedCircuit;
using zelvara_orchestration::OracleErrorSlot;
using zelvara_orchestration::RecordedErrorOf;
using zelvara_py::Gil;
using Candidates = std::vector<std::vector<double>>;

// Rx(pi) turns a qubit from 0 to 1 and Rx(0) leaves it alone, so these two angles give a definite
// measured bit.
constexpr double kPi = std::numbers::pi;

// Rx(p0) on qubit 0, Rx(p1) on qubit 1, then every qubit measured.
ParameterizedCircuit two_rotations() {
  // Two parameters, numbered 0 and 1, make a candidate's required length 2. The failure table
  // below relies on that number.
  ParameterizedCircuit c(2);
  for (auto g : {zelvara_circuit::GateInstruction(gate::Rx{0, GateParam::param(0)}),
                 zelvara_circuit::GateInstruction(gate::Rx{1, GateParam::param(1)}),
                 zelvara_circuit::GateInstruction(gate::MeasureAll{})}) {
    if (!c.try_push(g)) std::abort();
  }
  return c;
}

// f(x) = x0 + 2 x1 over the two measured bits.
zelvara_observable::SharedCostObservable weighted_bits() {
  // The four bit patterns score 0, 1, 2 and 3. As they all differ, mixed-up qubits would change a
  // result.
  auto qubo = zelvara_observable::QuboObservable::create(2, {{0, 1.0}, {1, 2.0}}, {}, 0.0, 1.0);
  if (!qubo) std::abort();
  return std::make_shared<const zelvara_observable::QuboObservable>(std::move(*qubo));
}

std::unique_ptr<zelvara_optimizers::EvaluationOracle> build(CircuitSource source,
                                                            const zelvara_orchestration::Resources& resources,
                                                            const OracleErrorSlot& slot) {
  return VqcOracleFactory(std::move(source), weighted_bits()).build(resources, slot);
}

// Aborts when there is no error or one of another type. The reference is valid while `taken`
// lives.
const EvaluationError& recorded_error(const std::unique_ptr<zelvara_orchestration::RecordedError>& taken) {
  const auto* error = dynamic_cast<const RecordedErrorOf<EvaluationError>*>(taken.get());
  if (!error) std::abort();
  return error->error();
}

// Runs the whole path with a real backend: binding, simulation, sampling and scoring. Exact
// comparison works in spite of 64 sampled shots, because angles of 0 and pi make all shots of a
// circuit agree. The candidate {0, pi} sets just qubit 1 and scores 0 + 2 * 1 = 2.
TEST(VqcOracle, ScoresNativeCandidatesOnTheNativeBackend) {
  auto backend = std::make_shared<zi::NativeStatevectorBackend>(11, true);
  auto config = std::make_shared<zi::ExecutionConfig>();
  config->id = eval_test::kRunId;
  config->backend.value = zi::BackendConfig::Native{true};
  config->shots = 64;
  config->seed = 11;
  auto resources = zelvara_orchestration::Resources::create(backend, nullptr, config);
  ASSERT_TRUE(resources.has_value());
  OracleErrorSlot slot;
  auto oracle = build(CircuitSource::Native{two_rotations()}, *resources, slot);

  const Candidates candidates = {{0.0, 0.0}, {kPi, 0.0}, {0.0, kPi}, {kPi, kPi}};
  EXPECT_EQ(oracle->evaluate_batch(candidates), (std::vector<double>{0.0, 1.0, 2.0, 3.0}));
  EXPECT_FALSE(slot.failed());
  EXPECT_TRUE(oracle->evaluate_batch(Candidates{}).empty());
}

// The candidates are identical, so the values 0 to 4 come from the planner's default answer, which
// numbers the tasks. Getting them back in that order shows that results are matched to candidates
// by position. The recorded shots show that each task carries the configured 321.
TEST(VqcOracle, OnePlannerCallPerBatchWithTheConfiguredShots) {
  auto planner = std::make_shared<ScriptedPlanner>();
  auto resources = eval_test::make_resources(planner, 321);
  OracleErrorSlot slot;
  auto oracle = build(CircuitSource::Native{two_rotations()}, resources, slot);
  const Candidates candidates(5, std::vector<double>{0.1, 0.2});
  EXPECT_EQ(oracle->evaluate_batch(candidates), (std::vector<double>{0, 1, 2, 3, 4}));
  EXPECT_EQ(planner->calls, (std::vector<std::size_t>{5}));
  EXPECT_EQ(planner->shots, std::vector<std::uint32_t>(5, 321));
}

TEST(VqcOracle, FailuresAreRecordedAndAnsweredWithZeros) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Raised once up front, so that a case can check that this very exception object comes through
  // and not a copy or a new one.
  const auto interrupt = eval_test::raised_by("raise KeyboardInterrupt");
  // One row per kind of failure. An empty `answer` leaves the planner at its default, and
  // `planner_calls` is 0 where the failure has to happen before anything is run.
  struct Case {
    const char* name;
    ScriptedPlanner::Answer answer;
    Candidates candidates;
    std::size_t planner_calls;
    // Returns nothing because gtest's ASSERT macros leave the enclosing function with a plain
    // return. A failed ASSERT therefore ends the check, and the loop goes on to the next row.
    std::function<void(const EvaluationError&)> check;
  };
  const Candidates six(6, std::vector<double>{0.1, 0.2});
  const Case cases[] = {
      {"a candidate of the wrong length", {}, {{0.1, 0.2}, {0.1}, {0.1, 0.2}}, 0,
       [](const EvaluationError& e) {
         ASSERT_TRUE(e.is<ee::Binding>());
         // The circuit's own error is nested in the binding error. Candidate 1 has one value where
         // two are needed; candidate 0 is fine but isn't run either, as the planner gets the batch
         // only once all of it is bound.
         const auto* wrong = e.get_if<ee::Binding>()->error.get_if<zelvara_circuit::circuit_error::WrongNumberOfParams>();
         ASSERT_NE(wrong, nullptr);
         EXPECT_EQ(wrong->expected, 2u);
         EXPECT_EQ(wrong->got, 1u);
       }},
      {"a non-finite candidate", {}, {{0.1, kNaN}}, 0,
       [](const EvaluationError& e) { EXPECT_TRUE(e.is<ee::Binding>()); }},
      {"one value too few",
       [](auto tasks) { return std::vector<double>(tasks.size() - 1, 1.0); }, six, 1,
       [](const EvaluationError& e) {
         // Six tasks went out and five values came back, so values can no longer be matched to
         // candidates.
         ASSERT_TRUE(e.is<ee::WrongLength>());
         EXPECT_EQ(e.get_if<ee::WrongLength>()->expected, 6u);
         EXPECT_EQ(e.get_if<ee::WrongLength>()->got, 5u);
       }},
      {"a NaN before an infinity",
       [](auto) { return std::vector<double>{1, 2, 3, kNaN, 5, kInf}; }, six, 1,
       [](const EvaluationError& e) {
         // Six values for six tasks pass the length check. Indices 3 and 5 are both non-finite,
         // and the first one is reported.
         ASSERT_TRUE(e.is<ee::NonFinite>());
         EXPECT_EQ(e.get_if<ee::NonFinite>()->index, 3u);
         EXPECT_TRUE(std::isnan(e.get_if<ee::NonFinite>()->value));
       }},
      {"an interrupt seen by the planner",
       [&](auto) -> std::expected<std::vector<double>, zi::InfrastructureError> {
         return std::unexpected(zi::InfrastructureError(zi::infrastructure_error::Python{interrupt}));
       },
       six, 1,
       [&](const EvaluationError& e) {
         ASSERT_TRUE(e.is<ee::Python>());
         // Compares pointers: the exception moves from the infrastructure error into the
         // evaluation error without being replaced.
         EXPECT_EQ(e.get_if<ee::Python>()->exception.get(), interrupt.get());
       }},
      {"a backend failure",
       [](auto) -> std::expected<std::vector<double>, zi::InfrastructureError> {
         return std::unexpected(zi::InfrastructureError(zi::BackendError(zi::backend_error::InvalidResults{"x"})));
       },
       six, 1, [](const EvaluationError& e) { EXPECT_EQ(e.display(), "backend returned invalid results: x"); }},
  };
  // A new planner and slot for each row, because a slot that has failed would make the following
  // rows answer zeros without running.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto planner = std::make_shared<ScriptedPlanner>(c.answer);
    auto resources = eval_test::make_resources(planner);
    OracleErrorSlot slot;
    auto oracle = build(CircuitSource::Native{two_rotations()}, resources, slot);
    // The answer has one zero per candidate, so callers get a vector of the expected length even
    // on failure.
    EXPECT_EQ(oracle->evaluate_batch(c.candidates), std::vector<double>(c.candidates.size(), 0.0));
    EXPECT_EQ(planner->calls.size(), c.planner_calls);
    // Once failed, nothing is bound or run.
    EXPECT_EQ(oracle->evaluate_batch(six), std::vector<double>(6, 0.0));
    // The second batch is valid, and the unchanged call count shows that the slot alone stopped
    // it.
    EXPECT_EQ(planner->calls.size(), c.planner_calls);
    auto taken = slot.take();
    ASSERT_NE(taken, nullptr);
    c.check(recorded_error(taken));
  }
}

class VqcOracleQiskit : public ::testing::Test {
 protected:
  // The script needs CountingCircuit and Parameter, so define_counting_circuit runs first. Qiskit
  // orders parameters by name, so a candidate's first value goes to a and its second to b. `seen`
  // collects what the planner callback observes.
  void SetUp() override {
    if (!eval_test::qiskit_available()) GTEST_SKIP() << "Qiskit is not installed in the test environment";
    eval_test::define_counting_circuit();
    eval_test::run_python(R"(
import weakref
vqc = CountingCircuit(2)
vqc.rx(Parameter("a"), 0)
vqc.ry(Parameter("b"), 1)
vqc.measure_all()
CountingCircuit.binds = 0
seen = []
)");
  }

  // Wraps the same Python object each time, which lets the test compare bound circuits against vqc
  // by identity.
  static CircuitSource source() { return CircuitSource::Qiskit{zi::PyObjectRef(eval_test::eval_python("vqc"))}; }
};

// Checks both halves of a bound circuit's life: while the planner holds the tasks, each circuit is
// a separate, fully bound object; after the batch, nothing keeps it alive.
TEST_F(VqcOracleQiskit, BindsACopyPerCandidateAndReleasesItAfterTheBatch) {
  // Reads what was bound while the planner holds the tasks.
  auto planner = std::make_shared<ScriptedPlanner>([](std::span<const zi::CircuitTask> tasks) {
    Gil gil;
    std::vector<double> values;
    for (const auto& task : tasks) {
      const auto* qiskit = task.circuit.get().get_if<zi::BoundCircuit::Qiskit>();
      if (!qiskit) std::abort();
      PyObject* main = PyModule_GetDict(PyImport_AddModule("__main__"));
      PyDict_SetItemString(main, "_bound", qiskit->object.get());
      // A weak reference is stored because a normal one would keep the circuit alive and spoil the
      // final check. Deleting _bound matters for the same reason, as the name in __main__ would
      // hold on to the last circuit.
      PyRun_SimpleString(
          "seen.append((weakref.ref(_bound), _bound is vqc, len(_bound.parameters),"
          " [float(i.operation.params[0]) for i in _bound.data[:2]]))\ndel _bound\n");
      values.push_back(static_cast<double>(values.size()));
    }
    return values;
  });
  auto resources = eval_test::make_resources(planner);
  OracleErrorSlot slot;
  auto oracle = build(source(), resources, slot);

  EXPECT_EQ(oracle->evaluate_batch(Candidates{{0.5, 1.5}, {-2.0, 0.25}}), (std::vector<double>{0, 1}));
  EXPECT_FALSE(slot.failed());
  // Per candidate: not the original object, no free parameters, and the candidate's own angles in
  // order.
  EXPECT_EQ(eval_test::repr("[s[1:] for s in seen]"), "[(False, 0, [0.5, 1.5]), (False, 0, [-2.0, 0.25])]");
  // The original still has its two free parameters after two binds, so it can serve the next
  // batch.
  EXPECT_EQ(eval_test::repr("(len(vqc.parameters), CountingCircuit.binds)"), "(2, 2)");
  // Taking the lock carries out the releases deferred by the oracle's thread;
  // Qiskit circuits hold reference cycles, so the collector finishes them.
  eval_test::run_python("import gc\ngc.collect()\n");
  // The oracle, planner and slot are still in scope here, so it is the end of the batch that
  // releases the circuits, not the end of these objects.
  EXPECT_EQ(eval_test::repr("[s[0]() is None for s in seen]"), "[True, True]");
}

TEST_F(VqcOracleQiskit, QiskitRefusingTheValuesIsRecordedAsItsException) {
  auto planner = std::make_shared<ScriptedPlanner>();
  auto resources = eval_test::make_resources(planner);
  OracleErrorSlot slot;
  auto oracle = build(source(), resources, slot);

  EXPECT_EQ(oracle->evaluate_batch(Candidates{{0.5, 1.5}, {0.5}, {0.5, 1.5}}), std::vector<double>(3, 0.0));
  EXPECT_TRUE(planner->calls.empty());
  // The first bind succeeds, the second is attempted and refused, and the third candidate isn't
  // tried.
  EXPECT_EQ(eval_test::repr("CountingCircuit.binds"), "2");
  // A failed slot answers without a Python call.
  EXPECT_EQ(oracle->evaluate_batch(Candidates{{0.5, 1.5}}), std::vector<double>(1, 0.0));
  EXPECT_EQ(eval_test::repr("CountingCircuit.binds"), "2");

  auto taken = slot.take();
  ASSERT_NE(taken, nullptr);
  const EvaluationError& error = recorded_error(taken);
  ASSERT_TRUE(error.is<ee::Python>());
  Gil gil;
  EXPECT_TRUE(error.get_if<ee::Python>()->exception->matches(PyExc_ValueError));
  // rfind with position 0 tests for a prefix. The rest of Qiskit's message is left open, so its
  // wording may vary.
  EXPECT_EQ(error.display().rfind("Python evaluation error: ValueError: Mismatching number of values and parameters", 0),
            0u)
      << error.display();
}

}  // namespace
