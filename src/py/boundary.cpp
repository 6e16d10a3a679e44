/*
 * Rethrows the exception in flight to sort it by type and leaves a Python error set for it, since
 * the interpreter expects one behind a failure return.
 */
#include "py/boundary.hpp"

#include <cstdio>
#include <exception>
#include <new>
#include <string>

namespace zelvara_py {

PyObject* internal_fault_type() {
  static PyObject* type = nullptr;  // touched only with the interpreter lock held
  if (!type) {
    type = PyErr_NewExceptionWithDoc("zelvara.InternalFault",
                                     "An internal invariant of zelvara was broken; the message says which.",
                                     PyExc_BaseException, nullptr);
  }
  return type;
}

namespace {
void raise_internal_fault(const std::string& message) {
  std::fprintf(stderr, "zelvara internal fault: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  // If creating the type fails, the error from that attempt stays set instead, and the next fault
  // tries again.
  if (PyObject* type = internal_fault_type()) set_error(type, message);
}
}  // namespace

void set_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (const ErrorAlreadySet&) {
    if (!PyErr_Occurred()) raise_internal_fault("a Python error was reported but none is set");
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so it has to be caught before it.
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_fault(e.what());
  } catch (...) {
    raise_internal_fault("unknown C++ exception");
  }
}

}  // namespace zelvara_py
