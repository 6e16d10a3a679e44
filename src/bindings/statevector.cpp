/*
 * Simulates a native circuit into a NumPy array and builds quantum Fourier transform circuits,
 * both as Python functions. For a simulation, the circuit is bound to its values under the
 * interpreter lock, run without it, and its amplitude buffer is then handed to NumPy without a
 * copy. A probe takes the lock back during the run to look for signals, and the exception it
 * catches is kept until the lock is held again. Python errors are raised only with the lock held,
 * so the simulator's result is examined after the released scope ends.
 */
#include "bindings/statevector.hpp"

#include <optional>

// NumPy's C API table is private to this file and filled on the first call of
// statevector: importing zelvara does not import NumPy.
#include <numpy/arrayobject.h>

#include "bindings/circuit.hpp"
#include "bindings/module.hpp"
#include "circuit/qft.hpp"
#include "py/args.hpp"
#include "py/boundary.hpp"
#include "py/exception.hpp"
#include "py/gil.hpp"
#include "py/interrupts.hpp"
#include "sim/driver.hpp"

namespace zelvara_bindings {

using namespace zelvara_py;

namespace {

// A state of 30 qubits has 2^30 amplitudes of 16 bytes, which is 16 GiB; each further qubit
// doubles that.
constexpr std::uint64_t kMaxQubits = 30;
constexpr std::uint64_t kParallelThreshold = 12;
// PyCapsule_New keeps this pointer rather than a copy, so the name needs static storage. The
// destructor must ask for the same name, or it gets null and the buffer is never freed.
constexpr const char* kCapsuleName = "zelvara.amplitudes";

// Whole or not at all: Ctrl+C in the middle would leave NumPy half imported.
void import_numpy() {
  // The table stays null until an import succeeds, so a failed import is tried again on the next
  // call.
  if (PyArray_API == nullptr && !with_interrupts_held([] { return _import_array() >= 0; })) throw ErrorAlreadySet{};
}

void free_amplitudes(PyObject* capsule) {
  std::free(PyCapsule_GetPointer(capsule, kCapsuleName));
}

// A one-dimensional complex128 array over the simulator's buffer; a capsule,
// the array's base, frees the buffer with the array.
PyObject* to_array(zelvara_sim::Statevector state) {
  // Comes first because the array calls below go through the table it fills; if it throws, `state`
  // still owns the amplitudes.
  import_numpy();
  // Read before the release below empties the state. Three qubits give 8 elements.
  const auto size = static_cast<npy_intp>(state.amplitudes().size());
  zelvara_sim::AmplitudeBuffer buffer = std::move(state).release();
  // Until the capsule exists, `buffer` remains the owner and frees the memory if this throws. From
  // the next line on the capsule is the only owner, so a failure in PyArray_New frees it once.
  Ref capsule = check(Ref::steal(PyCapsule_New(buffer.get(), kCapsuleName, free_amplitudes)));
  void* data = buffer.release();  // the capsule owns it now
  npy_intp dims[1] = {size};
  Ref array = check(Ref::steal(
      PyArray_New(&PyArray_Type, 1, dims, NPY_COMPLEX128, nullptr, data, 0, NPY_ARRAY_CARRAY, nullptr)));
  // PyArray_SetBaseObject takes over the reference even when it fails, so the capsule is released
  // to it in both cases.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) < 0)
    throw ErrorAlreadySet{};
  return array.release();
}

[[noreturn]] void throw_sim_error(const zelvara_sim::SimError& error) {
  PyObject* type = error.is<zelvara_sim::sim_error::OutOfMemory>() ? PyExc_MemoryError : PyExc_ValueError;
  throw_error(type, error.display());
}

// The shared use lasts until the function returns or throws. It keeps builder methods on other
// threads from changing the circuit while the lock is released.
PyObject* statevector(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"statevector", {"qc", "params", "fusion"}, 1};
  auto a = bind<3>(sig, args, nargs, kwnames);
  CircuitBox& box = circuit_box(a[0], "qc");
  SharedUse use(box);
  const std::vector<double> values = params_arg(a[1]);
  const bool fusion = to_bool_or(a[2], true, "fusion");

