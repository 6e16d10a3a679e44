/*
 * Turns the raw arguments of a Python call into C++ values in two stages. Binding sorts positional
 * and keyword arguments into one slot per parameter, as borrowed pointers, and settles names and
 * counts; the converters then read single slots. Constructor calls are first laid out like fast
 * calls, so both kinds go through the same checks. Converters may run the object's own Python
 * code, such as __index__ or __len__, so the sequence converters collect owned references before
 * converting elements.
 */
#include "py/args.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "support/text.hpp"

namespace zelvara_py {

using zelvara_support::fill;

namespace {

// Gives 'a' for one name, 'a' and 'b' for two, and 'a', 'b', and 'c' for three: the comma before
// "and" appears only from three names on.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
    out += "'" + names[i] + "'";
  }
  return out;
}

[[noreturn]] void type_error(const std::string& message) { throw_error(PyExc_TypeError, message); }

}  // namespace

// `out` must come in with one null slot per parameter, because null is how the checks below
// recognise an unbound one. The pointers stored are borrowed and live no longer than the caller's
// arguments.
void bind_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  const std::size_t total = sig.params.size();
  const auto* names = sig.params.begin();
  const std::size_t given = static_cast<std::size_t>(nargs);
  // Must come before the copy below, since `out` has room for `total` pointers only. With 1
  // required of 3 parameters, four positionals report "takes from 1 to 3 positional arguments but
  // 4 were given".
  if (given > total) {
    std::string takes;
    if (sig.required == total)
      takes = fill("{} positional argument{}", total, total == 1 ? "" : "s");
    else
      takes = fill("from {} to {} positional arguments", sig.required, total);
    type_error(fill("{}() takes {} but {} {} given", sig.function, takes, given, given == 1 ? "was" : "were"));
  }
  for (std::size_t i = 0; i < given; ++i) out[i] = args[i];

  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t key_size = 0;
    const char* key_data = PyUnicode_AsUTF8AndSize(key, &key_size);
    if (!key_data) throw ErrorAlreadySet{};
    // Whole names: "seed\0x" is not "seed".
    const std::string_view key_text(key_data, static_cast<std::size_t>(key_size));
    // `total` is no valid index, so it marks a name that was not found.
    std::size_t slot = total;
    for (std::size_t i = 0; i < total; ++i)
      if (std::string_view(names[i]) == key_text) slot = i;
    if (slot == total) type_error(fill("{}() got an unexpected keyword argument '{}'", sig.function, key_text));
    // A filled slot means that a positional argument or an earlier keyword has already supplied
    // this parameter.
    if (out[slot]) type_error(fill("{}() got multiple values for argument '{}'", sig.function, key_text));
    // Fast calls place keyword values right after the positionals, in the order of `kwnames`: with
    // nargs 2, the second keyword (k = 1) is args[3].
    out[slot] = args[nargs + k];
  }

  // Collects all missing names for a single message. Slots from `required` on may stay null.
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < sig.required; ++i)
    if (!out[i]) missing.emplace_back(names[i]);
  if (!missing.empty()) {
    // Positional-or-keyword parameters are reported as positional, as the interpreter does.
    type_error(fill("{}() missing {} required positional argument{}: {}", sig.function, missing.size(),
                    missing.size() == 1 ? "" : "s", quoted_list(missing)));
  }
}

// Positionals (1, 2) with {'seed': 7} become flat = [1, 2, 7] and kwnames = ('seed',), while nargs
// stays 2. The values in `flat` are borrowed from the tuple and the dictionary.
void bind_tuple_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  std::vector<PyObject*> flat(&PyTuple_GET_ITEM(args, 0), &PyTuple_GET_ITEM(args, 0) + nargs);
  Ref kwnames;
  if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
    kwnames = check(Ref::steal(PyTuple_New(PyDict_GET_SIZE(kwargs))));
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // PyDict_Next only lends the key, while PyTuple_SET_ITEM takes over a reference, so one has
      // to be added first.
      Py_INCREF(key);
      PyTuple_SET_ITEM(kwnames.get(), k++, key);
      flat.push_back(value);
    }
  }
  bind_args(sig, flat.data(), nargs, kwnames.get(), out);
}

