/*
 * Turns error values into text and captures Python exceptions as shareable ones. The display and
 * debug methods pick a format by the variant held, and an outer error's debug text nests that of
 * the error it wraps. Carried exceptions are rendered through exception_text, so the interpreter
 * lock is taken only for variants that hold one.
 */
#include "infrastructure/error.hpp"

#include "py/gil.hpp"
#include "support/overloaded.hpp"
#include "support/text.hpp"

namespace zelvara_infrastructure {

using zelvara_support::fill;
using zelvara_support::overloaded;
using zelvara_support::quote;
namespace be = backend_error;
namespace ie = infrastructure_error;

// Takes over the pending Python error, so it has to run before another Python call can replace or
// clear it.
SharedPyException fetch_py_exception() {
  return std::make_shared<const zelvara_py::PyException>(zelvara_py::PyException::fetch());
}

std::string exception_text(const SharedPyException& exception) {
  // Held until the text has been built, since rendering an exception works on Python objects.
  zelvara_py::Gil gil;
  return exception->text();
}

std::string BackendError::display() const {
  // Without a catch-all handler, a new variant fails to compile until it has a text here; the same
  // holds for the debug visitors.
  return std::visit(
      overloaded{
          [](const be::UnknownInfrastructure& e) { return fill("unknown infrastructure '{}'", e.name); },
          [](const be::InvalidCircuitCount& e) {
            // Brace initialisation lets the compiler reject a size_t that would not fit in 64
            // bits.
            return fill("expected exactly {} circuit(s), got {}", std::uint64_t{e.expected}, std::uint64_t{e.got});
          },
          [](const be::UnsupportedCircuit& e) { return e.message; },
          [](const be::InvalidResults& e) { return fill("backend returned invalid results: {}", e.message); },
          [](const be::NativeCircuit& e) { return e.message; },
          [](const be::Conversion& e) {
            return fill("data conversion across the Python boundary failed: {}", e.message);
          },
          [](const be::Seam& e) { return fill("zelvara_python seam error: {}", exception_text(e.exception)); },
      },
      value());
}

std::string BackendError::debug() const {
  // Messages are quoted so that their limits show in the output, while exception text is inserted
  // as it is.
  return std::visit(
      overloaded{
          [](const be::UnknownInfrastructure& e) { return fill("UnknownInfrastructure { name: {} }", quote(e.name)); },
          [](const be::InvalidCircuitCount& e) {
            return fill("InvalidCircuitCount { expected: {}, got: {} }", std::uint64_t{e.expected},
                        std::uint64_t{e.got});
          },
          [](const be::UnsupportedCircuit& e) { return fill("UnsupportedCircuit({})", quote(e.message)); },
          [](const be::InvalidResults& e) { return fill("InvalidResults({})", quote(e.message)); },
          [](const be::NativeCircuit& e) { return fill("NativeCircuit({})", quote(e.message)); },
          [](const be::Conversion& e) { return fill("Conversion({})", quote(e.message)); },
          [](const be::Seam& e) { return fill("Seam({})", exception_text(e.exception)); },
      },
      value());
}

// Can take the interpreter lock even for the Backend variant, when the wrapped error is a Seam.
std::string InfrastructureError::debug() const {
  return std::visit(
      overloaded{
          [](const ie::Backend& e) { return fill("Backend({})", e.error.debug()); },
          [](const ie::Observable& e) { return fill("Observable({})", e.error.debug()); },
          [](const ie::Python& e) { return fill("Python({})", exception_text(e.exception)); },
          [](const ie::Incompatible& e) { return fill("Incompatible({})", quote(e.message)); },
      },
      value());
}

}  // namespace zelvara_infrastructure