  auto bound = box.circuit.assign_parameters(values);
  if (!bound) throw_circuit_error(bound.error());
  const zelvara_sim::StatevectorSimulator simulator(kMaxQubits, kParallelThreshold, fusion);

  // Written by the probe, which runs on this thread and takes the lock back for
  // each signal check.
  std::optional<PyException> pending;
  // Returning true asks the simulator to stop. The exception left by the signal handler, such as
  // KeyboardInterrupt, is moved into `pending`, because this thread gives up the lock again when
  // `gil` goes.
  auto signal_probe = [&pending]() -> bool {
    Gil gil;
    if (PyErr_CheckSignals() == 0) return false;
    pending = PyException::fetch();
    return true;
  };
  // Optional so that it can be declared here and filled inside the released scope.
  std::optional<std::expected<zelvara_sim::Statevector, zelvara_sim::SimError>> result;
  {
    NoGil released;
    result = simulator.run_cancellable(*bound, zelvara_sim::CancelProbe(signal_probe));
    // The run is over, so the bound circuit's storage is freed here, without the lock and before
    // the array is made.
    bound.value() = zelvara_circuit::ConcreteCircuit();
  }
  if (!*result) {
    // A cancelled run ends with the handler's own exception rather than a simulator error.
    if (result->error().is<zelvara_sim::sim_error::Cancelled>() && pending) {
      pending->restore();
      throw ErrorAlreadySet{};
    }
    throw_sim_error(result->error());
  }
  // A signal after the last checkpoint still interrupts; the state is dropped.
  if (PyErr_CheckSignals() < 0) throw ErrorAlreadySet{};
  return to_array(std::move(**result));
}

PyObject* qft(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"qft", {"num_qubits", "inverse", "swaps"}, 1};
  auto a = bind<3>(sig, args, nargs, kwnames);
  const std::uint64_t num_qubits = to_u64(a[0], "num_qubits");
  const bool inverse = to_bool_or(a[1], false, "inverse");
  const bool swaps = to_bool_or(a[2], true, "swaps");
  return new_circuit_object(zelvara_circuit::qft_with_options(num_qubits, inverse, swaps));
}

// The function object keeps a pointer to this definition, so it must have static storage.
PyMethodDef statevector_def = {
    "statevector", fast<statevector>(), METH_FASTCALL | METH_KEYWORDS,
    "statevector(qc, params=None, fusion=True)\n--\n\n"
    "The full statevector of a native Circuit, computed by the native simulator, as a one-dimensional NumPy "
    "complex128 array of 2**num_qubits amplitudes in little-endian qubit order (qubit 0 is the least "
    "significant bit of the index, as in Qiskit).\n\n"
    "params: one value per free parameter of qc, in parameter-index order; None or absent for none.\n"
    "fusion: apply runs of gates together (a performance setting; results agree up to floating-point "
    "rounding).\n\n"
    "The simulation runs without the interpreter lock and can be interrupted with Ctrl+C. Circuits of more "
    "than 30 qubits are refused before anything is allocated."};

PyMethodDef qft_def = {
    "qft", fast<qft>(), METH_FASTCALL | METH_KEYWORDS,
    "qft(num_qubits, inverse=False, swaps=True)\n--\n\n"
    "The quantum Fourier transform on num_qubits qubits as a new Circuit, in Qiskit's QFT convention, with no "
    "free parameters and no measurements, so that it composes like a hand-built circuit.\n\n"
    "inverse: build the exact adjoint of the forward circuit with the same arguments.\n"
    "swaps: include the qubit-reversal swaps (at the end of the forward transform, at the start of the "
    "inverse)."};

}  // namespace

void add_statevector(PyObject* module) { add_function(module, &statevector_def); }

void add_qft(PyObject* templates) { add_function(templates, &qft_def); }

}  // namespace zelvara_bindings