// An error must be set on entry. Subclasses of TypeError match too and come out as a plain
// TypeError; other errors, such as OverflowError, keep their type and text. Fetching clears the
// error before str_of runs Python code.
void rethrow_with_argument(const char* arg) {
  if (PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyException e = PyException::fetch();
    set_error(PyExc_TypeError, fill("argument '{}': {}", arg, str_of(e.value())));
  }
  throw ErrorAlreadySet{};
}

void throw_conversion_error(PyObject* o, const char* target, const char* arg) {
  type_error(fill("argument '{}': '{}' object cannot be converted to '{}'", arg, Py_TYPE(o)->tp_name, target));
}

// PyNumber_Index admits ints and objects with __index__ and refuses floats, even 3.0. Negative
// values and those of 2**64 or more raise OverflowError, which gets no argument prefix.
std::uint64_t to_u64(PyObject* o, const char* arg) {
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) rethrow_with_argument(arg);
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The failure value equals the largest valid result, 18446744073709551615, so only a set error
  // tells them apart.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) rethrow_with_argument(arg);
  return v;
}

std::uint32_t to_u32(PyObject* o, const char* arg) {
  const std::uint64_t v = to_u64(o, arg);
  if (v > std::numeric_limits<std::uint32_t>::max())
    throw_error(PyExc_OverflowError, "out of range integral type conversion attempted");
  return static_cast<std::uint32_t>(v);
}

double to_f64(PyObject* o, const char* arg) {
  const double v = PyFloat_AsDouble(o);
  // -1.0 is also a legitimate result; without the error check a plain -1.0 would be refused.
  if (v == -1.0 && PyErr_Occurred()) rethrow_with_argument(arg);
  return v;
}

bool to_bool(PyObject* o, const char* arg) {
  if (PyBool_Check(o)) return o == Py_True;
  // NumPy booleans, recognised without importing NumPy.
  const std::string_view name = Py_TYPE(o)->tp_name;
  // The match is on the type's name, so the truth value has to be asked of the object: it is never
  // the Py_True singleton tested above.
  if (name == "numpy.bool" || name == "numpy.bool_") {
    const int truth = PyObject_IsTrue(o);
    if (truth < 0) rethrow_with_argument(arg);
    return truth == 1;
  }
  throw_conversion_error(o, "PyBool", arg);
}

std::optional<std::uint64_t> to_optional_u64(PyObject* o, const char* arg) {
  if (is_absent(o)) return std::nullopt;
  return to_u64(o, arg);
}

std::optional<bool> to_optional_bool(PyObject* o, const char* arg) {
  if (is_absent(o)) return std::nullopt;
  return to_bool(o, arg);
}

std::optional<std::string> to_optional_str(PyObject* o, const char* arg) {
  if (is_absent(o)) return std::nullopt;
  return to_str(o, arg);
}

std::uint32_t to_u32_or(PyObject* o, std::uint32_t fallback, const char* arg) {
  return o ? to_u32(o, arg) : fallback;
}

double to_f64_or(PyObject* o, double fallback, const char* arg) { return o ? to_f64(o, arg) : fallback; }

bool to_bool_or(PyObject* o, bool fallback, const char* arg) { return o ? to_bool(o, arg) : fallback; }

std::string to_str_or(PyObject* o, std::string_view fallback, const char* arg) {
  return o ? to_str(o, arg) : std::string(fallback);
}

// The explicit size keeps embedded NULs, and the copy outlives the object's own buffer. A str with
// lone surrogates has no UTF-8 form and raises UnicodeEncodeError, without the prefix.
std::string to_str(PyObject* o, const char* arg) {
  if (!PyUnicode_Check(o)) throw_conversion_error(o, "PyString", arg);
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(o, &size);
  if (!text) rethrow_with_argument(arg);
  return std::string(text, static_cast<std::size_t>(size));
}

