/*
 * Turns the C++ error values of three layers into the pending Python exception. The layers nest:
 * an evaluation error and an infrastructure error can each hold a backend error, and both hand it
 * to backend_error_to_pyerr, so a backend failure gets the same Python class whichever layer
 * reports it. Errors that carry a Python exception restore that one instead of building a new one.
 * The functions return normally with the error set, so the caller still has to fail its own call.
 */
#include "bindings/errors.hpp"

#include "bindings/exceptions.hpp"
#include "evaluation/py_external_error.hpp"
#include "support/overloaded.hpp"
#include "support/text.hpp"

namespace zelvara_bindings {

using zelvara_support::fill;
using zelvara_support::overloaded;
namespace be = zelvara_infrastructure::backend_error;
namespace ie = zelvara_infrastructure::infrastructure_error;
namespace ee = zelvara_evaluation::evaluation_error;

namespace {
void set(PyObject* type, const std::string& message) { zelvara_py::set_error(type, message); }
}  // namespace

// Where the Python text is the display text, it is taken from there; only an
// unknown label adds the labels it expects, and a conversion drops its prefix.
void backend_error_to_pyerr(const zelvara_infrastructure::BackendError& error) {
  // ValueError does not derive from ZelvaraError, so an `except zelvara.ZelvaraError` clause
  // misses an unknown infrastructure and an invalid circuit count. A Seam comes back as whatever
  // exception it carries, and the remaining cases are BackendError or its subclass
  // NativeCircuitError.
  std::visit(overloaded{
                 [](const be::UnknownInfrastructure& e) {
                   set(PyExc_ValueError,
                       fill("unknown infrastructure '{}'; expected \"local\", \"nalvo\" or \"vorq\"", e.name));
                 },
                 [&error](const be::InvalidCircuitCount&) { set(PyExc_ValueError, error.display()); },
                 [&error](const be::UnsupportedCircuit&) { set(native_circuit_error(), error.display()); },
                 [&error](const be::InvalidResults&) { set(backend_error(), error.display()); },
                 [&error](const be::NativeCircuit&) { set(native_circuit_error(), error.display()); },
                 [](const be::Conversion& e) { set(backend_error(), e.message); },
                 [](const be::Seam& e) { e.exception->restore(); },
             },
             error.value());
}

void infrastructure_error_to_pyerr(const zelvara_infrastructure::InfrastructureError& error) {
  // The held backend error is mapped by its own kind: an UnsupportedCircuit inside a Backend case
  // surfaces as NativeCircuitError, with no trace of the outer layer in its class.
  std::visit(overloaded{
                 [](const ie::Backend& e) { backend_error_to_pyerr(e.error); },
                 [](const ie::Observable& e) { set(evaluation_error(), e.error.display()); },
                 [](const ie::Python& e) { e.exception->restore(); },
                 [](const ie::Incompatible& e) { set(PyExc_ValueError, e.message); },
             },
             error.value());
}

void evaluation_error_to_pyerr(const zelvara_evaluation::EvaluationError& error) {
  // There is no catch-all handler, so a new kind of error needs its own line here. Handlers that
  // capture `error` want the display text of the whole value, not that of a member.
  std::visit(overloaded{
                 [](const ee::Backend& e) { backend_error_to_pyerr(e.error); },
                 [](const ee::Binding& e) { set(evaluation_error(), e.error.display()); },
                 [](const ee::Observable& e) {
                   // A cost callable's own exception is raised again as itself; any
                   // other observable error keeps its text, as in a run.
                   if (const auto* carried = zelvara_evaluation::carried_py_exception(e.error)) {
                     (*carried)->restore();
                   } else {
                     set(evaluation_error(), e.error.display());
                   }
                 },
                 [](const ee::Python& e) { e.exception->restore(); },
                 [](const ee::Runtime& e) { set(evaluation_error(), e.message); },
                 [&error](const ee::WrongLength&) { set(evaluation_error(), error.display()); },
                 [&error](const ee::NonFinite&) { set(evaluation_error(), error.display()); },
                 [&error](const ee::InvalidVariance&) { set(evaluation_error(), error.display()); },
             },
             error.value());
}

}  // namespace zelvara_bindings
