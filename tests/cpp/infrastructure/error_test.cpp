#include <gtest/gtest.h>

#include "infrastructure/error.hpp"
#include "python_env.hpp"

namespace zi = zelvara_infrastructure;
namespace be = zi::backend_error;

namespace {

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

TEST(InfrastructureErrorTest, BackendErrorPassesThroughUnchanged) {
  const auto exception = raised(PyExc_KeyError, "k");
  const zi::InfrastructureError wrapped = zi::BackendError(be::Seam{exception});
  const auto* backend = wrapped.get_if<zi::infrastructure_error::Backend>();
  ASSERT_NE(backend, nullptr);
  const auto* seam = backend->error.get_if<be::Seam>();
  ASSERT_NE(seam, nullptr);
  // The very exception object, not a re-raised copy.
  EXPECT_EQ(seam->exception.get(), exception.get());
}

}  // namespace
