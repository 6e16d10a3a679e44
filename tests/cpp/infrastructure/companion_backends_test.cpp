// The local and nalvo backends against a recording stand-in for zelvara_python:
// it shows exactly what crosses the boundary and lets a test provoke answers the
// real package never gives. The real package with real Aer is exercised from Python.
#include <gtest/gtest.h>
#include <sched.h>

#include <limits>
#include <string>
#include <vector>

#include "circuit/gate.hpp"
#include "infrastructure/cleanup.hpp"
#include "infrastructure/local.hpp"
#include "infrastructure/nalvo.hpp"
#include "infrastructure/planner.hpp"
#include "python_env.hpp"
#include "support/pool.hpp"

namespace zi = zelvara_infrastructure;
namespace gate = zelvara_circuit::gate;
using zelvara_circuit::ConcreteCircuit;
using zelvara_observable::CountsMap;
using zelvara_py::Gil;
using zelvara_py::Ref;

namespace {

// Putting the module into sys.modules makes a later import find it instead of the real package.
// Calls are logged before a chosen failure is raised, so failed attempts count too. Keywords are
// kept as a list of pairs to preserve their order, and the Qiskit object and the family are logged
// as fixed words because their reprs would contain addresses. Key hashes and compares by identity,
// which lets one dict hold the same text twice.
constexpr const char* kStandIn = R"(
import sys, types

m = types.ModuleType("zelvara_python")
m.calls = []
m.handle = "local"
m.family = object()
m.qiskit = None       # the object a test passes as a Qiskit circuit
m.answer = None       # run_qcs's result; None answers {"0": shots} per circuit
m.fail = set()        # names of functions that raise

def _shape(qcs):
    return [("qiskit" if q is m.qiskit else q) for q in qcs]

def _record(name, args, kwargs):
    kw = [(k, _shape(v) if k == "qcs" else ("family" if v is m.family else v)) for k, v in kwargs.items()]
    m.calls.append((name, args, kw))
    if name in m.fail:
        raise RuntimeError("boom")

def connect_to_infrastructure(*args, **kwargs):
    _record("connect", args, kwargs)
    return m.handle if args == ("local",) else m.family

def run_qcs(*args, **kwargs):
    _record("run", args, kwargs)
    if m.answer is not None:
        return m.answer
    return [{"0": kwargs["shots"]} for _ in kwargs["qcs"]]

def disconnect_from_infrastructure(*args, **kwargs):
    _record("disconnect", args, kwargs)

m.connect_to_infrastructure = connect_to_infrastructure
m.run_qcs = run_qcs
m.disconnect_from_infrastructure = disconnect_from_infrastructure

class NoWidth:
    @property
    def num_qubits(self):
        raise RuntimeError("no width")

class Width:
    def __init__(self, n):
        self.num_qubits = n

# Equal texts that are distinct keys of one dict.
class Key(str):
    __hash__ = object.__hash__
    __eq__ = object.__eq__

m.NoWidth, m.Width, m.Key = NoWidth, Width, Key
sys.modules["zelvara_python"] = m
)";

// Runs `code` in the stand-in's namespace, or evaluates it and returns its repr.
std::string python(const std::string& code, bool evaluate = true) {
  // Globals and locals are the same dictionary, __main__'s, so names set by one call are visible
  // to the next. With `evaluate` false the code may be statements and the result is an empty
  // string. A Python error is printed and marks the test as failed, but the test goes on.
  Gil gil;
  Ref main = Ref::borrow(PyImport_AddModule("__main__"));
  Ref globals = Ref::borrow(PyModule_GetDict(main.get()));
  Ref result = Ref::steal(PyRun_String(code.c_str(), evaluate ? Py_eval_input : Py_file_input, globals.get(),
                                       globals.get()));
  if (!result) {
    PyErr_Print();
    ADD_FAILURE() << "Python failed: " << code;
    return {};
  }
  if (!evaluate) return {};
  Ref text = Ref::steal(PyObject_Repr(result.get()));
  return PyUnicode_AsUTF8(text.get());
}

