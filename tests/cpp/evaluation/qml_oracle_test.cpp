// The QML oracle: candidates in chunks sized from the processors, bound into
// every training circuit, each fitness the mean over the training set.
#include "evaluation/qml_oracle.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <vector>

#include "evaluation/error.hpp"
#include "fixtures.hpp"

namespace {

using namespace zelvara_evaluation;
namespace ee = evaluation_error;
namespace zi = zelvara_infrastructure;
using eval_test::ScriptedPlanner;
using zelvara_orchestration::OracleErrorSlot;
using zelvara_orchestration::RecordedErrorOf;
using zelvara_py::Gil;
using Candidates = std::vector<std::vector<double>>;

// Must match the range(3) in SetUp's Python script: build() reads training[0] to training[kSamples
// - 1], and the expected task counts are multiples of it.
constexpr std::size_t kSamples = 3;

// Candidate i is (i), so every bound circuit says which candidate it holds.
Candidates numbered(std::size_t n) {
  // A candidate has one value because the training circuits have the single parameter w.
  Candidates out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({static_cast<double>(i)});
  return out;
}

// Each task's value is 10 x its bound angle + its sample number, read back from
// the bound Qiskit circuit; candidate i's fitness is then 10 i + 1.
std::vector<double> bound_values(std::span<const zi::CircuitTask> tasks) {
  // The lock is held for the whole function, since nearly every step below touches Python objects.
  Gil gil;
  std::vector<double> values;
  PyObject* main = PyModule_GetDict(PyImport_AddModule("__main__"));
  for (const auto& task : tasks) {
    const auto* qiskit = task.circuit.get().get_if<zi::BoundCircuit::Qiskit>();
    if (!qiskit) std::abort();
    // The dictionary takes its own reference, so the name _bound keeps a circuit alive until it is
    // overwritten or deleted.
    PyDict_SetItemString(main, "_bound", qiskit->object.get());
    // Candidate 2 with sample 1 reads back as 10 * 2 + 1 = 21. A circuit that still has a free
    // parameter gives -1.0 instead, so an incomplete binding shows up as a wrong fitness rather
    // than as a Python error.
    zelvara_py::Ref value = zelvara_py::Ref::steal(PyRun_String(
        "10 * float(_bound.data[0].operation.params[0]) + _bound.metadata['sample'] if not _bound.parameters else -1.0",
        Py_eval_input, main, main));
    if (!value) {
      PyErr_Print();
      std::abort();
    }
    values.push_back(PyFloat_AsDouble(value.get()));
  }
  // Drops the last circuit held by __main__. At least one task must have been read before this,
  // because deleting a name that was never set raises a KeyError.
  PyDict_DelItemString(main, "_bound");
  return values;
}

class QmlOracleTest : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running. define_counting_circuit has to come
  // before the script, which uses CountingCircuit and Parameter without defining them. The three
  // circuits share one parameter and differ in their metadata, and that sample number is what
  // bound_values reads back. The bind counter is reset last, so the tests count from zero.
  void SetUp() override {
    if (!eval_test::qiskit_available()) GTEST_SKIP() << "Qiskit is not installed in the test environment";
    eval_test::define_counting_circuit();
    eval_test::run_python(R"(
_w = Parameter("w")
training = []
for _s in range(3):
    _qc = CountingCircuit(1, metadata={"sample": _s})
    _qc.rx(_w, 0)
    _qc.measure_all()
    training.append(_qc)
CountingCircuit.binds = 0
)");
  }

  // The circuits go in by sample number, which fixes the order of the training set. The observable
  // is a filler, as the scripted planner supplies the values itself.
  static std::unique_ptr<zelvara_optimizers::EvaluationOracle> build(const zelvara_orchestration::Resources& resources,
                                                                     const OracleErrorSlot& slot) {
    std::vector<zi::PyObjectRef> circuits;
    for (std::size_t s = 0; s < kSamples; ++s) {
      circuits.emplace_back(eval_test::eval_python("training[" + std::to_string(s) + "]"));
    }
    return QmlOracleFactory(std::move(circuits), eval_test::unused_observable()).build(resources, slot);
  }

  static std::string binds() { return eval_test::repr("CountingCircuit.binds"); }

