// Shared pieces of the evaluation tests: Python snippets in the embedded
// interpreter, a scripted planner, resources around it, and forked children
// with a chosen number of processors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "infrastructure/backend.hpp"
#include "infrastructure/error.hpp"
#include "infrastructure/planner.hpp"
#include "orchestration/scheduler.hpp"
#include "py/gil.hpp"
#include "py/ref.hpp"

namespace eval_test {

// Runs statements in __main__ (taking the lock); a Python error fails the test.
void run_python(const std::string& code);
// Evaluates an expression in __main__; null (and a failed test) on error.
zelvara_py::Ref eval_python(const std::string& expression);
// repr() of an expression's value.
std::string repr(const std::string& expression);

// The exception that running `code` raises, with its traceback.
zelvara_infrastructure::SharedPyException raised_by(const std::string& code);

// Imports Qiskit's QuantumCircuit and Parameter into __main__ and defines
// CountingCircuit, a QuantumCircuit whose class attribute `binds` counts the
// calls of its assign_parameters (reset to 0 here).
void define_counting_circuit();

// Whether the real Qiskit imports, from the test environment when one is named
// (ZELVARA_TEST_VENV, where it must import).
bool qiskit_available();

// Records every evaluate call and answers with `answer`, or, without one, one
// value per task: the task's position in the call.
class ScriptedPlanner final : public zelvara_infrastructure::Planner {
 public:
  using Answer = std::function<std::expected<std::vector<double>, zelvara_infrastructure::InfrastructureError>(
      std::span<const zelvara_infrastructure::CircuitTask>)>;

  explicit ScriptedPlanner(Answer answer = {}) : answer_(std::move(answer)) {}

  zelvara_infrastructure::PlannerRequirements requirements() const override { return {}; }
  std::expected<zelvara_infrastructure::CountsList, zelvara_infrastructure::InfrastructureError> execute(
      zelvara_infrastructure::QuantumBackend&, std::span<const zelvara_infrastructure::CircuitTask>,
      const zelvara_infrastructure::ExecutionConfig&) const override;
  std::expected<std::vector<double>, zelvara_infrastructure::InfrastructureError> evaluate(
      zelvara_infrastructure::QuantumBackend& backend, std::span<const zelvara_infrastructure::CircuitTask> tasks,
      const zelvara_observable::CostObservable& observable,
      const zelvara_infrastructure::ExecutionConfig& config) const override;

  // Tasks per call, in call order.
  mutable std::vector<std::size_t> calls;
  // The shots of every task seen.
  mutable std::vector<std::uint32_t> shots;

 private:
  Answer answer_;
};

// Runs nothing: a backend call means the planner was bypassed.
class IdleBackend final : public zelvara_infrastructure::QuantumBackend {
 public:
  std::expected<zelvara_infrastructure::CountsList, zelvara_infrastructure::BackendError> run_circuits(
      std::span<const zelvara_infrastructure::BoundCircuit>, const zelvara_infrastructure::ExecutionConfig&) override;
};

// A one-variable QUBO, for oracles whose planner never consults it.
zelvara_observable::SharedCostObservable unused_observable();

inline constexpr const char* kRunId = "train_test_0000";

// Resources with `backend` (an IdleBackend when null), `planner` and a
// configuration with kRunId and `shots`.
zelvara_orchestration::Resources make_resources(zelvara_infrastructure::SharedPlanner planner,
                                                std::uint32_t shots = 100,
                                                zelvara_infrastructure::SharedBackend backend = nullptr);

// Runs `body` in a forked child restricted to the first `cpus` processors this
// thread may use (fewer when it may use fewer) and returns what the body
// returned, or a text starting with "child failed" when it did not finish. The
// child takes the interpreter lock around the fork, as os.fork does.
std::string run_forked(std::size_t cpus, const std::function<std::string()>& body);

// The processors the calling thread may run on.
std::size_t available_cpus();

}  // namespace eval_test
