// The module function init_logger.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zelvara_bindings {

// Adds init_logger to the module.
void add_init_logger(PyObject* module);

}  // namespace zelvara_bindings
