/*
 * Converts a span of doubles to a Python list and passes it to the circuit's own assign_parameters
 * method, turning any Python failure along the way into an EvaluationError.
 */
#include "evaluation/assign_parameters.hpp"

#include "py/gil.hpp"
#include "support/fault.hpp"
#include "support/pool.hpp"

namespace zelvara_evaluation {

using zelvara_py::Ref;

Ref float_list(std::span<const double> values) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(values[i]);
    // Dropping the half-filled list is fine: its remaining slots are null, which list deallocation
    // accepts.
    if (!item) return Ref();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);  // steals
  }
  return list;
}

std::expected<Ref, EvaluationError> assign_parameters_qiskit(zelvara_py::Borrowed circuit,
                                                            std::span<const double> values) {
  if (zelvara_support::on_pool_worker()) zelvara_support::fault("Qiskit parameters bound on a pool worker");
  // Declared before the references below, so they are destroyed first, while the lock is still
  // held.
  zelvara_py::Gil gil;
  // Takes the pending Python exception, so it must run right after the failing call and under the
  // lock.
  auto failed = [] { return std::unexpected(EvaluationError(evaluation_error::Python{zelvara_infrastructure::fetch_py_exception()})); };

  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs || PyDict_SetItemString(kwargs.get(), "inplace", Py_False) != 0) return failed();
  Ref list = float_list(values);
  if (!list) return failed();
  Ref method = Ref::steal(PyObject_GetAttrString(circuit.get(), "assign_parameters"));
  if (!method) return failed();
  Ref args = Ref::steal(PyTuple_Pack(1, list.get()));
  if (!args) return failed();
  Ref bound = Ref::steal(PyObject_Call(method.get(), args.get(), kwargs.get()));
  if (!bound) return failed();
  return bound;
}

}  // namespace zelvara_evaluation
