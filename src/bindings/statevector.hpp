// The module functions statevector and circuits.templates.qft.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zelvara_bindings {

// Adds statevector to the module.
void add_statevector(PyObject* module);
// Adds qft to zelvara.circuits.templates.
void add_qft(PyObject* templates);

}  // namespace zelvara_bindings
