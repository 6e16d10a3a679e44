// The embedded interpreter the tests share. Tests run without the interpreter
// lock, as a run does; code that touches Python objects takes it.
#pragma once

#include "py/gil.hpp"
#include "py/ref.hpp"

namespace infra_test {

// A new plain Python object, made under the lock.
zelvara_py::Ref new_object();

// Python's reference count of `object`, read under the lock.
long refcount(PyObject* object);

}  // namespace infra_test