// Gives the object itself and not its repr, for values that are handed to a backend and may later
// be compared by identity.
Ref python_object(const std::string& expression) {
  Gil gil;
  Ref main = Ref::borrow(PyImport_AddModule("__main__"));
  return Ref::steal(PyRun_String(expression.c_str(), Py_eval_input, PyModule_GetDict(main.get()),
                                 PyModule_GetDict(main.get())));
}

class CompanionBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    python(kStandIn, false);
    python("import zelvara_python as m", false);
  }
  void TearDown() override { python("sys.modules.pop('zelvara_python', None)", false); }

  // Leaving out the seed means that no seed keyword is sent at all, which is different from a seed
  // of 0.
  static zi::ExecutionConfig config(std::uint32_t shots, std::optional<std::uint64_t> seed = std::nullopt) {
    zi::ExecutionConfig c;
    c.id = "run_1_local_x";
    c.shots = shots;
    c.seed = seed;
    return c;
  }
  static std::string calls() { return python("m.calls"); }
};

// The width comes from the argument and not from the gates, so flip(30) stands for a large circuit
// although it acts on qubit 0 alone. Nothing here simulates it.
ConcreteCircuit flip(std::uint64_t qubits) {
  return ConcreteCircuit({gate::X{0}, gate::MeasureAll{}}, qubits);
}

TEST_F(CompanionBackendTest, LocalSendsEachFormAndTheKeywordsInOrder) {
  // _shape recognises the Qiskit circuit by identity with m.qiskit, so this has to be set before
  // the run.
  python("m.qiskit = m.Width(2)", false);
  const std::string qasm = "OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[1];\ncreg c[1];\nmeasure q -> c;\n";
  const std::vector<zi::BoundCircuit> circuits = {zi::BoundCircuit::qiskit(python_object("m.qiskit")),
                                                  zi::BoundCircuit::qasm(qasm), zi::BoundCircuit::native(flip(3))};
  // A native circuit crosses the boundary as its OpenQASM 2 text, while a text given by the caller
  // goes through unchanged.
  const std::string native_qasm = flip(3).to_qasm2();
  const std::string threads = std::to_string(zelvara_support::thread_count());

  zi::LocalBackend plain("AerSimulator", "automatic", std::nullopt);
  auto counts = plain.run_circuits(circuits, config(5));
  ASSERT_TRUE(counts) << counts.error().display();
  EXPECT_EQ(*counts, (zi::CountsList{CountsMap{{"0", 5}}, CountsMap{{"0", 5}}, CountsMap{{"0", 5}}}));
  // Evaluating the text as a Python literal and taking its repr gives it the same quotes and
  // escapes as in the logged calls, for instance \n for a line break.
  const std::string sent_qcs = python("['qiskit', " + python("'''" + qasm + "'''") + ", " +
                                      python("'''" + native_qasm + "'''") + "]");
  // Without a noise model or a seed, their keywords are absent rather than None.
  EXPECT_EQ(calls(), "[('connect', ('local',), []), ('run', ('local',), [('id', 'run_1_local_x'), "
                     "('backend', 'AerSimulator'), ('qcs', " + sent_qcs + "), ('shots', 5), "
                     "('sim_method', 'automatic'), ('max_parallel_experiments', " + threads + ")])]");

  // A seed of 0 is still a seed; the noise model goes through as the same object.
  python("m.calls.clear(); m.noise = object()", false);
  zi::LocalBackend noisy("AerSimulator", "statevector", zi::PyObjectRef(python_object("m.noise")));
  ASSERT_TRUE(noisy.run_circuits(std::vector<zi::BoundCircuit>{zi::BoundCircuit::qasm(qasm)}, config(2, 0)));
  // In the log, entry 0 is the connect call and entry 1 the run; element 2 of an entry holds its
  // keywords.
  EXPECT_EQ(python("[k for k, v in m.calls[1][2]]"),
            "['id', 'backend', 'qcs', 'shots', 'sim_method', 'max_parallel_experiments', 'noise_model', 'seed']");
  EXPECT_EQ(python("m.calls[1][2][-2][1] is m.noise, m.calls[1][2][-1]"), "(True, ('seed', 0))");
}

