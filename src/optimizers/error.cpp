/*
 * Turns an OptimizerError into text in two forms, a sentence for users and a structural dump of
 * the fields, and builds the one refusal that more than one optimizer shares. Both forms visit the
 * error's variant with one handler per alternative, so an alternative added to the class needs a
 * handler in each or the visit does not compile.
 */
#include "optimizers/error.hpp"

#include "support/overloaded.hpp"
#include "support/text.hpp"

namespace zelvara_optimizers {

using zelvara_support::fill;
using zelvara_support::format_float_debug;
using zelvara_support::overloaded;
using zelvara_support::quote;
namespace oe = optimizer_error;

std::string OptimizerError::display() const {
  return std::visit(
      overloaded{
          [](const oe::PopulationTooSmall& e) {
            return fill("population_size must be at least {} (each trial mutation samples 3 distinct other members), "
                        "got {}",
                        e.min, e.got);
          },
          [](const oe::InvalidBounds& e) {
            return fill("bounds must be a non-empty interval with lb < ub, got ({}, {})", e.lb, e.ub);
          },
          [](const oe::OracleCountMismatch& e) {
            return fill("evaluation oracle returned {} fitness value(s) for {} candidate(s); it must return exactly one "
                        "value per candidate, in order",
                        e.got, e.expected);
          },
          [](const oe::InvalidParameter& e) { return fill("invalid {}: {}", e.name, e.message); },
      },
      value());
}

// Names the fields as the structs do, and passes strings through quote and doubles through
// format_float_debug, unlike display, which fills them in directly.
std::string OptimizerError::debug() const {
  return std::visit(
      overloaded{
          [](const oe::PopulationTooSmall& e) {
            return fill("PopulationTooSmall { got: {}, min: {} }", e.got, e.min);
          },
          [](const oe::InvalidBounds& e) {
            return fill("InvalidBounds { lb: {}, ub: {} }", format_float_debug(e.lb), format_float_debug(e.ub));
          },
          [](const oe::OracleCountMismatch& e) {
            return fill("OracleCountMismatch { expected: {}, got: {} }", e.expected, e.got);
          },
          [](const oe::InvalidParameter& e) {
            return fill("InvalidParameter { name: {}, message: {} }", quote(e.name), quote(e.message));
          },
      },
      value());
}

// Meant for bounds that already passed the finite and ordered checks. For example -1e308 and 1e308
// are both finite, but their distance of 2e308 exceeds the largest double, about 1.8e308.
OptimizerError span_overflows(double lb, double ub) {
  return oe::InvalidParameter{"bounds", fill("({}, {}) spans more than the largest double: ub - lb overflows",
                                             format_float_debug(lb), format_float_debug(ub))};
}

}  // namespace zelvara_optimizers
