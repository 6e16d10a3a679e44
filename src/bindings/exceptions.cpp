/*
 * Builds the exception hierarchy on demand and publishes it in the module. Each accessor keeps its
 * class in a static cell and asks for its base class first, so a base exists before its subclass
 * whichever accessor is called first. The backend-specific classes derive from BackendError, which
 * derives from ZelvaraError as EvaluationError does, so catching a base also catches its
 * subclasses.
 */
#include "bindings/exceptions.hpp"

#include "bindings/module.hpp"
#include "py/exception.hpp"
#include "support/fault.hpp"

namespace zelvara_bindings {

namespace {
// Cells are touched only with the interpreter lock held.
PyObject* create(PyObject*& cell, const char* name, const char* doc, PyObject* base) {
  if (!cell) {
    // The name has to be dotted, since Python splits it at the last dot: "zelvara.VorqError" gives
    // the module zelvara and the class VorqError. The cell keeps this reference for good, and
    // accessors return it as a borrowed one.
    cell = PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
    if (!cell) zelvara_support::fault(std::string("could not create exception class ") + name);
  }
  return cell;
}
}  // namespace

PyObject* zelvara_error() {
  static PyObject* cell = nullptr;
  return create(cell, "zelvara.ZelvaraError", "Base class of every runtime error of the zelvara module.",
                PyExc_Exception);
}

PyObject* backend_error() {
  static PyObject* cell = nullptr;
  return create(cell, "zelvara.BackendError", "A quantum-execution backend failed at run time.", zelvara_error());
}

PyObject* nalvo_error() {
  static PyObject* cell = nullptr;
  return create(cell, "zelvara.NalvoError", "A failure in the nalvo distributed-QPU backend.", backend_error());
}

PyObject* vorq_error() {
  static PyObject* cell = nullptr;
  return create(cell, "zelvara.VorqError", "A failure on the vorq real-QPU network and serialisation path.",
                backend_error());
}

PyObject* native_circuit_error() {
  static PyObject* cell = nullptr;
  return create(cell, "zelvara.NativeCircuitError", "The native circuit or statevector-simulator path failed.",
                backend_error());
}

PyObject* evaluation_error() {
  static PyObject* cell = nullptr;
  return create(cell, "zelvara.EvaluationError",
                "An oracle or expectation-evaluation failure during training.", zelvara_error());
}

// The order here sets the order of the names in `__all__`, not the order of creation.
void add_exceptions(PyObject* module) {
  add_to_module(module, "ZelvaraError", zelvara_error());
  add_to_module(module, "BackendError", backend_error());
  add_to_module(module, "NalvoError", nalvo_error());
  add_to_module(module, "VorqError", vorq_error());
  add_to_module(module, "NativeCircuitError", native_circuit_error());
  add_to_module(module, "EvaluationError", evaluation_error());
}

}  // namespace zelvara_bindings