// A state vector of n qubits has 2^n amplitudes of 16 bytes. At 30 qubits that is 16 GiB, so one
// circuit fills the budget; at 29 qubits it is 8 GiB, so two fit; at 10 qubits it is 16 KiB, and
// the processors are the limit. The widest circuit of the batch decides, which is why the 2-qubit
// circuit in the first case changes nothing.
TEST_F(CompanionBackendTest, ParallelExperimentsFollowTheWidestCircuit) {
  const std::size_t threads = zelvara_support::processors_available();
  struct Case {
    std::vector<zi::BoundCircuit> circuits;
    std::size_t widest;
    std::size_t parallel;  // under the default 16 GiB budget
  };
  std::vector<Case> cases;
  cases.push_back({{zi::BoundCircuit::native(flip(30)), zi::BoundCircuit::native(flip(2))}, 30, 1});
  cases.push_back({{zi::BoundCircuit::native(flip(10))}, 10, threads});
  cases.push_back({{zi::BoundCircuit::qiskit(python_object("m.Width(30)"))}, 30, 1});
  // Memory allows two, but a machine with a single processor still gets one.
  cases.push_back({{zi::BoundCircuit::qasm(flip(29).to_qasm2())}, 29, std::min<std::size_t>(threads, 2)});
  // Unreadable widths count for nothing: with nothing left, 0 qubits.
  cases.push_back(
      {{zi::BoundCircuit::qiskit(python_object("m.NoWidth()")), zi::BoundCircuit::qasm("not qasm")}, 0, threads});
  for (const Case& c : cases) {
    {
      // Finding the width of a Qiskit circuit reads a Python attribute, so the lock has to be
      // held.
      Gil gil;
      EXPECT_EQ(zi::widest_qubits(c.circuits).value(), c.widest);
      // The num_qubits of NoWidth raises. That exception must be cleared along the way, since a
      // pending one would surface in some later, unrelated Python call.
      EXPECT_FALSE(PyErr_Occurred());
    }
    // With the log emptied and a new backend made, entry 1 is again the run.
    python("m.calls.clear()", false);
    zi::LocalBackend backend("AerSimulator", "automatic", std::nullopt);
    ASSERT_TRUE(backend.run_circuits(c.circuits, config(1)));
    EXPECT_EQ(python("dict(m.calls[1][2])['max_parallel_experiments']"), std::to_string(c.parallel));
  }

  // The processors available when the run is made count, not those the pool started with.
  ASSERT_GE(zelvara_support::thread_count(), 1u);
  // Narrows this thread to one processor for a single run. The old mask is saved first, because
  // the restriction would otherwise carry over into later tests.
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  // The process may not be allowed to use processor 0, so the first permitted one is looked up.
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  python("m.calls.clear()", false);
  zi::LocalBackend backend("AerSimulator", "automatic", std::nullopt);
  // The outcome is stored and asserted after the mask is restored. An assertion placed here would
  // leave the test on failure with the thread still pinned.
  const bool ran = static_cast<bool>(backend.run_circuits(std::vector{zi::BoundCircuit::native(flip(10))}, config(1)));
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  ASSERT_TRUE(ran);
  // Ten qubits leave plenty of memory, so the 1 can only come from the processor count.
  EXPECT_EQ(python("dict(m.calls[1][2])['max_parallel_experiments']"), "1");
}