namespace {

// Room reserved up front at most: the length only sizes the first allocation,
// the items themselves are read by iteration.
constexpr std::size_t kReservedItems = std::size_t{1} << 16;

// The room to reserve for the items of a sequence. A __len__ that raises ends the
// conversion with its own exception (an interrupt or an exit request as itself);
// one that gives no usable length (not an integer, negative, past the index
// range) leaves the object no sequence to convert.
std::size_t reserved_items(PyObject* o, const char* arg) {
  // Exact lists and tuples cannot override __len__, so their stored size is used without the cap;
  // subclasses take the path below.
  if (PyList_CheckExact(o)) return static_cast<std::size_t>(PyList_GET_SIZE(o));
  if (PyTuple_CheckExact(o)) return static_cast<std::size_t>(PyTuple_GET_SIZE(o));
  PyTypeObject* type = Py_TYPE(o);
  const bool sized = (type->tp_as_sequence && type->tp_as_sequence->sq_length) ||
                     (type->tp_as_mapping && type->tp_as_mapping->mp_length);
  if (!sized) return 0;
  // The method's own answer: the interpreter's len() would turn a bad one into
  // errors that look like the method's.
  Ref method = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__len__"));
  Ref length = method ? Ref::steal(PyObject_CallOneArg(method.get(), o)) : Ref();
  if (!length) rethrow_with_argument(arg);
  Ref index = Ref::steal(PyNumber_Index(length.get()));
  const Py_ssize_t n = index ? PyLong_AsSsize_t(index.get()) : -1;
  // A __len__ of -3 arrives here with no error set, one of 2**70 as -1 with an OverflowError; both
  // end as the conversion error. Anything else raised by __index__ is passed on.
  if (n < 0) {
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_OverflowError))
      rethrow_with_argument(arg);
    PyErr_Clear();
    throw_conversion_error(o, "Sequence", arg);
  }
  // A __len__ of 1000000 reserves 65536 entries; the vector grows further only as items really
  // arrive.
  return std::min(static_cast<std::size_t>(n), kReservedItems);
}

}  // namespace

std::vector<Ref> to_items(PyObject* o, const char* arg) {
  // A str would pass PySequence_Check, hence its own test. Dicts and sets fail the check although
  // they can be iterated.
  if (PyUnicode_Check(o) || !PySequence_Check(o)) throw_conversion_error(o, "Sequence", arg);
  std::vector<Ref> items;
  items.reserve(reserved_items(o, arg));
  Ref iter = Ref::steal(PyObject_GetIter(o));
  if (!iter) rethrow_with_argument(arg);
  while (Ref item = Ref::steal(PyIter_Next(iter.get()))) items.push_back(std::move(item));
  // PyIter_Next returns null both at the end and on failure; without this check a failing iterator
  // would yield a silently shortened list.
  if (PyErr_Occurred()) rethrow_with_argument(arg);
  return items;
}

std::vector<std::uint64_t> to_u64_vec(PyObject* o, const char* arg) {
  std::vector<std::uint64_t> out;
  // All items are read before the first conversion, so an element whose __index__ changes the list
  // cannot disturb this loop.
  for (const Ref& item : to_items(o, arg)) out.push_back(to_u64(item.get(), arg));
  return out;
}

std::vector<double> to_f64_vec(PyObject* o, const char* arg) {
  std::vector<double> out;
  for (const Ref& item : to_items(o, arg)) out.push_back(to_f64(item.get(), arg));
  return out;
}

Ref from_u64(std::uint64_t v) { return check(Ref::steal(PyLong_FromUnsignedLongLong(v))); }
Ref from_f64(double v) { return check(Ref::steal(PyFloat_FromDouble(v))); }
// Bytes that are not valid UTF-8 raise UnicodeDecodeError here, whereas set_error replaces them.
Ref from_str(const std::string& s) {
  return check(Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))));
}

}  // namespace zelvara_py
