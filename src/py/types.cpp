#include "py/types.hpp"

namespace zelvara_py {

PyTypeObject* make_type(PyType_Spec& spec) {
  bool has_new = false;
  for (PyType_Slot* slot = spec.slots; slot->slot; ++slot)
    if (slot->slot == Py_tp_new) has_new = true;
  spec.flags &= ~static_cast<unsigned int>(Py_TPFLAGS_BASETYPE);
  // Without its own constructor a heap type would inherit object.__new__.
  if (!has_new) spec.flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyObject* type = PyType_FromSpec(&spec);
  if (!type) throw ErrorAlreadySet{};
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace zelvara_py
