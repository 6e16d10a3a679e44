/*
 * Obtains metric entries by calling a Python function with the parameter list and an index. Both
 * overrides turn away pool workers, take the interpreter lock and then go through call, which
 * converts the arguments, checks the result and records failures under the run id.
 */
#include "evaluation/variance_oracle.hpp"

#include <cmath>
#include <cstdint>

#include "evaluation/assign_parameters.hpp"
#include "evaluation/error.hpp"
#include "py/gil.hpp"
#include "support/fault.hpp"
#include "support/pool.hpp"

namespace zelvara_evaluation {

using zelvara_py::Ref;

namespace {
void refuse_pool_worker() {
  if (zelvara_support::on_pool_worker()) zelvara_support::fault("variance_function called on a pool worker");
}
}  // namespace

PyVarianceOracle::PyVarianceOracle(std::string run_id, zelvara_infrastructure::PyObjectRef variance_function,
                                   zelvara_orchestration::OracleErrorSlot slot)
    : run_id_(std::move(run_id)), variance_function_(std::move(variance_function)), slot_(std::move(slot)) {}

double PyVarianceOracle::call(std::span<const double> params, std::size_t index) {
  if (slot_.failed()) return 0.0;
  auto fail = [&](EvaluationError error) {
    slot_.record(zelvara_orchestration::recorded(std::move(error)), run_id_);
    return 0.0;
  };
  // Must run while the Python error is still set, as it takes that error into the slot.
  auto raised = [&] { return fail(evaluation_error::Python{zelvara_infrastructure::fetch_py_exception()}); };

  Ref list = float_list(params);
  if (!list) return raised();
  Ref py_index = Ref::steal(PyLong_FromUnsignedLong(static_cast<std::uint32_t>(index)));
  if (!py_index) return raised();
  Ref result = Ref::steal(PyObject_CallFunctionObjArgs(variance_function_.get(), list.get(), py_index.get(), nullptr));
  if (!result) return raised();
  const double value = PyFloat_AsDouble(result.get());
  // PyFloat_AsDouble returns -1.0 on failure, so only a pending error tells the two apart; a
  // genuine -1.0 goes on to the range check and becomes InvalidVariance.
  if (value == -1.0 && PyErr_Occurred()) return raised();
  // -0.0 >= 0.0, so negative zero is accepted.
  if (!std::isfinite(value) || !(value >= 0.0)) return fail(evaluation_error::InvalidVariance{index, value});
  return value;
}

double PyVarianceOracle::variance(std::span<const double> params, std::size_t index) {
  // Checked first, so a pool worker reaches the fault without waiting for the lock.
  refuse_pool_worker();
  zelvara_py::Gil gil;
  return call(params, index);
}

std::vector<double> PyVarianceOracle::variance_diagonal(std::span<const double> params, std::size_t n) {
  refuse_pool_worker();
  zelvara_py::Gil gil;
  std::vector<double> diagonal;
  diagonal.reserve(n);
  // The loop does not stop on failure: if entry 2 of 5 fails, entries 2 to 4 are 0.0 and the
  // function is not called for 3 and 4.
  for (std::size_t i = 0; i < n; ++i) diagonal.push_back(call(params, i));
  return diagonal;
}

}  // namespace zelvara_evaluation
