// Errors of the execution infrastructure and of the evaluation oracles as
// Python exceptions, one function per error family. Each sets the Python error
// for the value (a new exception of the mapped class, or the carried exception
// itself, unchanged); the caller then fails the call with
// zelvara_py::ErrorAlreadySet. The lock is held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "evaluation/error.hpp"
#include "infrastructure/error.hpp"

namespace zelvara_bindings {

void backend_error_to_pyerr(const zelvara_infrastructure::BackendError& error);
void infrastructure_error_to_pyerr(const zelvara_infrastructure::InfrastructureError& error);
void evaluation_error_to_pyerr(const zelvara_evaluation::EvaluationError& error);

}  // namespace zelvara_bindings
