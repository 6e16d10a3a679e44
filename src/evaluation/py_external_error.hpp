// A Python exception carried through a cost observable's error, so that the
// exception a user's cost callable raised reaches the caller as itself.
#pragma once

#include <string>

#include "infrastructure/error.hpp"
#include "observable/error.hpp"

namespace zelvara_evaluation {

class PyExternalError final : public zelvara_observable::ExternalError {
 public:
  explicit PyExternalError(zelvara_infrastructure::SharedPyException exception) : exception_(std::move(exception)) {}

  // The exception's text form; takes the interpreter lock.
  std::string display() const override;
  std::string debug() const override;

  const zelvara_infrastructure::SharedPyException& exception() const { return exception_; }

 private:
  zelvara_infrastructure::SharedPyException exception_;
};

// ObservableError::External carrying `exception`.
zelvara_observable::ObservableError python_observable_error(zelvara_infrastructure::SharedPyException exception);
// The same over the Python error currently set; the caller holds the lock.
zelvara_observable::ObservableError fetch_observable_error();

// The carried exception when `error` is ObservableError::External over a
// Python exception, else null.
const zelvara_infrastructure::SharedPyException* carried_py_exception(
    const zelvara_observable::ObservableError& error);

}  // namespace zelvara_evaluation
