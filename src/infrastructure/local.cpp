/*
 * Runs circuits by calling Python functions of the companion package. seam::run_qcs drives the
 * call, and two lambdas supply what is particular to this backend: one opens a connection and
 * returns its handle, the other fills in the keyword arguments. The widest circuit of the batch,
 * set against the memory budget, decides how many experiments may run in parallel. The
 * run_circuits calls on one backend share its seed source, seeds_.
 */
#include "infrastructure/local.hpp"

#include <algorithm>
#include <utility>

#include "infrastructure/infrastructure.hpp"
#include "infrastructure/mem_budget.hpp"
#include "infrastructure/seam.hpp"
#include "logger/log.hpp"
#include "py/exception.hpp"
#include "support/pool.hpp"

namespace zelvara_infrastructure {

using zelvara_py::Ref;

namespace {

constexpr const char* kOrigin = "zelvara_infrastructure::local";

std::expected<std::optional<std::size_t>, BackendError> qubits_of(const BoundCircuit& circuit) {
  const auto* qiskit = circuit.get_if<BoundCircuit::Qiskit>();
  if (!qiskit) return circuit.representative_qubits();
  Ref attribute = Ref::steal(PyObject_GetAttrString(qiskit->object.get(), "num_qubits"));
  // PyNumber_Index accepts integer-like objects and refuses floats. If the attribute read failed
  // it is skipped, and the error from that read stays set for the checks below.
  Ref index = attribute ? Ref::steal(PyNumber_Index(attribute.get())) : Ref();
  if (index) {
    const std::size_t qubits = PyLong_AsSize_t(index.get());
    // The largest size_t is also PyLong_AsSize_t's error value, so only a set Python error tells
    // the two apart. A negative count raises OverflowError and falls through.
    if (!(qubits == static_cast<std::size_t>(-1) && PyErr_Occurred())) return qubits;
  }
  // A Ctrl+C that the read happened to raise is the caller's, not a width.
  if (!zelvara_py::error_is_ordinary()) return std::unexpected(BackendError(backend_error::Seam{fetch_py_exception()}));
  // The error must not stay set, or a later Python call would start with it pending.
  PyErr_Clear();
  return std::nullopt;
}

}  // namespace

std::expected<std::size_t, BackendError> widest_qubits(std::span<const BoundCircuit> circuits) {
  std::size_t widest = 0;
  for (const BoundCircuit& circuit : circuits) {
    auto qubits = qubits_of(circuit);
    if (!qubits) return std::unexpected(std::move(qubits.error()));
    // A circuit of unknown width counts as 0: widths 5, unknown and 12 give 12.
    widest = std::max(widest, qubits->value_or(0));
  }
  return widest;
}

LocalBackend::LocalBackend(std::string backend, std::string sim_method, std::optional<PyObjectRef> noise_model,
                           std::unique_ptr<Transpiler> transpiler)
    : backend_(std::move(backend)),
      sim_method_(std::move(sim_method)),
      transpiler_(std::move(transpiler)),
      noise_model_(std::move(noise_model)) {}

std::expected<CountsList, BackendError> LocalBackend::run_circuits(std::span<const BoundCircuit> circuits,
                                                                   const ExecutionConfig& config) {
  // A fresh connection per call: its handle is the positional argument of run_qcs.
  const auto connect = [](PyObject* package) -> std::expected<Ref, BackendError> {
    Ref local = Ref::steal(PyUnicode_FromString("local"));
    if (!local) return std::unexpected(BackendError(backend_error::Seam{fetch_py_exception()}));
    Ref no_keywords;
    auto handle = seam::call(package, "connect_to_infrastructure", local.get(), no_keywords.get());
    if (!handle) {
      ZELVARA_LOG_ERROR(kOrigin, "local infrastructure connection failed: {}", seam::seam_text(handle.error()));
      return std::unexpected(std::move(handle.error()));
    }
    if (!PyUnicode_Check(handle->get())) {
      PyErr_Format(PyExc_TypeError, "'%.200s' object is not a str", Py_TYPE(handle->get())->tp_name);
      SharedPyException failure = fetch_py_exception();
      return std::unexpected(BackendError(backend_error::Conversion{
          "expected connect_to_infrastructure(\"local\") to return str: " + failure->text()}));
    }
    return std::move(*handle);
  };
  // This callback returns nothing, so a failure is recorded in the keywords instead.
  const auto add_keywords = [&](seam::Keywords& keywords, Ref qcs) {
    auto widest = widest_qubits(circuits);
    if (!widest) {
      keywords.fail(std::move(widest.error()));
      return;
    }
    // With a budget of 16 GiB, a 28-qubit state takes 4 GiB, so at most 4 run at once, or fewer on
    // fewer processors; at 30 qubits the limit is 1.
    const std::size_t parallel = max_statevector_concurrency(*widest, zelvara_support::processors_available());
    keywords.add_str("id", config.id)
        .add_str("backend", backend_)
        .add("qcs", std::move(qcs))
        .add_u64("shots", config.shots)
        .add_str("sim_method", sim_method_)
        .add_u64("max_parallel_experiments", parallel);
    // A new reference is handed over, so the backend keeps its own for later calls.
    if (noise_model_) keywords.add("noise_model", noise_model_->new_ref());
    if (auto seed = seeds_.next(config.seed, circuits.size())) keywords.add_u64("seed", *seed);
  };
  return seam::run_qcs(circuits, *transpiler_, config, {connect, add_keywords, kOrigin, "local circuit execution"});
}

SharedBackend make_local_backend(const ExecutionConfig& /*config*/, const BackendConfig::Aer& aer) {
  return std::make_shared<LocalBackend>(aer.backend, aer.sim_method, aer.noise_model);
}

}  // namespace zelvara_infrastructure
