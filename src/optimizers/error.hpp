// Errors of the optimizers: refused settings and inconsistent oracles.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

namespace zelvara_optimizers {

namespace optimizer_error {
struct PopulationTooSmall { std::size_t got, min; };
struct InvalidBounds { double lb, ub; };
struct OracleCountMismatch { std::size_t expected, got; };
// `name` is the setting's name, a string literal.
struct InvalidParameter { const char* name; std::string message; };
}  // namespace optimizer_error

class OptimizerError {
 public:
  using Variant = std::variant<optimizer_error::PopulationTooSmall, optimizer_error::InvalidBounds,
                               optimizer_error::OracleCountMismatch, optimizer_error::InvalidParameter>;

  template <typename Alt>
  OptimizerError(Alt alt) : value_(std::move(alt)) {}  // NOLINT: implicit from each alternative

  const Variant& value() const { return value_; }
  template <typename Alt>
  const Alt* get_if() const { return std::get_if<Alt>(&value_); }
  template <typename Alt>
  bool is() const { return std::holds_alternative<Alt>(value_); }

  // The fixed user-facing text.
  std::string display() const;
  // "PopulationTooSmall { got: 3, min: 4 }", for internal fault messages.
  std::string debug() const;

 private:
  Variant value_;
};

}  // namespace zelvara_optimizers
