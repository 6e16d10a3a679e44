#include "python_env.hpp"

#include <gtest/gtest.h>

namespace infra_test {

namespace {

class PythonEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    Py_InitializeEx(1);  // with the interpreter's SIGINT handler, so Ctrl+C can be simulated
    saved_ = PyEval_SaveThread();
  }
  // The interpreter stays up until the process ends: pool threads may outlive the tests.
  void TearDown() override {}

 private:
  PyThreadState* saved_ = nullptr;
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new PythonEnvironment);

}  // namespace

zelvara_py::Ref new_object() {
  zelvara_py::Gil gil;
  return zelvara_py::Ref::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
}

long refcount(PyObject* object) {
  zelvara_py::Gil gil;
  return static_cast<long>(Py_REFCNT(object));
}

}  // namespace infra_test
