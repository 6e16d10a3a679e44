/*
 * Runs Python snippets in the embedded interpreter's __main__ and builds the planner, backend and
 * resources that tests hand to oracles. Snippets share one namespace, so a name defined by one
 * call is visible to later ones. The planner records what it is asked and answers from a script,
 * while the idle backend fails the test if it is reached. A separate helper repeats work in a
 * forked child with fewer processors and returns its text through a pipe. Problems inside the
 * helpers are mostly reported as test failures, with a usable value returned so that the caller
 * can go on.
 */
#include "fixtures.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "infrastructure/execution_config.hpp"
#include "observable/qubo.hpp"

namespace eval_test {

using zelvara_py::Gil;
using zelvara_py::Ref;
namespace zi = zelvara_infrastructure;

namespace {
// Both calls return borrowed references, so nothing is released here. The caller must hold the
// interpreter lock.
PyObject* main_dict() { return PyModule_GetDict(PyImport_AddModule("__main__")); }
}  // namespace

void run_python(const std::string& code) {
  Gil gil;
  // The same dictionary serves as globals and locals, so functions defined in a snippet can find
  // its other top-level names. The lock is declared first and therefore outlives the result.
  Ref result = Ref::steal(PyRun_String(code.c_str(), Py_file_input, main_dict(), main_dict()));
  if (!result) {
    // Printing also clears the pending error, which would otherwise disturb the next Python call.
    PyErr_Print();
    ADD_FAILURE() << "Python failed:\n" << code;
  }
}

Ref eval_python(const std::string& expression) {
  Gil gil;
  Ref result = Ref::steal(PyRun_String(expression.c_str(), Py_eval_input, main_dict(), main_dict()));
  if (!result) {
    PyErr_Print();
    ADD_FAILURE() << "Python failed: " << expression;
  }
  return result;
}

std::string repr(const std::string& expression) {
  Ref value = eval_python(expression);
  Gil gil;
  if (!value) return "<error>";
  Ref text = Ref::steal(PyObject_Repr(value.get()));
  // The UTF-8 buffer belongs to `text`; it is copied into the returned string before `text` is
  // released.
  return text ? PyUnicode_AsUTF8(text.get()) : "<error>";
}

zi::SharedPyException raised_by(const std::string& code) {
  Gil gil;
  Ref result = Ref::steal(PyRun_String(code.c_str(), Py_file_input, main_dict(), main_dict()));
  if (result) {
    ADD_FAILURE() << "expected an exception from:\n" << code;
    // When the code raises nothing, an error is set anyway so that the fetch below has one to
    // take.
    PyErr_SetString(PyExc_AssertionError, "no exception");
  }
  return zi::fetch_py_exception();
}

bool qiskit_available() {
  // The static runs the import once per process; later calls reuse the answer, and a failed import
  // is reported only in the test that asked first.
  static const bool available = [] {
    // The test environment is a virtual environment of this same interpreter
    // version; its packages are added only when they match it.
    run_python(R"(
import os, site, sys
_venv = os.environ.get("ZELVARA_TEST_VENV")
if _venv:
    _site = os.path.join(_venv, "lib", "python%d.%d" % sys.version_info[:2], "site-packages")
    if os.path.isdir(_site):
        site.addsitedir(_site)
try:
    import qiskit
    _qiskit_ok = True
except ImportError:
    _qiskit_ok = False
)");
    const bool ok = repr("_qiskit_ok") == "True";
    // The test command names the environment; there Qiskit must be found.
    if (!ok && std::getenv("ZELVARA_TEST_VENV")) ADD_FAILURE() << "Qiskit does not import from ZELVARA_TEST_VENV";
    return ok;
  }();
  return available;
}

void define_counting_circuit() {
  run_python(R"(
from qiskit import QuantumCircuit
from qiskit.circuit import Parameter

class CountingCircuit(QuantumCircuit):
    binds = 0
    def assign_parameters(self, *args, **kwargs):
        CountingCircuit.binds += 1
        return super().assign_parameters(*args, **kwargs)
)");
}

// Fails the test but returns an empty list, so the caller still gets a well-formed result.
std::expected<zi::CountsList, zi::InfrastructureError> ScriptedPlanner::execute(zi::QuantumBackend&,
                                                                              std::span<const zi::CircuitTask>,
                                                                              const zi::ExecutionConfig&) const {
  ADD_FAILURE() << "the oracles ask for expectation values, not counts";
  return zi::CountsList{};
}

std::expected<std::vector<double>, zi::InfrastructureError> ScriptedPlanner::evaluate(
    zi::QuantumBackend&, std::span<const zi::CircuitTask> tasks, const zelvara_observable::CostObservable&,
    const zi::ExecutionConfig&) const {
  // Recorded before answering, so calls for which the script returns an error count too.
  calls.push_back(tasks.size());
  for (const auto& task : tasks) shots.push_back(task.shots);
  if (answer_) return answer_(tasks);
  std::vector<double> values;
  // Positions restart with each call: three tasks give 0, 1, 2, and a following call with two
  // gives 0, 1.
  for (std::size_t i = 0; i < tasks.size(); ++i) values.push_back(static_cast<double>(i));
  return values;
}

std::expected<zi::CountsList, zi::BackendError> IdleBackend::run_circuits(std::span<const zi::BoundCircuit>,
                                                                          const zi::ExecutionConfig&) {
  ADD_FAILURE() << "the scripted planner runs nothing on the backend";
  return zi::CountsList{};
}

zelvara_observable::SharedCostObservable unused_observable() {
  auto qubo = zelvara_observable::QuboObservable::create(1, {{0, 1.0}}, {}, 0.0, 1.0);
  if (!qubo) std::abort();
  return std::make_shared<const zelvara_observable::QuboObservable>(std::move(*qubo));
}

// Only the shots vary; run id, infrastructure and seed are fixed so that tests see the same
// configuration each time. A rejected configuration aborts, since there would be no resources to
// return.
zelvara_orchestration::Resources make_resources(zi::SharedPlanner planner, std::uint32_t shots,
                                                zi::SharedBackend backend) {
  auto config = std::make_shared<zi::ExecutionConfig>();
  config->id = kRunId;
  config->infrastructure = "local";
  config->backend.value = zi::BackendConfig::Native{true};
  config->shots = shots;
  config->seed = 7;
  if (!backend) backend = std::make_shared<IdleBackend>();
  auto resources = zelvara_orchestration::Resources::create(std::move(backend), std::move(planner), config);
  if (!resources) std::abort();
  return std::move(*resources);
}

std::size_t available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // If the mask cannot be read, one processor is assumed, since the calling thread is running on
  // at least that.
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return static_cast<std::size_t>(CPU_COUNT(&set));
}

