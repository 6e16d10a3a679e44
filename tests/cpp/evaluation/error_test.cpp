// Display and debug forms of evaluation errors, the conversion from
// infrastructure errors, and their mapping to Python exceptions.
#include "evaluation/error.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "bindings/errors.hpp"
#include "bindings/exceptions.hpp"
#include "bindings/module.hpp"
#include "circuit/circuit.hpp"
#include "evaluation/py_external_error.hpp"
#include "fixtures.hpp"
#include "support/fault.hpp"

// The exception classes are created on first use; adding them to a module is
// not part of these tests.
void zelvara_bindings::add_to_module(PyObject*, const char*, PyObject*) {
  zelvara_support::fault("add_to_module is not used by these tests");
}

namespace {

using namespace zelvara_evaluation;
namespace ee = evaluation_error;
namespace zi = zelvara_infrastructure;
namespace oe = zelvara_observable::observable_error;
using zelvara_observable::ObservableError;
using zelvara_py::Gil;
using zelvara_py::Ref;

// NaN never compares equal to itself, so the cases built with it are checked through their text
// and not by value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Gives one value to a circuit to which nothing was added, so binding fails and yields a genuine
// CircuitError. The tests build their expected strings from its own display() and debug(), so they
// check the wrapping and not the circuit's wording.
zelvara_circuit::CircuitError wrong_number_of_params() {
  auto bound = zelvara_circuit::ParameterizedCircuit(1).assign_parameters(std::vector<double>{0.5});
  // error() may only be read when binding failed; an unexpected success stops the program here.
  if (bound) std::abort();
  return bound.error();
}

// An external error that carries no Python exception, so the mapping has nothing to re-raise and
// must build a new exception from display().
class ForeignError final : public zelvara_observable::ExternalError {
 public:
  std::string display() const override { return "foreign trouble"; }
  std::string debug() const override { return "Foreign"; }
};

// Raising inside a function gives the exception a traceback that reaches into _cost, as a failing
// user callable would.
zi::SharedPyException runtime_error() {
  return eval_test::raised_by("def _cost(b):\n    raise RuntimeError('boom')\n_cost('01')\n");
}

// Checks the two texts of an error separately: display() is a sentence with a prefix per
// alternative, debug() shows the nested structure with strings quoted and escaped.
TEST(EvaluationError, DisplayAndDebugForms) {
  const auto circuit = wrong_number_of_params();
  struct Case {
    EvaluationError error;
    std::string display;
    std::string debug;
  };
  // The edge cases are in the formatting. An exception without arguments keeps the separator,
  // giving "KeyboardInterrupt: " with a trailing space. Quotes inside a message stay bare in
  // display() but are escaped in debug(). The value 1e-12 is written out as 0.000000000001 in
  // display() and stays 1e-12 in debug().
  const Case cases[] = {
      {ee::Backend{zi::backend_error::InvalidResults{"x"}}, "backend returned invalid results: x",
       "Backend(InvalidResults(\"x\"))"},
      {ee::Binding{circuit}, "circuit binding failed: " + circuit.display(), "Binding(" + circuit.debug() + ")"},
      {ee::Observable{oe::Invalid{"empty"}}, "expectation evaluation failed: invalid observable: empty",
       "Observable(Invalid(\"empty\"))"},
      {ee::Observable{python_observable_error(runtime_error())}, "expectation evaluation failed: RuntimeError: boom",
       "Observable(External(PyException(RuntimeError: boom)))"},
      {ee::Python{eval_test::raised_by("raise KeyboardInterrupt")}, "Python evaluation error: KeyboardInterrupt: ",
       "Python(KeyboardInterrupt: )"},
      {ee::Runtime{"needs \"more\""}, "QML evaluation runtime error: needs \"more\"",
       "Runtime(\"needs \\\"more\\\"\")"},
      {ee::WrongLength{6, 5},
       "oracle returned the wrong number of expectation values: expected 6 (one per submitted circuit) but got 5 "
       "(contract C-5)",
       "WrongLength { expected: 6, got: 5 }"},
      {ee::NonFinite{2, kNaN},
       "oracle returned a non-finite expectation value NaN at index 2; contract C-5 requires every output to be a "
       "finite f64",
       "NonFinite { index: 2, value: NaN }"},
      {ee::NonFinite{0, -kInf},
       "oracle returned a non-finite expectation value -inf at index 0; contract C-5 requires every output to be a "
       "finite f64",
       "NonFinite { index: 0, value: -inf }"},
      {ee::InvalidVariance{0, -0.5},
       "variance_function returned an invalid value -0.5 for parameter index 0; a QFIM diagonal element must be a "
       "finite, non-negative number",
       "InvalidVariance { param_index: 0, value: -0.5 }"},
      {ee::InvalidVariance{3, 1e-12},
       "variance_function returned an invalid value 0.000000000001 for parameter index 3; a QFIM diagonal element "
       "must be a finite, non-negative number",
       "InvalidVariance { param_index: 3, value: 1e-12 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// Feeds one error of each kind used here through from_infrastructure_error and checks which
// alternative comes out: backend to Backend, observable to Observable, Python to Python, and
// Incompatible to Runtime.
TEST(EvaluationError, ConvertsEveryInfrastructureError) {
  const auto exception = eval_test::raised_by("raise KeyboardInterrupt");
  const auto backend = from_infrastructure_error(zi::BackendError(zi::backend_error::NativeCircuit{"bad gate"}));
  ASSERT_TRUE(backend.is<ee::Backend>());
  // A native circuit message passes through without a prefix, unlike InvalidResults, which gains
  // "backend returned invalid results: ".
  EXPECT_EQ(backend.display(), "bad gate");

  const auto observable =
      from_infrastructure_error(zi::infrastructure_error::Observable{oe::BitWidthMismatch{3, 2}});
  ASSERT_TRUE(observable.is<ee::Observable>());
  // The nested alternative must survive the conversion; flattening it to text would lose the type
  // that later mapping depends on.
  EXPECT_TRUE(observable.get_if<ee::Observable>()->error.is<oe::BitWidthMismatch>());

  const auto python = from_infrastructure_error(zi::infrastructure_error::Python{exception});
  ASSERT_TRUE(python.is<ee::Python>());
  // Comparing pointers shows that the exception object is shared and not rebuilt, which keeps its
  // identity and traceback.
  EXPECT_EQ(python.get_if<ee::Python>()->exception.get(), exception.get());

  const auto runtime = from_infrastructure_error(zi::infrastructure_error::Incompatible{"needs 3"});
  ASSERT_TRUE(runtime.is<ee::Runtime>());
  // Incompatible has no counterpart of its own, so its text becomes the payload of Runtime and
  // gains that alternative's prefix.
  EXPECT_EQ(runtime.display(), "QML evaluation runtime error: needs 3");
}

// What a mapping left set as the current Python error.
struct Raised {
  Ref type, value, traceback;
};

// Sets the Python error for `error`, then takes it off again. The lock is held across both steps
// because the error indicator belongs to the current thread state. PyErr_Fetch also clears the
// indicator, so one case cannot leak into the next.
Raised map(const EvaluationError& error) {
  Gil gil;
  zelvara_bindings::evaluation_error_to_pyerr(error);
  Raised r;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // Normalizing makes the value an instance of its class and may replace the pointers, so it has
  // to come before the references are wrapped.
  PyErr_NormalizeException(&type, &value, &tb);
  // PyErr_Fetch hands over owned references; stealing them adds no extra count. A null traceback
  // is normal for an exception that was never raised through a frame.
  r.type = Ref::steal(type);
  r.value = Ref::steal(value);
  r.traceback = Ref::steal(tb);
  return r;
}

std::string str_of(const Ref& value) {
  Gil gil;
  return zelvara_py::str_of(value.get());
}

// Covers errors that carry no Python exception, for which the mapping creates one. The message is
// often shorter than display(): Runtime{"needs 3"} raises "needs 3", without "QML evaluation
// runtime error: ". Length, finiteness and variance errors keep their full display text.
TEST(EvaluationErrorToPyErr, NewExceptionsTakeTheirClassAndText) {
  const auto circuit = wrong_number_of_params();
  PyObject* evaluation = nullptr;
  PyObject* backend = nullptr;
  PyObject* native = nullptr;
  {
    Gil gil;
    // The classes are fetched once and later compared by pointer, so a case passes only with
    // exactly this class and not with a subclass.
    evaluation = zelvara_bindings::evaluation_error();
    backend = zelvara_bindings::backend_error();
    native = zelvara_bindings::native_circuit_error();
  }
  // Named because it is used twice: in the table as an evaluation error, and at the end as an
  // infrastructure error.
  const ObservableError invalid = oe::Invalid{"no terms"};
  const ObservableError foreign = oe::External{std::make_shared<const ForeignError>()};
  const EvaluationError length = ee::WrongLength{6, 5};
  const EvaluationError non_finite = ee::NonFinite{3, kNaN};
  const EvaluationError variance = ee::InvalidVariance{1, kInf};
  struct Case {
    EvaluationError error;
    PyObject* type;
    std::string message;
  };
  // Backend errors do not share one class: an unknown infrastructure name is a ValueError, a bad
  // native circuit has its own class, and invalid results use the general backend class.
  const Case cases[] = {
      {ee::Backend{zi::backend_error::UnknownInfrastructure{"Local"}}, PyExc_ValueError,
       "unknown infrastructure 'Local'; expected \"local\", \"nalvo\" or \"vorq\""},
      {ee::Backend{zi::backend_error::InvalidResults{"x"}}, backend, "backend returned invalid results: x"},
      {ee::Backend{zi::backend_error::NativeCircuit{"bad gate"}}, native, "bad gate"},
      {ee::Binding{circuit}, evaluation, circuit.display()},
      {ee::Observable{invalid}, evaluation, "invalid observable: no terms"},
      {ee::Observable{oe::BitWidthMismatch{3, 2}}, evaluation,
       "measurement bitstring of length 2 is too short for an observable over 3 variables"},
      {ee::Observable{foreign}, evaluation, "foreign trouble"},
      {ee::Runtime{"needs 3"}, evaluation, "needs 3"},
      {length, evaluation, length.display()},
      {non_finite, evaluation, non_finite.display()},
      {variance, evaluation, variance.display()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    const Raised raised = map(c.error);
    // Stops before str_of would be given a null value, which is what a mapping that set no error
    // leaves behind.
    ASSERT_TRUE(raised.value);
    EXPECT_EQ(raised.type.get(), c.type);
    EXPECT_EQ(str_of(raised.value), c.message);
  }

  // A training and a run report the same observable error alike.
  Gil gil;
  // Goes through the infrastructure mapping directly, without an EvaluationError in between, and
  // must still arrive at the evaluation class and the same message.
  zelvara_bindings::infrastructure_error_to_pyerr(zi::infrastructure_error::Observable{invalid});
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref run_type = Ref::steal(type), run_value = Ref::steal(value), run_tb = Ref::steal(tb);
  EXPECT_EQ(run_type.get(), evaluation);
  EXPECT_EQ(zelvara_py::str_of(run_value.get()), "invalid observable: no terms");
}

// Errors that carry a Python exception must raise that very object, whether it sits in Observable,
// Python or Backend, so that callers can catch the type they raised.
TEST(EvaluationErrorToPyErr, CarriedExceptionsAreRaisedAsThemselves) {
  const auto callback = runtime_error();
  const auto interrupt = eval_test::raised_by("def _poll():\n    raise KeyboardInterrupt\n_poll()\n");
  const auto seam = eval_test::raised_by("raise OSError('no such package')");
  struct Case {
    const char* name;
    EvaluationError error;
    zi::SharedPyException exception;
  };
  const Case cases[] = {
      {"cost callable", ee::Observable{python_observable_error(callback)}, callback},
      {"signal check", ee::Python{interrupt}, interrupt},
      {"companion package", ee::Backend{zi::backend_error::Seam{seam}}, seam},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Raised raised = map(c.error);
    // Pointer equality rules out a copy or a wrapper with the same type and text.
    EXPECT_EQ(raised.value.get(), c.exception->value());
    EXPECT_EQ(raised.type.get(), c.exception->type());
    Gil gil;
    // map has released the lock by now, so it is taken again for this call, which returns a new
    // reference, or null when the exception has no traceback.
    Ref traceback = Ref::steal(PyException_GetTraceback(raised.value.get()));
    EXPECT_TRUE(traceback && traceback.get() != Py_None);
    // The traceback set with the error must be the one stored on the exception; otherwise the
    // report would lose the frames where the failure began.
    EXPECT_EQ(raised.traceback.get(), traceback.get());
  }
}

}  // namespace
