/*
 * Renders evaluation errors as text and converts infrastructure errors into them. Both renderings
 * dispatch on the stored alternative and pass nested errors on to their own display or debug,
 * adding at most a prefix or wrapper. The visitors have no catch-all, so a new alternative does
 * not compile until each of them handles it.
 */
#include "evaluation/error.hpp"

#include <cstdint>

#include "support/overloaded.hpp"
#include "support/text.hpp"

namespace zelvara_evaluation {

using zelvara_infrastructure::exception_text;
using zelvara_support::fill;
using zelvara_support::format_float_debug;
using zelvara_support::overloaded;
using zelvara_support::quote;
namespace ee = evaluation_error;
namespace ie = zelvara_infrastructure::infrastructure_error;

// Backend errors appear without a prefix, while binding, observable, Python and runtime errors get
// one naming the failed step.
std::string EvaluationError::display() const {
  return std::visit(
      overloaded{
          [](const ee::Backend& e) { return e.error.display(); },
          [](const ee::Binding& e) { return fill("circuit binding failed: {}", e.error.display()); },
          [](const ee::Observable& e) { return fill("expectation evaluation failed: {}", e.error.display()); },
          [](const ee::Python& e) { return fill("Python evaluation error: {}", exception_text(e.exception)); },
          [](const ee::Runtime& e) { return fill("QML evaluation runtime error: {}", e.message); },
          [](const ee::WrongLength& e) {
            // For 6 submitted circuits and 5 values this reads "expected 6 (one per submitted
            // circuit) but got 5".
            return fill(
                "oracle returned the wrong number of expectation values: expected {} (one per submitted circuit) "
                "but got {} (contract C-5)",
                std::uint64_t{e.expected}, std::uint64_t{e.got});
          },
          [](const ee::NonFinite& e) {
            return fill(
                "oracle returned a non-finite expectation value {} at index {}; contract C-5 requires every "
                "output to be a finite f64",
                e.value, std::uint64_t{e.index});
          },
          [](const ee::InvalidVariance& e) {
            return fill(
                "variance_function returned an invalid value {} for parameter index {}; a QFIM diagonal element "
                "must be a finite, non-negative number",
                e.value, std::uint64_t{e.param_index});
          },
      },
      value());
}

// Mirrors the variant's structure instead of explaining it. A runtime message goes through
// `quote`, whereas the Python exception text is inserted as it is.
std::string EvaluationError::debug() const {
  return std::visit(
      overloaded{
          [](const ee::Backend& e) { return fill("Backend({})", e.error.debug()); },
          [](const ee::Binding& e) { return fill("Binding({})", e.error.debug()); },
          [](const ee::Observable& e) { return fill("Observable({})", e.error.debug()); },
          [](const ee::Python& e) { return fill("Python({})", exception_text(e.exception)); },
          [](const ee::Runtime& e) { return fill("Runtime({})", quote(e.message)); },
          [](const ee::WrongLength& e) {
            return fill("WrongLength { expected: {}, got: {} }", std::uint64_t{e.expected}, std::uint64_t{e.got});
          },
          [](const ee::NonFinite& e) {
            // The value goes through format_float_debug here, while `display` hands the double
            // straight to `fill`.
            return fill("NonFinite { index: {}, value: {} }", std::uint64_t{e.index}, format_float_debug(e.value));
          },
          [](const ee::InvalidVariance& e) {
            return fill("InvalidVariance { param_index: {}, value: {} }", std::uint64_t{e.param_index},
                        format_float_debug(e.value));
          },
      },
      value());
}

// Backend, observable and Python errors keep their kind and payload. Incompatible has no
// counterpart among the evaluation errors, so only its message survives, as a Runtime error.
// Python exceptions stay shared handles, so the original exception object remains reachable.
EvaluationError from_infrastructure_error(zelvara_infrastructure::InfrastructureError error) {
  // Every payload is cheap to copy: texts and shared handles.
  return std::visit(overloaded{
                        [](const ie::Backend& e) -> EvaluationError { return ee::Backend{e.error}; },
                        [](const ie::Observable& e) -> EvaluationError { return ee::Observable{e.error}; },
                        [](const ie::Python& e) -> EvaluationError { return ee::Python{e.exception}; },
                        [](const ie::Incompatible& e) -> EvaluationError { return ee::Runtime{e.message}; },
                    },
                    error.value());
}

}  // namespace zelvara_evaluation