  // The reference points into the object that `taken` owns, so `taken` must outlive it. A null
  // pointer or another error type fails the cast and aborts.
  static const EvaluationError& recorded_error(const std::unique_ptr<zelvara_orchestration::RecordedError>& taken) {
    const auto* error = dynamic_cast<const RecordedErrorOf<EvaluationError>*>(taken.get());
    if (!error) std::abort();
    return error->error();
  }
};

// With one processor the chunk is 2 candidates, so 20 candidates make ten calls of 2 * 3 = 6
// tasks. If the machine grants fewer processors than asked for, the expectation follows the
// granted number.
TEST_F(QmlOracleTest, ChunksFollowTheProcessorsTheProcessMayUse) {
  for (std::size_t cpus : {std::size_t{1}, std::size_t{4}}) {
    const std::size_t granted = std::min(cpus, eval_test::available_cpus());
    SCOPED_TRACE(granted);
    // The findings come back as one line of text, so chunk size, failure flag, call sizes and
    // fitness are all checked by a single comparison below.
    const std::string report = eval_test::run_forked(cpus, [] {
      auto planner = std::make_shared<ScriptedPlanner>(bound_values);
      auto resources = eval_test::make_resources(planner);
      OracleErrorSlot slot;
      auto oracle = build(resources, slot);
      const std::vector<double> fitness = oracle->evaluate_batch(numbered(20));
      std::ostringstream out;
      out << "chunk " << qml_chunk_size() << " failed " << slot.failed() << " calls";
      for (std::size_t c : planner->calls) out << ' ' << c;
      out << " fitness";
      for (double f : fitness) out << ' ' << f;
      return out.str();
    });
    // With 4 processors: chunks of 8 candidates, so 24, 24 and 12 tasks.
    const std::size_t chunk = 2 * granted;
    std::ostringstream expected;
    expected << "chunk " << chunk << " failed 0 calls";
    for (std::size_t start = 0; start < 20; start += chunk) expected << ' ' << std::min(chunk, 20 - start) * kSamples;
    expected << " fitness";
    // Integers are enough here: a double such as 191.0 prints as "191" at the stream's default
    // precision.
    for (std::size_t i = 0; i < 20; ++i) expected << ' ' << 10 * i + 1;
    EXPECT_EQ(report, expected.str());
  }
}

// The batch spans three chunks, the last with a single candidate, and the planner's second answer
// is one value short. With a chunk of 8 that is 17 candidates: the first call gets 24 tasks and
// succeeds, the second gets 24 and returns 23 values, and the third is never made.
TEST_F(QmlOracleTest, AFailureInALaterChunkDiscardsTheEarlierOnes) {
  const std::size_t chunk = qml_chunk_size();
  const std::size_t n = 2 * chunk + 1;
  std::size_t call = 0;
  auto planner = std::make_shared<ScriptedPlanner>([&](std::span<const zi::CircuitTask> tasks) {
    std::vector<double> values = bound_values(tasks);
    if (++call == 2) values.pop_back();
    return values;
  });
  auto resources = eval_test::make_resources(planner);
  OracleErrorSlot slot;
  auto oracle = build(resources, slot);

  // Candidate 0 would have scored 1, so a zero in its place shows that the results of the first,
  // successful chunk were dropped too.
  EXPECT_EQ(oracle->evaluate_batch(numbered(n)), std::vector<double>(n, 0.0));
  EXPECT_EQ(planner->calls, (std::vector<std::size_t>{chunk * kSamples, chunk * kSamples}));
  auto taken = slot.take();
  ASSERT_NE(taken, nullptr);
  const EvaluationError& error = recorded_error(taken);
  ASSERT_TRUE(error.is<ee::WrongLength>());
  EXPECT_EQ(error.get_if<ee::WrongLength>()->expected, chunk * kSamples);
  EXPECT_EQ(error.get_if<ee::WrongLength>()->got, chunk * kSamples - 1);
}