TEST_F(CompanionBackendTest, LocalRefusesWhatCannotCross) {
  // `seam` separates two kinds of failure: true where importing or calling the package raised,
  // false where the call returned something that can't be used.
  struct Case {
    std::string setup;
    bool seam;
    std::string display;
  };
  const std::string contract =
      "data conversion across the Python boundary failed: expected run_qcs() to return list[dict[str, int]] "
      "(contract C-1): ";
  // Counts must fit an unsigned 64-bit integer, so -1 and 2**64 fall just outside at either end.
  // The case with two Key objects has counts that fit one by one, but 2**64 - 1 plus 1 overflows
  // when they are added as one outcome. A None entry in sys.modules makes Python refuse the
  // import.
  const Case cases[] = {
      {"m.handle = 42", false,
       "data conversion across the Python boundary failed: expected connect_to_infrastructure(\"local\") to return "
       "str: TypeError: 'int' object is not a str"},
      {"m.answer = {'0': 1}", false, contract + "TypeError: 'dict' object is not a list"},
      {"m.answer = '0'", false, contract + "TypeError: 'str' object is not a list"},
      {"m.answer = [{'0': -1}]", false, contract + "OverflowError: item 0 maps '0' to -1, outside 0 to 2**64 - 1"},
      {"m.answer = [{'0': 2**64}]", false,
       contract + "OverflowError: item 0 maps '0' to 18446744073709551616, outside 0 to 2**64 - 1"},
      {"m.answer = [{'0': 1}, ['0']]", false, contract + "TypeError: item 1 is a 'list' object, not a dict"},
      {"m.answer = [{0: 1}]", false, contract + "TypeError: item 0 has a key of type 'int', not str"},
      {"m.answer = [{'0': 1.0}]", false, contract + "TypeError: item 0 maps '0' to a 'float' object, not an int"},
      {"m.answer = [{m.Key('0'): 2**64 - 1, m.Key('0'): 1}]", false,
       "backend returned invalid results: counts for circuit 0 sum to more than 18446744073709551615 shot(s) but "
       "1 were requested (contract C-3 shot conservation)"},
      {"m.fail.add('connect')", true, "zelvara_python seam error: RuntimeError: boom"},
      {"m.fail.add('run')", true, "zelvara_python seam error: RuntimeError: boom"},
      {"sys.modules['zelvara_python'] = None", true,
       "zelvara_python seam error: ModuleNotFoundError: import of zelvara_python halted; None in sys.modules"},
  };
  for (const Case& c : cases) {
    SetUp();
    python(c.setup, false);
    zi::LocalBackend backend("AerSimulator", "automatic", std::nullopt);
    auto result = backend.run_circuits(std::vector<zi::BoundCircuit>{zi::BoundCircuit::native(flip(1))}, config(1));
    ASSERT_FALSE(result) << c.setup;
    EXPECT_EQ(result.error().get_if<zi::backend_error::Seam>() != nullptr, c.seam) << c.setup;
    EXPECT_EQ(result.error().display(), c.display);
  }
  // Too few maps are the planner's to refuse, not the backend's.
  SetUp();
  python("m.answer = [{'1': 3}]", false);
  zi::LocalBackend backend("AerSimulator", "automatic", std::nullopt);
  const std::vector<zi::BoundCircuit> two = {zi::BoundCircuit::native(flip(1)), zi::BoundCircuit::native(flip(1))};
  auto short_answer = backend.run_circuits(two, config(3));
  ASSERT_TRUE(short_answer);
  // Two circuits went in and one map came out, and the backend passes that on as it is.
  EXPECT_EQ(*short_answer, (zi::CountsList{CountsMap{{"1", 3}}}));
  // Equal keys are one outcome: their counts are added, for the planner to check.
  python("m.answer = [{m.Key('1'): 1, m.Key('1'): 2}]", false);
  auto merged = backend.run_circuits(std::vector<zi::BoundCircuit>{zi::BoundCircuit::native(flip(1))}, config(3));
  ASSERT_TRUE(merged);
  // The two keys both read '1', so the counts 1 + 2 become a single entry of 3.
  EXPECT_EQ(*merged, (zi::CountsList{CountsMap{{"1", 3}}}));
}

