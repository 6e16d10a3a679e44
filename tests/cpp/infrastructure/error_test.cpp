/*
 * Checks the texts that backend errors produce and that a Python exception keeps its identity
 * while it travels inside them. Two helpers raise an exception and fetch it straight away into a
 * shared holder, which the tests then wrap as a seam error. Awkward exceptions, whose own text
 * cannot be produced or encoded, must still render.
 */
#include <gtest/gtest.h>

#include "infrastructure/error.hpp"
#include "python_env.hpp"

namespace zi = zelvara_infrastructure;
namespace be = zi::backend_error;

namespace {

// The error indicator belongs to the current Python thread state, so one lock covers both setting
// the exception and fetching it.
zi::SharedPyException raised(PyObject* type, const char* message) {
  zelvara_py::Gil gil;
  PyErr_SetString(type, message);
  return zi::fetch_py_exception();
}

struct DisplayCase {
  zi::BackendError error;
  std::string display;
  std::string debug;
};

TEST(BackendErrorTest, DisplayAndDebugTexts) {
  const DisplayCase cases[] = {
      {be::UnknownInfrastructure{"Local"}, "unknown infrastructure 'Local'",
       "UnknownInfrastructure { name: \"Local\" }"},
      {be::InvalidCircuitCount{1, 3}, "expected exactly 1 circuit(s), got 3",
       "InvalidCircuitCount { expected: 1, got: 3 }"},
      {be::UnsupportedCircuit{"no qiskit"}, "no qiskit", "UnsupportedCircuit(\"no qiskit\")"},
      {be::InvalidResults{"x"}, "backend returned invalid results: x", "InvalidResults(\"x\")"},
      {be::NativeCircuit{"bad \"qasm\""}, "bad \"qasm\"", "NativeCircuit(\"bad \\\"qasm\\\"\")"},
      {be::Conversion{"not a str"}, "data conversion across the Python boundary failed: not a str",
       "Conversion(\"not a str\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(BackendErrorTest, SeamRendersTheCarriedException) {
  const zi::BackendError seam = be::Seam{raised(PyExc_RuntimeError, "boom")};
  EXPECT_EQ(seam.display(), "zelvara_python seam error: RuntimeError: boom");
  EXPECT_EQ(seam.debug(), "Seam(RuntimeError: boom)");
}

// Raises the exception that `expression` evaluates to and fetches it.
zi::SharedPyException raised_from(const char* setup, const char* expression) {
  zelvara_py::Gil gil;
  zelvara_py::Ref globals = zelvara_py::Ref::steal(PyDict_New());
  // The class statement and names such as `Exception` are resolved through builtins, which a new
  // dictionary lacks. The getter returns a borrowed reference and the dictionary takes its own, so
  // nothing here needs releasing.
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  zelvara_py::Ref done = zelvara_py::Ref::steal(PyRun_String(setup, Py_file_input, globals.get(), globals.get()));
  // Evaluated in the dictionary that `setup` just filled, so a class defined there, such as `Odd`,
  // can be found.
  zelvara_py::Ref value =
      zelvara_py::Ref::steal(PyRun_String(expression, Py_eval_input, globals.get(), globals.get()));
  if (!done || !value) PyErr_Print();
  // Python takes its own references to the type and value, so the local holders may release theirs
  // on return.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.get())), value.get());
  return zi::fetch_py_exception();
}

TEST(BackendErrorTest, SeamTextSurvivesAwkwardExceptions) {
  const zi::BackendError unprintable =
      be::Seam{raised_from("class Odd(Exception):\n    def __str__(self):\n        raise ValueError('no')\n",
                           "Odd()")};
  // The type name survives although `__str__` itself raises; just the message part is replaced.
  EXPECT_EQ(unprintable.display(), "zelvara_python seam error: Odd: <exception str() failed>");
  // The doubled backslash leaves the escape for Python to read. It yields a lone surrogate, which
  // UTF-8 cannot encode, and the display shows a question mark in its place.
  const zi::BackendError surrogate = be::Seam{raised_from("", "RuntimeError('a\\udc80b')")};
  EXPECT_EQ(surrogate.display(), "zelvara_python seam error: RuntimeError: a?b");
}

TEST(InfrastructureErrorTest, BackendErrorPassesThroughUnchanged) {
  const auto exception = raised(PyExc_KeyError, "k");
  // Two layers are added around the exception here, and the checks below peel them off again in
  // reverse order.
  const zi::InfrastructureError wrapped = zi::BackendError(be::Seam{exception});
  const auto* backend = wrapped.get_if<zi::infrastructure_error::Backend>();
  ASSERT_NE(backend, nullptr);
  const auto* seam = backend->error.get_if<be::Seam>();
  ASSERT_NE(seam, nullptr);
  // The very exception object, not a re-raised copy.
  EXPECT_EQ(seam->exception.get(), exception.get());
}

}  // namespace
