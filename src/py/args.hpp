// Binding of fast-call arguments to a declared signature, and the converters.
// Every converter either returns its value or sets a Python error and throws
// ErrorAlreadySet; TypeErrors carry the "argument '{}': " prefix.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "py/exception.hpp"
#include "py/ref.hpp"

namespace zelvara_py {

struct Signature {
  const char* function;  // as shown in messages: "qft", "Circuit.h"
  std::initializer_list<const char*> params;
  std::size_t required;  // leading parameters without a default
};

// Matches positional and keyword arguments to `sig`'s names; unbound optional
// slots stay null. Missing, surplus, duplicate and unexpected arguments raise
// TypeError before anything is converted.
void bind_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// The same for a constructor's argument tuple and keyword dictionary.
void bind_tuple_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

template <std::size_t N>
std::array<PyObject*, N> bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, N> out{};
  bind_tuple_args(sig, args, kwargs, out.data());
  return out;
}

template <std::size_t N>
std::array<PyObject*, N> bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, N> out{};
  bind_args(sig, args, nargs, kwnames, out.data());
  return out;
}

// Re-raises the current error, prefixing a TypeError with "argument '{arg}': ".
[[noreturn]] void rethrow_with_argument(const char* arg);

// Absent (not passed) or None.
inline bool is_absent(PyObject* o) { return o == nullptr || o == Py_None; }

std::uint64_t to_u64(PyObject* o, const char* arg);
std::uint32_t to_u32(PyObject* o, const char* arg);
double to_f64(PyObject* o, const char* arg);
// A Python bool or a NumPy boolean; int is refused.
bool to_bool(PyObject* o, const char* arg);
std::string to_str(PyObject* o, const char* arg);
// Optional arguments whose default is None: absent or None gives no value.
std::optional<std::uint64_t> to_optional_u64(PyObject* o, const char* arg);
std::optional<bool> to_optional_bool(PyObject* o, const char* arg);
std::optional<std::string> to_optional_str(PyObject* o, const char* arg);
// Optional arguments with another default: absent gives `fallback`, and None is
// refused like any other value of the wrong kind.
std::uint32_t to_u32_or(PyObject* o, std::uint32_t fallback, const char* arg);
double to_f64_or(PyObject* o, double fallback, const char* arg);
bool to_bool_or(PyObject* o, bool fallback, const char* arg);
std::string to_str_or(PyObject* o, std::string_view fallback, const char* arg);
// A sequence (never a str) read by iteration, each element converted in turn.
std::vector<std::uint64_t> to_u64_vec(PyObject* o, const char* arg);
std::vector<double> to_f64_vec(PyObject* o, const char* arg);
// The items of a sequence (never a str) as new references.
std::vector<Ref> to_items(PyObject* o, const char* arg);

// "'{type}' object cannot be converted to '{target}'" as a TypeError with the prefix.
[[noreturn]] void throw_conversion_error(PyObject* o, const char* target, const char* arg);

// Python int from C++ integers and floats; throws ErrorAlreadySet on failure.
Ref from_u64(std::uint64_t v);
Ref from_f64(double v);
Ref from_str(const std::string& s);

}  // namespace zelvara_py
