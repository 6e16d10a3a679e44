/*
 * Assembles the zelvara module: exceptions, classes and functions first, then the submodules qml,
 * circuits and circuits.templates. The add_ helpers defined here all end in add_to_module, which
 * sets the attribute and lists the name in `__all__`, so the order of calls in init_module is the
 * order users see there. The finished module is kept in a static and handed out again on a later
 * initialisation. Failures travel as C++ exceptions up to the entry wrapper.
 */
#include "bindings/module.hpp"

#include "bindings/circuit.hpp"
#include "bindings/exceptions.hpp"
#include "bindings/logger.hpp"
#include "bindings/observables.hpp"
#include "bindings/optimizers.hpp"
#include "bindings/results.hpp"
#include "bindings/run.hpp"
#include "bindings/statevector.hpp"
#include "bindings/training.hpp"
#include "infrastructure/cleanup.hpp"
#include "py/args.hpp"
#include "py/boundary.hpp"
#include "py/exception.hpp"
#include "py/ref.hpp"

namespace zelvara_bindings {

using zelvara_py::check;
using zelvara_py::Ref;

void add_to_module(PyObject* module, const char* name, PyObject* object) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  Ref all_ref = Ref::steal(all);
  // A missing `__all__` is normal for the first name added to a module, and an empty list is then
  // created. Any other lookup error is passed on.
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw zelvara_py::ErrorAlreadySet{};
    PyErr_Clear();
    all_ref = check(Ref::steal(PyList_New(0)));
    if (PyObject_SetAttrString(module, "__all__", all_ref.get()) < 0) throw zelvara_py::ErrorAlreadySet{};
  }
  Ref text = check(Ref::steal(PyUnicode_FromString(name)));
  if (PyList_Append(all_ref.get(), text.get()) < 0) throw zelvara_py::ErrorAlreadySet{};
  // The attribute takes its own reference, so the caller keeps the one it holds.
  if (PyObject_SetAttrString(module, name, object) < 0) throw zelvara_py::ErrorAlreadySet{};
}

void add_function(PyObject* module, PyMethodDef* def) {
  Ref module_name = check(Ref::steal(PyModule_GetNameObject(module)));
  // The module's name becomes the function's `__module__`, and the module itself is passed as the
  // first C argument. `def` is not copied, so it must live as long as the function.
  Ref function = check(Ref::steal(PyCFunction_NewEx(def, module, module_name.get())));
  add_to_module(module, def->ml_name, function.get());
}

void add_type(PyObject* module, const char* name, PyTypeObject* type) {
  add_to_module(module, name, reinterpret_cast<PyObject*>(type));
}

namespace {

PyObject* backend_cleanup_failures(PyObject*, PyObject*) {
  return PyLong_FromUnsignedLongLong(zelvara_infrastructure::cleanup_failure_count());
}

PyMethodDef backend_cleanup_failures_def = {
    "backend_cleanup_failures", zelvara_py::entry<backend_cleanup_failures>, METH_NOARGS,
    "backend_cleanup_failures()\n--\n\n"
    "Number of backend resource releases that failed in this process. Such failures are logged and counted, "
    "never raised."};

// The size of -1 tells Python that the module keeps its state in globals, as the static exception
// cells do, and does not support sub-interpreters.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "zelvara", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr};

Ref new_submodule(const char* name) { return check(Ref::steal(PyModule_New(name))); }

void enter_in_sys_modules(const char* name, PyObject* module) {
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  // `import zelvara.qml` finds the submodule through this entry. An extension module with no
  // `__path__` is not a package, so the import system could not search for it otherwise.
  if (!modules || PyDict_SetItemString(modules, name, module) < 0) throw zelvara_py::ErrorAlreadySet{};
}

PyObject* init_module() {
  static PyObject* created = nullptr;  // one module per process
  // Tested before `created`, so a sub-interpreter is refused even after the main one has loaded
  // the module.
  if (PyInterpreterState_Get() != PyInterpreterState_Main())
    return zelvara_py::raise(PyExc_ImportError, "zelvara cannot be imported in a sub-interpreter");
  if (created) return Ref::borrow(created).release();

  Ref module = check(Ref::steal(PyModule_Create(&module_def)));
  PyObject* m = module.get();

  add_exceptions(m);
  // Classes, in this order: DE, PSO, QNG, Circuit, Param, RunResult, TrainResult, Qubo, Ising, CachedCost.
  add_optimizer_classes(m);
  add_circuit_classes(m);
  add_result_classes(m);
  add_observable_classes(m);
  // Functions, in this order: train, run_quantum_circuit, statevector, init_logger, backend_cleanup_failures.
  add_train(m);
  add_run_quantum_circuit(m);
  add_statevector(m);
  add_init_logger(m);
  add_function(m, &backend_cleanup_failures_def);

  // The full dotted name is what functions added to this submodule report as their `__module__`.
  // The attribute and the sys.modules entry keep it alive after the local reference goes.
  Ref qml = new_submodule("zelvara.qml");
  add_qml_train(qml.get());
  add_to_module(m, "qml", qml.get());
  enter_in_sys_modules("zelvara.qml", qml.get());

  Ref circuits = new_submodule("zelvara.circuits");
  Ref templates = new_submodule("zelvara.circuits.templates");
  // Functions of zelvara.circuits.templates: qft.
  add_qft(templates.get());
  add_to_module(circuits.get(), "templates", templates.get());
  add_to_module(m, "circuits", circuits.get());
  enter_in_sys_modules("zelvara.circuits", circuits.get());
  enter_in_sys_modules("zelvara.circuits.templates", templates.get());

  // Set last, so an import that fails part way leaves this null and the next attempt builds a new
  // module. The static owns one reference and the caller gets another.
  created = module.clone().release();
  return module.release();
}

}  // namespace
}  // namespace zelvara_bindings

// Python looks this symbol up by name, PyInit_ followed by the module's name, so the two must
// change together.
PyMODINIT_FUNC PyInit_zelvara() { return zelvara_py::entry<zelvara_bindings::init_module>(); }
