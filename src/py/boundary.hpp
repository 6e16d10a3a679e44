// The one place where C++ failures become Python errors. Every entry point of the
// module runs through `entry`: ErrorAlreadySet returns the error already set,
// std::bad_alloc raises MemoryError, and any other C++ exception is an internal
// fault, printed to standard error and raised as the module's BaseException subclass.
#pragma once

#include <cxxabi.h>

#include <type_traits>

#include "py/exception.hpp"

namespace zelvara_py {

// The BaseException subclass raised for internal faults, created once.
PyObject* internal_fault_type();

// Called inside a catch block: sets the Python error for the current exception.
void set_error_from_current_exception() noexcept;

template <auto F>
struct EntryPoint;

// Not noexcept: a thread that takes the lock while the interpreter finalizes is
// ended by a forced unwind, which must reach the interpreter's own frames.
template <typename R, typename... A, R (*F)(A...)>
struct EntryPoint<F> {
  static R call(A... args) {
    try {
      return F(args...);
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      set_error_from_current_exception();
      if constexpr (std::is_pointer_v<R>)
        return nullptr;
      else
        return static_cast<R>(-1);
    }
  }
};

// The entry-point wrapper of a C++ implementation function.
template <auto F>
constexpr auto entry = &EntryPoint<F>::call;

// The entry point of a METH_FASTCALL | METH_KEYWORDS function, in the type the
// method table stores.
template <auto F>
PyCFunction fast() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<F>));
}

}  // namespace zelvara_py
