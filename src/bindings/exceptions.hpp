// The module's exception classes, each created once on first use.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zelvara_bindings {

PyObject* zelvara_error();
PyObject* backend_error();
PyObject* nalvo_error();
PyObject* vorq_error();
PyObject* native_circuit_error();
PyObject* evaluation_error();

// Adds the six classes to the module in their fixed order.
void add_exceptions(PyObject* module);

}  // namespace zelvara_bindings