// The second chunk holds candidates chunk, chunk + 1 and chunk + 2. With a chunk of 8, the NaN
// belongs to candidate 9, which is at position 1 of its chunk; the error has to say 9.
TEST_F(QmlOracleTest, ANonFiniteMeanNamesItsCandidateInTheWholeBatch) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const std::size_t chunk = qml_chunk_size();
  const std::size_t n = chunk + 3;
  // Candidate chunk + 1 (in the second chunk) gets a NaN, candidate chunk + 2 an infinity.
  auto planner = std::make_shared<ScriptedPlanner>([&](std::span<const zi::CircuitTask> tasks) {
    std::vector<double> values = bound_values(tasks);
    for (double& v : values) {
      // Undoes the coding of bound_values: the sample number is at most 2, so 92 / 10 = 9.2 rounds
      // down to candidate 9. It is computed before v is overwritten, so the second test still sees
      // the right candidate.
      const double candidate = std::floor(v / 10);
      if (candidate == static_cast<double>(chunk + 1)) v = kNaN;
      if (candidate == static_cast<double>(chunk + 2)) v = std::numeric_limits<double>::infinity();
    }
    return values;
  });
  auto resources = eval_test::make_resources(planner);
  OracleErrorSlot slot;
  auto oracle = build(resources, slot);

  EXPECT_EQ(oracle->evaluate_batch(numbered(n)), std::vector<double>(n, 0.0));
  auto taken = slot.take();
  ASSERT_NE(taken, nullptr);
  const EvaluationError& error = recorded_error(taken);
  ASSERT_TRUE(error.is<ee::NonFinite>());
  // Both bad candidates sit in the same chunk, and the one with the lower index is reported.
  EXPECT_EQ(error.get_if<ee::NonFinite>()->index, chunk + 1);
  EXPECT_TRUE(std::isnan(error.get_if<ee::NonFinite>()->value));
}

// Adding -0.0 to a sum that starts at +0.0 gives +0.0. The sign survives only when the sum starts
// at -0.0 or at the first value, and this test pins that down.
TEST_F(QmlOracleTest, TheMeanOfNegativeZerosIsNegativeZero) {
  auto planner = std::make_shared<ScriptedPlanner>(
      [](std::span<const zi::CircuitTask> tasks) { return std::vector<double>(tasks.size(), -0.0); });
  auto resources = eval_test::make_resources(planner);
  OracleErrorSlot slot;
  auto oracle = build(resources, slot);
  const std::vector<double> fitness = oracle->evaluate_batch(numbered(2));
  ASSERT_EQ(fitness.size(), 2u);
  // -0.0 == 0.0 is true, so the sign bit has to be looked at separately.
  EXPECT_TRUE(fitness[0] == 0.0 && std::signbit(fitness[0]));
  EXPECT_TRUE(fitness[1] == 0.0 && std::signbit(fitness[1]));
  EXPECT_FALSE(slot.failed());
}

TEST_F(QmlOracleTest, EmptyAndFailedBatchesRunNothing) {
  auto planner = std::make_shared<ScriptedPlanner>(bound_values);
  auto resources = eval_test::make_resources(planner);
  OracleErrorSlot slot;
  auto oracle = build(resources, slot);

  EXPECT_TRUE(oracle->evaluate_batch(Candidates{}).empty());
  EXPECT_TRUE(planner->calls.empty());

  // The error is recorded after the oracle was built, so the oracle has to consult the slot at the
  // time of the batch.
  slot.record(zelvara_orchestration::recorded(EvaluationError(ee::Runtime{"earlier"})), eval_test::kRunId);
  EXPECT_EQ(oracle->evaluate_batch(numbered(5)), std::vector<double>(5, 0.0));
  EXPECT_TRUE(planner->calls.empty());
  // Zero binds show that the failed slot is noticed before any circuit is bound, not merely before
  // the planner is called.
  EXPECT_EQ(binds(), "0");
}

TEST_F(QmlOracleTest, QiskitRefusingACandidateStopsTheBinding) {
  auto planner = std::make_shared<ScriptedPlanner>(bound_values);
  auto resources = eval_test::make_resources(planner);
  OracleErrorSlot slot;
  auto oracle = build(resources, slot);

  // The second candidate has two values for one parameter.
  EXPECT_EQ(oracle->evaluate_batch(Candidates{{0.5}, {0.5, 0.5}, {0.5}}), std::vector<double>(3, 0.0));
  EXPECT_TRUE(planner->calls.empty());
  // Candidate 0 is bound into its three circuits, and the fourth attempt, candidate 1 into the
  // first circuit, is refused. Candidate 2 is not tried. The planner sees nothing because a chunk
  // holds at least two candidates, so the refusal falls within the first chunk.
  EXPECT_EQ(binds(), std::to_string(kSamples + 1));
  auto taken = slot.take();
  ASSERT_NE(taken, nullptr);
  EXPECT_TRUE(recorded_error(taken).is<ee::Python>());
}

}  // namespace
