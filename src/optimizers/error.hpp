// Errors of the optimizers: refused settings and inconsistent oracles.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include "support/tagged_error.hpp"

namespace zelvara_optimizers {

namespace optimizer_error {
struct PopulationTooSmall { std::size_t got, min; };
struct InvalidBounds { double lb, ub; };
struct OracleCountMismatch { std::size_t expected, got; };
// `name` is the setting's name, a string literal.
struct InvalidParameter { const char* name; std::string message; };
}  // namespace optimizer_error

class OptimizerError
    : public zelvara_support::TaggedError<
          optimizer_error::PopulationTooSmall,
          optimizer_error::InvalidBounds,
          optimizer_error::OracleCountMismatch,
          optimizer_error::InvalidParameter> {
 public:
  using TaggedError::TaggedError;

  // The fixed user-facing text.
  std::string display() const;
  // "PopulationTooSmall { got: 3, min: 4 }", for internal fault messages.
  std::string debug() const;
};

// The refusal of an ordered, finite box whose span ub - lb overflows.
OptimizerError span_overflows(double lb, double ub);

}  // namespace zelvara_optimizers