std::string run_forked(std::size_t cpus, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "child failed: no pipe";
  // Flushes stdio before the fork; otherwise text still buffered would exist in both processes and
  // could be printed twice.
  std::fflush(nullptr);
  pid_t pid = -1;
  {
    Gil gil;
    PyOS_BeforeFork();
    pid = ::fork();
    if (pid == 0) {
      // Repairs the interpreter's locks and thread state in the child and must precede other
      // Python use. The child leaves only through _exit, so it never returns into the test runner
      // or runs its exit handlers.
      PyOS_AfterFork_Child();
      ::alarm(120);  // a child that hangs fails the test instead of stalling the suite
      ::close(fds[0]);
      cpu_set_t mine, chosen;
      CPU_ZERO(&mine);
      CPU_ZERO(&chosen);
      sched_getaffinity(0, sizeof(mine), &mine);
      std::size_t taken = 0;
      // Picks the lowest-numbered allowed processors: with 2, 3 and 5 allowed and `cpus` 2, the
      // child gets 2 and 3. With `cpus` 0 the set stays empty, setting it fails and the child
      // exits with 2.
      for (int cpu = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
        if (CPU_ISSET(cpu, &mine)) {
          CPU_SET(cpu, &chosen);
          ++taken;
        }
      }
      if (sched_setaffinity(0, sizeof(chosen), &chosen) != 0) ::_exit(2);
      // The body runs without the lock, as an optimization does.
      PyEval_SaveThread();
      std::string out;
      try {
        out = body();
      } catch (const std::exception& e) {
        out = std::string("child failed: ") + e.what();
      }
      const char* p = out.data();
      std::size_t left = out.size();
      // A write to a pipe may accept only part of the data, so the rest is sent until nothing is
      // left.
      while (left > 0) {
        const ssize_t n = ::write(fds[1], p, left);
        if (n <= 0) ::_exit(3);
        p += n;
        left -= static_cast<std::size_t>(n);
      }
      ::_exit(0);
    }
    // Also runs when fork failed, because it undoes what PyOS_BeforeFork acquired.
    PyOS_AfterFork_Parent();
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  // Reads to end of file before waiting. A child whose output exceeds the pipe's capacity blocks
  // until it is read, so waiting first would hang both. End of file arrives only because the
  // parent closed its own write end.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  // The number reported is the raw wait status, not the exit code: on Linux _exit(2) shows as 512,
  // and a child ended by the alarm shows as 14.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child failed: exit status " + std::to_string(status) + "; output: " + out;
  }
  return out;
}

}  // namespace eval_test
