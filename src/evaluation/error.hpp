// Errors of evaluating candidates during a training: binding, running, scoring,
// calling Python and checking what comes back.
#pragma once

#include <cstddef>
#include <string>

#include "circuit/error.hpp"
#include "infrastructure/error.hpp"
#include "observable/error.hpp"
#include "support/tagged_error.hpp"

namespace zelvara_evaluation {

namespace evaluation_error {
struct Backend { zelvara_infrastructure::BackendError error; };
struct Binding { zelvara_circuit::CircuitError error; };
struct Observable { zelvara_observable::ObservableError error; };
// Raised by Qiskit's assign_parameters, a planner's signal check or a variance
// function. Never null.
struct Python { zelvara_infrastructure::SharedPyException exception; };
struct Runtime { std::string message; };
struct WrongLength { std::size_t expected, got; };
struct NonFinite { std::size_t index; double value; };
struct InvalidVariance { std::size_t param_index; double value; };
}  // namespace evaluation_error

class EvaluationError
    : public zelvara_support::TaggedError<evaluation_error::Backend, evaluation_error::Binding,
                                          evaluation_error::Observable, evaluation_error::Python,
                                          evaluation_error::Runtime, evaluation_error::WrongLength,
                                          evaluation_error::NonFinite, evaluation_error::InvalidVariance> {
 public:
  using TaggedError::TaggedError;

  // The fixed user-facing text. For Python it renders the exception, taking the
  // interpreter lock for that.
  std::string display() const;
  // "WrongLength { expected: 6, got: 5 }", "Runtime(\"x\")".
  std::string debug() const;
};

// The conversion used on the error of Planner::evaluate.
EvaluationError from_infrastructure_error(zelvara_infrastructure::InfrastructureError error);

}  // namespace zelvara_evaluation
