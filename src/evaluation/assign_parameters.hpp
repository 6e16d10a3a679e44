// Binding values into a Qiskit circuit through its own assign_parameters.
#pragma once

#include <expected>
#include <span>

#include "evaluation/error.hpp"
#include "py/ref.hpp"

namespace zelvara_evaluation {

// A new Python list of the values as floats, in order; null with the Python
// error set when it cannot be made. The caller holds the lock.
zelvara_py::Ref float_list(std::span<const double> values);

// circuit.assign_parameters([values...], inplace=False): a new bound circuit,
// the given one unchanged. Takes the interpreter lock for the call; never on a
// pool worker. A raised exception becomes EvaluationError::Python.
std::expected<zelvara_py::Ref, EvaluationError> assign_parameters_qiskit(zelvara_py::Borrowed circuit,
                                                                        std::span<const double> values);

}  // namespace zelvara_evaluation
