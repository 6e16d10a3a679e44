// The Python classes Qubo, Ising and CachedCost.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "observable/cost_observable.hpp"
#include "observable/error.hpp"

namespace zelvara_bindings {

PyTypeObject* qubo_type();
PyTypeObject* ising_type();
PyTypeObject* cached_cost_type();

// The shared observable of a Qubo or Ising object, or null for any other object.
zelvara_observable::SharedCostObservable native_observable(PyObject* o);
// The callable held by a CachedCost object (borrowed), or null for any other object.
PyObject* cached_cost_callable(PyObject* o);

// Raises a construction-time ObservableError as ValueError with its display text.
[[noreturn]] void throw_observable_error(const zelvara_observable::ObservableError& error);

// Adds Qubo, Ising and CachedCost, in this order.
void add_observable_classes(PyObject* module);

}  // namespace zelvara_bindings
