// Python exceptions carried through C++ as values.
#pragma once

#include <string>
#include <string_view>

#include "py/ref.hpp"

namespace zelvara_py {

// Thrown inside the binding layer when a Python error is already set; the
// boundary wrapper turns it into a NULL return.
struct ErrorAlreadySet {};

// A fetched Python exception, re-raised unchanged.
class PyException {
 public:
  // Takes the currently set Python error (there must be one).
  static PyException fetch();

  // Sets it as the current Python error again.
  void restore() const;
  // New references to the same exception.
  PyException clone() const;
  // "QualifiedTypeName: str(exc)".
  std::string text() const;
  PyObject* type() const { return type_.get(); }
  PyObject* value() const { return value_.get(); }
  bool matches(PyObject* exception_type) const;

 private:
  Ref type_, value_, traceback_;
};

// Whether the set error is an ordinary failure (an Exception) that a caller may
// drop. An interrupt or an exit request (KeyboardInterrupt, SystemExit) never is.
bool error_is_ordinary() noexcept;
// Hands an exception that cannot be raised where it arose to the main thread,
// which raises it at its next safe point, as it does a signal handler's. On
// another thread, where no signal handler runs, it is dropped.
void raise_later(PyException exception) noexcept;
// Clears the set error, if any; one that is not ordinary is raised later.
void discard_error() noexcept;

// Sets `type` with the whole of `message`, embedded NULs included (bytes that are
// not UTF-8 are replaced).
void set_error(PyObject* type, std::string_view message) noexcept;
// Sets `type` with `message` and returns nullptr, for `return raise(...)` chains.
std::nullptr_t raise(PyObject* type, const std::string& message);
[[noreturn]] void throw_error(PyObject* type, const std::string& message);
// Fetches the current error and throws ErrorAlreadySet when `p` is null.
PyObject* check(PyObject* p);
Ref check(Ref r);
// Qualified name of an object's type ("int", "numpy.ndarray").
std::string type_name(PyObject* o);
// str(o) as UTF-8; a failure gives "<unprintable>".
std::string str_of(PyObject* o);

}  // namespace zelvara_py
