// Errors of the backends, the infrastructure labels and the result checks, and
// of a planner call.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "observable/error.hpp"
#include "py/exception.hpp"
#include "support/tagged_error.hpp"

namespace zelvara_infrastructure {

// A Python exception carried as an error value. Shared so that errors stay
// copyable without the interpreter lock; the last holder releases the
// exception, deferred until the lock is next taken when it does not hold it.
using SharedPyException = std::shared_ptr<const zelvara_py::PyException>;

// Fetches the currently set Python error; the caller holds the lock.
SharedPyException fetch_py_exception();

// The exception's text form, taking the interpreter lock for it.
std::string exception_text(const SharedPyException& exception);

namespace backend_error {
struct UnknownInfrastructure { std::string name; };
struct InvalidCircuitCount { std::size_t expected, got; };
struct UnsupportedCircuit { std::string message; };
struct InvalidResults { std::string message; };
struct NativeCircuit { std::string message; };
struct Conversion { std::string message; };
// Importing or calling the companion package raised. Never null.
struct Seam { SharedPyException exception; };
}  // namespace backend_error

class BackendError
    : public zelvara_support::TaggedError<backend_error::UnknownInfrastructure, backend_error::InvalidCircuitCount,
                                          backend_error::UnsupportedCircuit, backend_error::InvalidResults,
                                          backend_error::NativeCircuit, backend_error::Conversion,
                                          backend_error::Seam> {
 public:
  using TaggedError::TaggedError;

  // The fixed user-facing text. For Seam it renders the exception, taking the
  // interpreter lock for that.
  std::string display() const;
  // "InvalidCircuitCount { expected: 1, got: 3 }", "InvalidResults(\"x\")".
  std::string debug() const;
};

namespace infrastructure_error {
struct Backend { BackendError error; };
struct Observable { zelvara_observable::ObservableError error; };
// A pending signal delivered between waves (typically KeyboardInterrupt). Never null.
struct Python { SharedPyException exception; };
struct Incompatible { std::string message; };
}  // namespace infrastructure_error

// No display text of its own: the Python module maps each variant.
class InfrastructureError
    : public zelvara_support::TaggedError<infrastructure_error::Backend, infrastructure_error::Observable,
                                          infrastructure_error::Python, infrastructure_error::Incompatible> {
 public:
  using TaggedError::TaggedError;
  // A backend's error passes through a planner unchanged.
  InfrastructureError(BackendError error)  // NOLINT: implicit by design
      : TaggedError(infrastructure_error::Backend{std::move(error)}) {}

  // "Backend(InvalidResults(\"x\"))", for internal fault messages.
  std::string debug() const;
};

}  // namespace zelvara_infrastructure
