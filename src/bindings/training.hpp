// What zelvara.train and zelvara.qml.train share: the id prefix check, the seed
// choice, the conversions of `expectation_function` and `method`, and the run
// of a training from its backend to its TrainResult.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "infrastructure/execution_config.hpp"
#include "observable/cost_observable.hpp"
#include "orchestration/dispatch.hpp"
#include "orchestration/flow.hpp"
#include "orchestration/scheduler.hpp"
#include "py/gil.hpp"

namespace zelvara_bindings {

// ValueError unless `prefix` (a str) is 1 to 64 ASCII letters, digits, '.', '_' or '-'.
void validate_id(PyObject* prefix);

// The `seed` of a DE, PSO or QNG object; none for any other object.
std::optional<std::uint64_t> method_seed(PyObject* method);

// The call's seed, else the optimizer object's, else a fresh one.
std::uint64_t choose_training_seed(std::optional<std::uint64_t> explicit_seed, PyObject* method);

// The shared observable of a training: a Qubo's or Ising's own, or a new
// callback observable (memoised for a CachedCost). TypeError otherwise.
zelvara_observable::SharedCostObservable extract_cost_observable(PyObject* expectation_function);

// The optimizer object's settings, copied; a QNG's variance function is wrapped
// with the training's slot and run id. TypeError for any other object.
zelvara_orchestration::Method method_from_pyclass(PyObject* method, const zelvara_orchestration::OracleErrorSlot& slot,
                                                  const std::string& run_id);

// A Qiskit library class instance (RealAmplitudes, ...) as the plain circuit of
// the same gates and parameters that zelvara_python makes of it, since binding
// the class copies its wrapped gate for every candidate; any other object as
// itself. Raises what the package raises.
zelvara_py::Ref plain_qiskit_circuit(PyObject* circuit);

// The arguments the two entry points share, from `method` to `seed`, converted
// in parameter order.
struct TrainingArgs {
  PyObject* method = nullptr;  // borrowed for the call
  std::uint32_t shots = 0;
  std::uint32_t n_qpus = 0;
  std::uint32_t dimensions = 0;
  PyObject* expectation_function = nullptr;  // borrowed for the call
  std::string infrastructure;
  std::uint32_t nodes = 0;
  std::uint32_t cores_per_qpu = 0;
  PyObject* id = nullptr;  // the prefix as a str, borrowed
  std::string id_prefix;
  std::string sim_method;
  zelvara_py::Ref noise_model;
  std::string backend;
  std::optional<std::uint64_t> seed;
};

// Converts the 13 bound arguments at `a` (method ... seed).
TrainingArgs convert_training_args(PyObject* const* a);

// The shared checks in their order (shots and QPUs, the nalvo allocation, the
// id prefix), then the seed choice; returns the effective seed.
std::uint64_t check_training_args(const TrainingArgs& args);

// The arguments of a training, converted and checked by its entry point.
struct TrainingRequest {
  std::string infrastructure;  // as passed
  std::string backend;         // as passed
  std::string id_prefix;
  std::uint32_t shots = 0;
  std::uint32_t n_qpus = 0;
  std::uint32_t dimensions = 0;
  std::uint64_t seed = 0;
  zelvara_infrastructure::BackendConfig backend_config;
  PyObject* method = nullptr;                // borrowed for the call
  PyObject* expectation_function = nullptr;  // borrowed for the call
  std::chrono::steady_clock::time_point start;
};

// The request of checked arguments, with the backend configuration built.
TrainingRequest training_request(TrainingArgs& args, std::uint64_t seed, std::optional<bool> fusion,
                                 std::chrono::steady_clock::time_point start);

// Everything a training holds from its start record to the optimization.
struct PreparedTraining {
  zelvara_infrastructure::SharedExecutionConfig config;
  zelvara_orchestration::OracleErrorSlot slot;
  zelvara_observable::SharedCostObservable observable;
  zelvara_orchestration::Method method;
  zelvara_orchestration::Resources resources;
};

// The run identifier and configuration, the start record, the backend, the
// slot, the observable, the method and the resources, in that order; the first
// failure is raised.
PreparedTraining prepare_training(const TrainingRequest& request);

// The TrainResult of a finished optimization, or its error raised.
PyObject* finish_optimization(zelvara_orchestration::TrainOutcome outcome, std::uint64_t seed, std::string id,
                              std::chrono::steady_clock::time_point start);

// Runs a training whose oracle factory `make_factory(observable)` builds. The
// optimization runs without the interpreter lock; the backend is closed with
// it held, whatever the optimization returned.
template <typename Factory, typename MakeFactory>
PyObject* run_training(const TrainingRequest& request, MakeFactory&& make_factory) {
  PreparedTraining prepared = prepare_training(request);
  zelvara_orchestration::TrainFlow<Factory> flow(std::move(prepared.method), make_factory(prepared.observable),
                                                 prepared.slot, request.seed, request.dimensions);
  zelvara_orchestration::Scheduler scheduler(std::move(prepared.resources));
  std::optional<zelvara_orchestration::TrainOutcome> outcome;
  {
    zelvara_py::NoGil released;
    outcome.emplace(scheduler.run(std::move(flow)));
  }
  scheduler.close();
  return finish_optimization(std::move(*outcome), request.seed, prepared.config->id, request.start);
}

// Adds train to `module`; adds qml.train's train to the submodule `qml`.
void add_train(PyObject* module);
void add_qml_train(PyObject* qml);

}  // namespace zelvara_bindings
