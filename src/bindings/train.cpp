// zelvara.train: one variational circuit, native or Qiskit.
#include <chrono>

#include "bindings/circuit.hpp"
#include "bindings/module.hpp"
#include "bindings/run.hpp"
#include "bindings/training.hpp"
#include "evaluation/vqc_oracle.hpp"
#include "py/args.hpp"
#include "py/boundary.hpp"
#include "py/exception.hpp"
#include "py/types.hpp"
#include "support/text.hpp"

namespace zelvara_bindings {

using namespace zelvara_py;
using zelvara_evaluation::CircuitSource;
using zelvara_support::fill;

namespace {

// Settles the arguments and the kind of circuit first, then builds the request and hands
// run_training a callback that makes the oracle factory from the observable. A native circuit and
// a Qiskit one differ only in how `source` is filled.
PyObject* train(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"train",
                             {"qc", "method", "shots", "n_qpus", "dimensions", "expectation_function",
                              "infrastructure", "nodes", "cores_per_qpu", "id", "sim_method", "noise_model",
                              "backend", "seed", "fusion"},
                             10};
  auto a = bind<15>(sig, args, nargs, kwnames);
  PyObject* qc = a[0];
  // Slots 1 to 13, `method` to `seed`, in the same order as in qml.train. `fusion` follows them at
  // slot 14 and is converted on its own.
  TrainingArgs common = convert_training_args(&a[1]);
  // Kept optional so that None, meaning no choice was made, stays distinct from an explicit False.
  const std::optional<bool> fusion = to_optional_bool(a[14], "fusion");

  // Taken before the checks, so time measured from it includes them and the preparation of the
  // circuit.
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t seed = check_training_args(common);

  // Empty after the branches below means a Qiskit circuit that has passed its checks but is not
  // converted yet.
  std::optional<CircuitSource> source;
  if (is_instance(qc, circuit_type())) {
    CircuitBox& box = circuit_box(qc, "qc");
    // Ends with this block, before the training starts; it covers both the parameter count and the
    // reading of the circuit into `source`.
    SharedUse use(box);
    const std::uint64_t num_params = box.circuit.num_params();
    // Each candidate holds `dimensions` values, one per free parameter. A circuit of 4 parameters
    // with dimensions=5 is refused here, before any run.
    if (num_params != common.dimensions)
      throw_error(PyExc_ValueError, fill("dimensions ({}) does not match the circuit's free parameters ({})",
                                         common.dimensions, num_params));
    source.emplace(CircuitSource::Native{box.circuit});
  } else {
    // Both refusals concern pairs of valid arguments, a Qiskit circuit with a backend or an
    // infrastructure that needs a native one, so they can only be made once the type of `qc` is
    // known.
    if (is_native_backend(common.backend))
      throw_error(PyExc_ValueError,
                  "the native 'zelvara' backend requires a native zelvara.Circuit; got a Qiskit circuit. Build it "
                  "with zelvara.Circuit or use backend=\"aer\"");
    if (common.infrastructure == "vorq")
      throw_error(PyExc_ValueError,
                  "the 'vorq' infrastructure requires a native zelvara.Circuit (GIL-free serialization); got a "
                  "Qiskit circuit. Build it with zelvara.Circuit");
  }

  const TrainingRequest request = training_request(common, seed, fusion, start);
  // Comes after training_request, so an error raised there is reported before the Qiskit circuit
  // is converted. The native branch has already filled `source` and skips this.
  if (!source) source.emplace(CircuitSource::Qiskit{zelvara_infrastructure::PyObjectRef(plain_qiskit_circuit(qc))});
  return run_training<zelvara_evaluation::VqcOracleFactory>(
      request, [&](zelvara_observable::SharedCostObservable observable) {
        // The source is moved out, so the callback is good for a single call. It captures by
        // reference and must run before this function returns, as it does inside run_training.
        return zelvara_evaluation::VqcOracleFactory(std::move(*source), std::move(observable));
      });
}

// The defaults in this text are only documentation; the signature in `train` merely marks the
// first ten arguments as required, and the conversions supply the values for the rest.
PyMethodDef train_def = {
    "train",
    fast<train>(),
    METH_FASTCALL | METH_KEYWORDS,
    "train(qc, method, shots, n_qpus, dimensions, expectation_function, infrastructure, nodes, cores_per_qpu, id, "
    "sim_method=\"automatic\", noise_model=None, backend=\"aer\", seed=None, fusion=None)\n--\n\n"
    "Trains the free parameters of a variational circuit and returns a TrainResult.\n\n"
    "qc: a zelvara.Circuit (dimensions must equal its num_params) or a Qiskit QuantumCircuit.\n"
    "method: a zelvara.DE, zelvara.PSO or zelvara.QNG settings object.\n"
    "expectation_function: a zelvara.Qubo or zelvara.Ising, a zelvara.CachedCost, or a callable from a measured "
    "bitstring to a float; the fitness maximised is its mean over each candidate's counts.\n"
    "infrastructure: \"local\", \"nalvo\" or \"vorq\"; nodes and cores_per_qpu matter only for \"nalvo\", where "
    "both must be at least 1.\n"
    "id: a prefix of 1 to 64 ASCII letters, digits, '.', '_' or '-'; a random UUID is appended to make the run "
    "identifier.\n"
    "seed: the seed of the optimizer and of the backend's sampling; without one the method's own seed is used, "
    "and without that a fresh value.\n"
    "fusion: gate fusion of the native backend (backend=\"zelvara\").\n\n"
    "The optimization runs without the interpreter lock. Ctrl+C and exceptions raised by expectation_function "
    "surface as themselves once the optimizer has run out."};

}  // namespace

void add_train(PyObject* module) { add_function(module, &train_def); }

}  // namespace zelvara_bindings
