// zelvara.qml.train: an ansatz trained after a feature map over a training set.
#include <chrono>
#include <vector>

#include "bindings/module.hpp"
#include "bindings/run.hpp"
#include "bindings/training.hpp"
#include "evaluation/qml_oracle.hpp"
#include "py/args.hpp"
#include "py/boundary.hpp"
#include "py/exception.hpp"
#include "support/text.hpp"

namespace zelvara_bindings {

using namespace zelvara_py;
using zelvara_infrastructure::PyObjectRef;
using zelvara_support::fill;

namespace {

// PyObject_Size reports failure as -1 with the Python error set. That has to be caught before the
// cast, which would turn -1 into 18446744073709551615 and let it pass as a length.
std::uint64_t size_of(PyObject* o) {
  const Py_ssize_t n = PyObject_Size(o);
  if (n < 0) throw ErrorAlreadySet{};
  return static_cast<std::uint64_t>(n);
}

Ref attribute(PyObject* o, const char* name) { return check(Ref::steal(PyObject_GetAttrString(o, name))); }

// `arg` is the single positional argument, or null for a call without any; PyObject_Call needs a
// real tuple either way, hence the empty one. `kwargs` may be null. The tuple holds its own
// reference to `arg`, so the caller keeps the one it has.
Ref call_method(PyObject* o, const char* name, PyObject* arg, PyObject* kwargs) {
  Ref method = attribute(o, name);
  Ref args = check(Ref::steal(arg ? PyTuple_Pack(1, arg) : PyTuple_New(0)));
  return check(Ref::steal(PyObject_Call(method.get(), args.get(), kwargs)));
}

// The feature map followed by the ansatz, measured when it measures nothing yet.
Ref compose_measured(PyObject* feature_map, PyObject* ansatz) {
  // Qiskit's compose returns a new circuit by default, so the caller's feature map stays as it was
  // and measure_all below changes only the composition.
  Ref composed = call_method(feature_map, "compose", ansatz, nullptr);
  Ref clbits = attribute(composed.get(), "num_clbits");
  Ref index = check(Ref::steal(PyNumber_Index(clbits.get())));
  const unsigned long long num_clbits = PyLong_AsUnsignedLongLong(index.get());
  // All bits set is both a possible value and the error return of PyLong_AsUnsignedLongLong; only
  // PyErr_Occurred tells the two apart.
  if (num_clbits == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw ErrorAlreadySet{};
  // The test is the number of classical bits, not a search for measure instructions. measure_all
  // works in place here, adding its own classical bits, so its return value is dropped.
  if (num_clbits == 0) call_method(composed.get(), "measure_all", nullptr, nullptr);
  return composed;
}

// One circuit per row: the composed circuit with the row bound to the feature
// map's parameters, the values passed on as they come.
std::vector<PyObjectRef> training_circuits(PyObject* composed, PyObject* feature_map, PyObject* x_train) {
  Ref parameters = attribute(feature_map, "parameters");
  // A list fixes one order of the parameters for the whole run: column k of each row goes to entry
  // k of this list. With parameters [x0, x1] the row [0.1, 0.2] binds x0 to 0.1 and x1 to 0.2.
  Ref parameter_list = check(Ref::steal(PySequence_List(parameters.get())));
  const std::uint64_t num_features = static_cast<std::uint64_t>(PyList_GET_SIZE(parameter_list.get()));
  Ref kwargs = check(Ref::steal(PyDict_New()));
  // With inplace=False, assign_parameters returns a new circuit and leaves `composed` unbound for
  // the next row. Binding in place would use up the feature map's parameters on the first row.
  if (PyDict_SetItemString(kwargs.get(), "inplace", Py_False) < 0) throw ErrorAlreadySet{};

  std::vector<PyObjectRef> circuits;
  Ref rows = check(Ref::steal(PyObject_GetIter(x_train)));
  for (std::uint64_t i = 0;; ++i) {
    // Null means either the end of the rows or an exception raised by the iterator, so the error
    // state decides between stopping and failing.
    Ref row = Ref::steal(PyIter_Next(rows.get()));
    if (!row) {
      if (PyErr_Occurred()) throw ErrorAlreadySet{};
      break;
    }
    // The length is checked before a value is read, so a row needs a length as well as being
    // iterable. Rows count from 0: for a feature map of 3 parameters, a third row of 2 values is
    // reported as row 2 with 2 features.
    const std::uint64_t length = size_of(row.get());
    if (length != num_features)
      throw_error(PyExc_ValueError,
                  fill("x_train row {} has {} features, but feature_map expects {} (len(feature_map.parameters))", i,
                       length, num_features));
    Ref values = check(Ref::steal(PyDict_New()));
    Ref items = check(Ref::steal(PyObject_GetIter(row.get())));
    for (std::uint64_t k = 0; k < num_features; ++k) {
      Ref value = Ref::steal(PyIter_Next(items.get()));
      if (!value) {
        if (PyErr_Occurred()) throw ErrorAlreadySet{};
        break;
      }
      // A borrowed reference, valid while `parameter_list` lives; the dictionary takes its own
      // references to key and value.
      PyObject* parameter = PyList_GET_ITEM(parameter_list.get(), static_cast<Py_ssize_t>(k));
      if (PyDict_SetItem(values.get(), parameter, value.get()) < 0) throw ErrorAlreadySet{};
    }
    // Only the feature map's parameters are in `values`, so the ansatz's weights stay free in each
    // circuit for the optimizer to set.
    circuits.emplace_back(call_method(composed, "assign_parameters", values.get(), kwargs.get()));
  }
  // The fitness is a mean over the training circuits, which needs at least one of them.
  if (circuits.empty()) throw_error(PyExc_ValueError, "x_train must contain at least one training sample");
  return circuits;
}

// Checks run from cheap to costly: plain arguments first, then the backend and the number of
// weights, and only then the composition and the binding of one circuit per row. A wrong argument
// thus fails before any circuit is built.
PyObject* qml_train(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"train",
                             {"feature_map", "ansatz", "x_train", "method", "shots", "n_qpus", "dimensions",
                              "expectation_function", "infrastructure", "nodes", "cores_per_qpu", "id",
                              "sim_method", "noise_model", "backend", "seed"},
                             12};
  auto a = bind<16>(sig, args, nargs, kwnames);
  PyObject* feature_map = a[0];
  PyObject* ansatz = a[1];
  PyObject* x_train = a[2];
  // Takes the thirteen slots from `method` to `seed`. Their order in the signature above must stay
  // the one convert_training_args reads, which zelvara.train shares.
  TrainingArgs common = convert_training_args(&a[3]);

  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t seed = check_training_args(common);
  if (is_native_backend(common.backend))
    throw_error(PyExc_ValueError,
                "the native 'zelvara' backend is not supported for qml.train (feature maps and ansätze are Qiskit "
                "circuits); use backend=\"aer\"");
  // Counted on the ansatz alone, since the composed circuit also carries the feature map's
  // parameters. An ansatz of 6 parameters with dimensions=8 is refused here.
  const std::uint64_t num_weights = size_of(attribute(ansatz, "parameters").get());
  if (num_weights != common.dimensions)
    throw_error(PyExc_ValueError, fill("dimensions ({}) does not match the ansatz's free parameters ({})",
                                       common.dimensions, num_weights));
  // Library classes are composed in their plain forms; the rows still key on the
  // feature map's own parameters, which its plain form shares.
  Ref plain_map = plain_qiskit_circuit(feature_map);
  Ref plain_ansatz = plain_qiskit_circuit(ansatz);
  Ref composed = compose_measured(plain_map.get(), plain_ansatz.get());
  std::vector<PyObjectRef> circuits = training_circuits(composed.get(), feature_map, x_train);

  // The nullopt is the fusion flag, which this entry point does not offer.
  const TrainingRequest request = training_request(common, seed, std::nullopt, start);
  return run_training<zelvara_evaluation::QmlOracleFactory>(
      request, [&](zelvara_observable::SharedCostObservable observable) {
        // Moves the circuits out of the enclosing function, so this callback can serve one call
        // only.
        return zelvara_evaluation::QmlOracleFactory(std::move(circuits), std::move(observable));
      });
}

// The text up to the "--" line is read by CPython as the signature shown by inspect and help, so
// its names and defaults must follow the Signature in qml_train.
PyMethodDef qml_train_def = {
    "train",
    fast<qml_train>(),
    METH_FASTCALL | METH_KEYWORDS,
    "train(feature_map, ansatz, x_train, method, shots, n_qpus, dimensions, expectation_function, infrastructure, "
    "nodes, cores_per_qpu, id, sim_method=\"automatic\", noise_model=None, backend=\"aer\", seed=None)\n--\n\n"
    "Trains the weights of a Qiskit ansatz over a training set and returns a TrainResult.\n\n"
    "The feature map encodes one training sample and the ansatz holds the trainable weights (dimensions must "
    "equal its number of parameters). The two are composed (and measured when the result measures nothing), each "
    "row of x_train is bound to the feature map's parameters, and a candidate's fitness is the mean of the "
    "expectation_function's value over the training circuits.\n"
    "seed and id work as for zelvara.train; nodes and cores_per_qpu matter only for \"nalvo\". The native "
    "backend is refused: feature maps and ansätze are Qiskit circuits.\n\n"
    "Ctrl+C and exceptions raised by expectation_function surface as themselves once the optimizer has run out."};

}  // namespace

void add_qml_train(PyObject* qml) { add_function(qml, &qml_train_def); }

}  // namespace zelvara_bindings
