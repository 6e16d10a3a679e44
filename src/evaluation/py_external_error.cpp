/*
 * Lets a Python exception travel inside an ObservableError: it is wrapped in a PyExternalError on
 * the way in, and carried_py_exception recovers it on the way out.
 */
#include "evaluation/py_external_error.hpp"

#include <memory>

#include "support/text.hpp"

namespace zelvara_evaluation {

std::string PyExternalError::display() const { return zelvara_infrastructure::exception_text(exception_); }

std::string PyExternalError::debug() const {
  return zelvara_support::fill("PyException({})", zelvara_infrastructure::exception_text(exception_));
}

zelvara_observable::ObservableError python_observable_error(zelvara_infrastructure::SharedPyException exception) {
  return zelvara_observable::observable_error::External{std::make_shared<const PyExternalError>(std::move(exception))};
}

// Call this while the Python exception is still pending and the interpreter lock is held.
zelvara_observable::ObservableError fetch_observable_error() {
  return python_observable_error(zelvara_infrastructure::fetch_py_exception());
}

// Returns null for other error kinds and for an External holding another type. The pointer refers
// into the holder, so it must not outlive it.
const zelvara_infrastructure::SharedPyException* carried_py_exception(
    const zelvara_observable::ObservableError& error) {
  const auto* external = error.get_if<zelvara_observable::observable_error::External>();
  if (!external) return nullptr;
  const auto* holder = dynamic_cast<const PyExternalError*>(external->error.get());
  return holder ? &holder->exception() : nullptr;
}

}  // namespace zelvara_evaluation
