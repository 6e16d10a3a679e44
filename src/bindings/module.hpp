// Filling the module and its submodules.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zelvara_bindings {

// Appends `name` to the module's __all__ (created on first use), then sets the attribute.
void add_to_module(PyObject* module, const char* name, PyObject* object);
// Creates a built-in function of `module` from `def` and adds it under its name.
void add_function(PyObject* module, PyMethodDef* def);
// Adds a type under its short name.
void add_type(PyObject* module, const char* name, PyTypeObject* type);

}  // namespace zelvara_bindings