TEST_F(CompanionBackendTest, NalvoRaisesRunsAndReleasesOnce) {
  auto raised = zi::NalvoBackend::create(2, 1, "run_2_nalvo_x", 4, "AerSimulator", "automatic");
  ASSERT_TRUE(raised) << raised.error().display();
  std::shared_ptr<zi::NalvoBackend> backend = *raised;
  EXPECT_EQ(backend->capabilities().max_concurrency, 2u);
  EXPECT_TRUE(backend->capabilities().supports_shot_distribution);
  // The family is requested when the backend is created, before any circuit is sent.
  EXPECT_EQ(calls(), "[('connect', ('nalvo',), [('n', 2), ('t', '10:00:00'), ('n_nodes', 1), "
                     "('family_name', 'run_2_nalvo_x'), ('cores_per_qpu', 4)])]");

  python("m.calls.clear()", false);
  zi::ExecutionConfig run = config(6);
  run.id = "run_2_nalvo_x";
  ASSERT_TRUE(backend->run_circuits(std::vector<zi::BoundCircuit>{zi::BoundCircuit::native(flip(1))}, run));
  // The log holds a run and no second connect: the family from creation is reused. Unlike the
  // local backend, this one sends no max_parallel_experiments.
  EXPECT_EQ(calls(), "[('run', ('nalvo',), [('family_id', 'run_2_nalvo_x'), ('backend', 'AerSimulator'), "
                     "('qcs', [" + python("'''" + flip(1).to_qasm2() + "'''") + "]), ('shots', 6), "
                     "('sim_method', 'automatic')])]");
  // The call's circuit is the second this backend sends: it draws from seed + 1.
  run.seed = 9;
  ASSERT_TRUE(backend->run_circuits(std::vector<zi::BoundCircuit>{zi::BoundCircuit::native(flip(1))}, run));
  EXPECT_EQ(python("m.calls[-1][2][-1]"), "('seed', 10)");

  python("m.calls.clear()", false);
  // Read before closing and compared afterwards, so failures counted earlier don't matter.
  const std::uint64_t failures = zi::cleanup_failure_count();
  backend->close();
  backend->close();
  EXPECT_TRUE(backend->closed());
  backend.reset();  // destroying a closed backend releases nothing more
  // Two close() calls lead to one disconnect, which is given the same family object that connect
  // returned.
  EXPECT_EQ(calls(), "[('disconnect', ('nalvo',), [('family', 'family')])]");
  EXPECT_EQ(zi::cleanup_failure_count(), failures);

  // Never closed: destruction releases, once.
  python("m.calls.clear()", false);
  auto dropped = zi::NalvoBackend::create(1, 1, "run_1_nalvo_y", 1, "AerSimulator", "automatic");
  ASSERT_TRUE(dropped);
  dropped->reset();
  // Resetting the last owner of an open backend triggers the disconnect that close() would have
  // made.
  EXPECT_EQ(python("[c[0] for c in m.calls]"), "['connect', 'disconnect']");
}

TEST_F(CompanionBackendTest, NalvoFailuresAreReturnedOrCounted) {
  python("m.fail.add('connect')", false);
  auto refused = zi::NalvoBackend::create(2, 1, "run_2_nalvo_z", 1, "AerSimulator", "automatic");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "zelvara_python seam error: RuntimeError: boom");
  EXPECT_EQ(python("[c[0] for c in m.calls]"), "['connect']");  // nothing raised, nothing to release

  // Replaces the whole set, so connect works again while run and disconnect raise.
  python("m.fail = {'disconnect', 'run'}", false);
  auto raised = zi::NalvoBackend::create(2, 1, "run_2_nalvo_z", 1, "AerSimulator", "automatic");
  ASSERT_TRUE(raised);
  // A failed run comes back to the caller as an error, and the backend can still be closed
  // afterwards.
  auto run = (*raised)->run_circuits(std::vector<zi::BoundCircuit>{zi::BoundCircuit::native(flip(1))}, config(1));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().display(), "zelvara_python seam error: RuntimeError: boom");
  const std::uint64_t failures = zi::cleanup_failure_count();
  (*raised)->close();
  // close() has no result to report through, so the failed disconnect shows up in the counter.
  EXPECT_EQ(zi::cleanup_failure_count(), failures + 1);
  (*raised)->close();
  raised->reset();
  // A failed release isn't tried again: the second close() and the destruction add neither a
  // disconnect nor a failure.
  EXPECT_EQ(zi::cleanup_failure_count(), failures + 1);
  EXPECT_EQ(python("[c[0] for c in m.calls].count('disconnect')"), "1");
}

