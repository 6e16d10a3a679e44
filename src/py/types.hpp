// C++ values held by Python objects of non-subclassable heap types.
#pragma once

#include <new>
#include <utility>

#include "py/exception.hpp"
#include "py/ref.hpp"

namespace zelvara_py {

template <typename T>
struct Object {
  PyObject_HEAD
  T value;
};

template <typename T>
T& payload(PyObject* o) {
  return reinterpret_cast<Object<T>*>(o)->value;
}

// Allocates an instance of `type` whose payload T is built from `args`.
template <typename T, typename... A>
Ref make_object(PyTypeObject* type, A&&... args) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) throw ErrorAlreadySet{};
  try {
    new (&payload<T>(o)) T(std::forward<A>(args)...);
  } catch (...) {
    type->tp_free(o);
    Py_DECREF(type);
    throw;
  }
  return Ref::steal(o);
}

// tp_dealloc for a type whose payload is T.
template <typename T>
void dealloc_object(PyObject* o) {
  PyTypeObject* type = Py_TYPE(o);
  if (PyType_HasFeature(type, Py_TPFLAGS_HAVE_GC)) PyObject_GC_UnTrack(o);
  payload<T>(o).~T();
  type->tp_free(o);
  Py_DECREF(type);
}

// Creates a heap type from `spec`; types cannot be subclassed, and a spec
// without Py_tp_new cannot be instantiated from Python. Throws ErrorAlreadySet.
PyTypeObject* make_type(PyType_Spec& spec);

// Whether `o` is an instance of `type` (exactly: the types cannot be subclassed).
inline bool is_instance(PyObject* o, PyTypeObject* type) { return Py_TYPE(o) == type; }

}  // namespace zelvara_py
