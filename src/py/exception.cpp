/*
 * Moves Python errors between the interpreter's error indicator and owned C++ values. Fetching
 * empties the indicator, and restoring fills it from new references, so one PyException can be
 * restored repeatedly. The text helpers run Python code that can itself fail; they settle such
 * errors through discard_error and return a substitute text. C++ callers leave with
 * ErrorAlreadySet once the indicator is set.
 */
#include "py/exception.hpp"

#include <memory>
#include <new>
#include <optional>

#include "py/interrupts.hpp"

namespace zelvara_py {

// From 3.12 the raised exception is one object that carries its type and
// traceback; the three-part calls are deprecated there.
PyException PyException::fetch() {
  PyException e;
#if PY_VERSION_HEX >= 0x030C0000
  e.value_ = Ref::steal(PyErr_GetRaisedException());
  if (e.value_) e.type_ = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(e.value_.get())));
#else
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // A fetched value may be null or not yet an exception instance; normalizing creates the instance
  // that value() and the traceback call rely on.
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  e.type_ = Ref::steal(type);
  e.value_ = Ref::steal(value);
  e.traceback_ = Ref::steal(tb);
#endif
  return e;
}

void PyException::restore() const {
#if PY_VERSION_HEX >= 0x030C0000
  // The call takes over a reference, so it is given a clone and this object keeps its own.
  PyErr_SetRaisedException(value_.clone().release());
#else
  PyErr_Restore(type_.clone().release(), value_.clone().release(), traceback_.clone().release());
#endif
}

PyException PyException::clone() const {
  PyException e;
  e.type_ = type_.clone();
  e.value_ = value_.clone();
  e.traceback_ = traceback_.clone();
  return e;
}

bool PyException::matches(PyObject* exception_type) const {
  return type_ && PyErr_GivenExceptionMatches(type_.get(), exception_type);
}

namespace {

// The UTF-8 text of a str, whole; none when it is not a str or cannot be encoded.
std::optional<std::string> utf8_of(PyObject* o) {
  if (!o || !PyUnicode_Check(o)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(o, &size);
  if (!text) return std::nullopt;
  return std::string(text, static_cast<std::size_t>(size));
}

}  // namespace

void set_error(PyObject* type, std::string_view message) noexcept {
  // If the text cannot be created, the error from that failure stays set, so an error is set
  // either way.
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (text) PyErr_SetObject(type, text.get());
}

// Requires a set error; discard_error checks for one first.
bool error_is_ordinary() noexcept { return PyErr_ExceptionMatches(PyExc_Exception) != 0; }

namespace {

// Owns `held` and frees it after restore has made its own references. The -1 tells the interpreter
// that an error is set.
int raise_deferred(void* held) {
  std::unique_ptr<PyException> exception(static_cast<PyException*>(held));
  exception->restore();
  return -1;
}

}  // namespace

void raise_later(PyException exception) noexcept {
  auto* held = new (std::nothrow) PyException(std::move(exception));
  // Ownership passes to the queue only when Py_AddPendingCall returns 0. On another thread, or
  // when the call is not accepted, the exception is deleted here.
  if (held && !(on_main_thread() && Py_AddPendingCall(raise_deferred, held) == 0)) delete held;
}

void discard_error() noexcept {
  if (!PyErr_Occurred()) return;
  if (error_is_ordinary()) {
    PyErr_Clear();
    return;
  }
  raise_later(PyException::fetch());
}

std::string type_name(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__"));
  Ref qualname = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__qualname__"));
  std::optional<std::string> name = utf8_of(qualname.get());
  if (!name) {
    discard_error();
    return t->tp_name;
  }
  if (std::optional<std::string> m = utf8_of(module.get()); m && *m != "builtins") name = *m + "." + *name;
  // The __module__ lookup may have failed and left its error set; the qualified name is usable
  // without it.
  discard_error();
  return *name;
}

std::string str_of(PyObject* o) {
  Ref s = Ref::steal(PyObject_Str(o));
  if (!s) {
    discard_error();
    return "<unprintable>";
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(s.get(), &size);
  if (!text) {
    discard_error();
    return "<unprintable>";
  }
  return std::string(text, static_cast<std::size_t>(size));
}

std::string PyException::text() const {
  if (!value_) return type_ ? std::string(reinterpret_cast<PyTypeObject*>(type_.get())->tp_name) : "";
  std::string out = type_name(value_.get()) + ": ";
  Ref s = Ref::steal(PyObject_Str(value_.get()));
  // Lone surrogates and the like become '?' rather than losing the whole text.
  Ref bytes = s ? Ref::steal(PyUnicode_AsEncodedString(s.get(), "utf-8", "replace")) : Ref();
  // Reached when either str() or the encoding failed. The type name is kept, as in "ValueError:
  // <exception str() failed>".
  if (!bytes) {
    discard_error();
    return out + "<exception str() failed>";
  }
  return out.append(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

std::nullptr_t raise(PyObject* type, const std::string& message) {
  set_error(type, message);
  return nullptr;
}

void throw_error(PyObject* type, const std::string& message) {
  set_error(type, message);
  throw ErrorAlreadySet{};
}

// Leaves the error indicator untouched, so a null `p` must come from a call that has already set
// an error.
PyObject* check(PyObject* p) {
  if (!p) throw ErrorAlreadySet{};
  return p;
}

Ref check(Ref r) {
  if (!r) throw ErrorAlreadySet{};
  return r;
}

}  // namespace zelvara_py