TEST_F(CompanionBackendTest, PlannersFeedNalvoInWavesOfItsQpus) {
  auto raised = zi::NalvoBackend::create(3, 1, "run_3_nalvo_w", 1, "AerSimulator", "automatic");
  ASSERT_TRUE(raised);
  const std::vector<zi::BoundCircuit> circuits(7, zi::BoundCircuit::native(flip(1)));
  std::vector<zi::CircuitTask> tasks;
  for (const auto& c : circuits) tasks.push_back({c, 5});
  zi::ExecutionConfig run = config(5);
  run.n_qpus = 3;
  python("m.calls.clear()", false);
  auto sequential = zi::SequentialPlanner().execute(**raised, tasks, run);
  ASSERT_TRUE(sequential);
  EXPECT_EQ(sequential->size(), 7u);
  // Seven circuits over three QPUs go out as 3 + 3 + 1, with no wave larger than the family.
  EXPECT_EQ(python("[len(dict(c[2])['qcs']) for c in m.calls]"), "[3, 3, 1]");

  python("m.calls.clear()", false);
  run.shots = 10;
  auto distributed = zi::ShotDistributingPlanner().execute(**raised, std::vector<zi::CircuitTask>{{circuits[0], 10}},
                                                           run);
  ASSERT_TRUE(distributed);
  // The replicas' counts are merged again: 4 + 3 + 3 = 10, the number of shots asked for.
  EXPECT_EQ(*distributed, (zi::CountsList{CountsMap{{"0", 10}}}));
  // A run_qcs call has one shot count for all its circuits, so the shares 4, 3 and 3 need two
  // calls: one circuit with 4 shots, then two with 3.
  EXPECT_EQ(python("[(len(dict(c[2])['qcs']), dict(c[2])['shots']) for c in m.calls]"), "[(1, 4), (2, 3)]");
  (*raised)->close();
}

TEST_F(CompanionBackendTest, EveryCallOfARunGetsItsOwnSeed) {
  // 10 shots over 3 replicas are two calls (4 shots once, 3 shots twice); a second
  // run on the same backend goes on from the circuits already sent.
  auto raised = zi::NalvoBackend::create(3, 1, "run_3_nalvo_s", 1, "AerSimulator", "automatic");
  ASSERT_TRUE(raised);
  std::vector<zi::SharedBackend> backends = {
      std::make_shared<zi::LocalBackend>("AerSimulator", "automatic", std::nullopt), *raised};
  const zi::BoundCircuit circuit = zi::BoundCircuit::native(flip(1));
  // Starting at 2^64 - 2 makes the second run pass the largest seed, so the wrap-around is covered
  // too.
  zi::ExecutionConfig run = config(10, std::numeric_limits<std::uint64_t>::max() - 1);
  run.n_qpus = 3;
  for (const auto& backend : backends) {
    python("m.calls.clear()", false);
    for (int repeat = 0; repeat < 2; ++repeat)
      ASSERT_TRUE(zi::ShotDistributingPlanner().execute(*backend, std::vector<zi::CircuitTask>{{circuit, 10}}, run));
    // A call's seed is the start plus the number of circuits this backend has already sent, modulo
    // 2^64. The offsets are 0, 1, 3 and 4, because the second call of a run holds two circuits. So
    // the third call gets 2^64 - 2 + 3, which wraps to 1. Filtering on 'run' leaves out the
    // connect call that the local backend logs.
    EXPECT_EQ(python("[(len(dict(c[2])['qcs']), dict(c[2])['seed']) for c in m.calls if c[0] == 'run']"),
              "[(1, 18446744073709551614), (2, 18446744073709551615), (1, 1), (2, 2)]");
  }
  (*raised)->close();
}

}  // namespace
