/*
 * Turns bound circuits into Python arguments, calls the companion package's run_qcs, and turns its
 * answer back into count maps. run_qcs drives the other helpers in a fixed order, and each step
 * hands back either an owned reference or a BackendError that ends the call. Errors come in two
 * main kinds: Seam carries a raised exception itself, while Conversion carries only text, for data
 * that could not be turned into or out of Python form. CallSeeds stands apart from that path,
 * keeping a running circuit count from which per-call seeds are derived.
 */
#include "infrastructure/seam.hpp"

#include <string_view>
#include <utility>

#include "infrastructure/planner.hpp"
#include "logger/log.hpp"
#include "py/exception.hpp"
#include "py/gil.hpp"
#include "py/interrupts.hpp"
#include "support/overloaded.hpp"

namespace zelvara_infrastructure::seam {

using zelvara_py::Ref;

namespace {

constexpr std::string_view kContract = "expected run_qcs() to return list[dict[str, int]] (contract C-1): ";

BackendError seam_failure() { return BackendError(backend_error::Seam{fetch_py_exception()}); }

// The explicit size keeps embedded NUL characters. Text that is not valid UTF-8 gives a null Ref
// with the Python exception left set, which the callers turn into an error.
Ref str_of_text(const std::string& text) {
  return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

}  // namespace

// Needs a Python exception to be set on entry. Its kind is tested before it is flattened to text,
// because an interrupt reduced to a string could no longer be raised again; in that case the
// prefix is dropped.
BackendError conversion_failure(std::string_view prefix) {
  if (!zelvara_py::error_is_ordinary()) return seam_failure();
  SharedPyException exception = fetch_py_exception();
  return BackendError(backend_error::Conversion{std::string(prefix) + exception->text()});
}

Keywords::Keywords() : dict_(Ref::steal(PyDict_New())) {
  if (!dict_) error_ = conversion_failure();
}

Keywords& Keywords::add(const char* name, Ref value) {
  // After a failure later values are simply released. This also keeps a dict that could not be
  // created from ever being used.
  if (error_) return *this;
  // A null value counts as a failed insertion, so whoever passes one must leave the exception that
  // explains it set.
  if (!value || PyDict_SetItemString(dict_.get(), name, value.get()) != 0) error_ = conversion_failure();
  return *this;
}

Keywords& Keywords::add_str(const char* name, const std::string& value) {
  return error_ ? *this : add(name, str_of_text(value));
}

Keywords& Keywords::add_u64(const char* name, std::uint64_t value) {
  return error_ ? *this : add(name, Ref::steal(PyLong_FromUnsignedLongLong(value)));
}

void Keywords::fail(BackendError error) {
  if (!error_) error_ = std::move(error);
}

// Moves the dict or the error out, so call it once, after the last insertion.
std::expected<Ref, BackendError> Keywords::finish() {
  if (error_) return std::unexpected(std::move(*error_));
  return std::move(dict_);
}

std::optional<std::uint64_t> CallSeeds::next(const std::optional<std::uint64_t>& run_seed, std::size_t circuits) {
  // One atomic step reserves the whole block, so concurrent calls get disjoint ranges; relaxed
  // order is enough because no other data depends on the counter. With run seed 10, calls of 3 and
  // then 2 circuits get 10 and 13. The counter advances even when there is no seed.
  const std::uint64_t before = sent_.fetch_add(circuits, std::memory_order_relaxed);
  if (!run_seed) return std::nullopt;
  return *run_seed + before;
}

std::expected<Ref, BackendError> circuit_list(std::span<const BoundCircuit> circuits, const Transpiler& transpiler,
                                              const bool& option) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return std::unexpected(conversion_failure());
  for (const BoundCircuit& circuit : circuits) {
    BoundCircuit sent = circuit.transpiled(transpiler, option);
    Ref item = std::visit(zelvara_support::overloaded{
                              [](const BoundCircuit::Qiskit& q) { return q.object.new_ref(); },
                              [](const BoundCircuit::Qasm& q) { return str_of_text(q.text); },
                              [](const BoundCircuit::Native& n) { return str_of_text(n.circuit.to_qasm2()); },
                          },
                          sent.form());
    // PyList_Append takes its own reference, so item still releases the one it holds.
    if (!item || PyList_Append(list.get(), item.get()) != 0) return std::unexpected(conversion_failure());
  }
  return list;
}

std::expected<Ref, BackendError> import_package() {
  Ref package;
  // The first import brings in much of the standard library: Ctrl+C meanwhile
  // waits for its end rather than leave modules half made.
  const bool imported = zelvara_py::with_interrupts_held([&package] {
    package = Ref::steal(PyImport_ImportModule(kPackage));
    return bool(package);
  });
  if (!imported) return std::unexpected(seam_failure());
  return package;
}

std::expected<Ref, BackendError> call(PyObject* package, const char* function, PyObject* argument,
                                      PyObject* keywords) {
  Ref callable = Ref::steal(PyObject_GetAttrString(package, function));
  if (!callable) return std::unexpected(seam_failure());
  Ref arguments = Ref::steal(PyTuple_Pack(1, argument));
  if (!arguments) return std::unexpected(seam_failure());
  Ref result = Ref::steal(PyObject_Call(callable.get(), arguments.get(), keywords));
  if (!result) return std::unexpected(seam_failure());
  return result;
}

std::expected<CountsList, BackendError> counts_from_result(PyObject* result, std::uint32_t shots) {
  auto refuse = [] { return std::unexpected(conversion_failure(kContract)); };
  // A str passes PySequence_Check, so it has to be refused by name; a tuple is accepted like a
  // list.
  if (PyUnicode_Check(result) || !PySequence_Check(result)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not a list", Py_TYPE(result)->tp_name);
    return refuse();
  }
  // Holds the sequence for the whole loop, since the items read from it below are borrowed.
  Ref items = Ref::steal(PySequence_Fast(result, "run_qcs() result is not a sequence"));
  if (!items) return refuse();
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(items.get());
  CountsList maps;
  maps.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    if (!PyDict_Check(item)) {
      PyErr_Format(PyExc_TypeError, "item %zd is a '%.200s' object, not a dict", i, Py_TYPE(item)->tp_name);
      return refuse();
    }
    zelvara_observable::CountsMap map;
    map.reserve(static_cast<std::size_t>(PyDict_Size(item)));
    Py_ssize_t position = 0;
    PyObject *key = nullptr, *value = nullptr;
    // Nothing below runs Python code until an error ends the walk, so the
    // borrowed key and value stay valid.
    while (PyDict_Next(item, &position, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "item %zd has a key of type '%.200s', not str", i, Py_TYPE(key)->tp_name);
        return refuse();
      }
      Py_ssize_t length = 0;
      const char* text = PyUnicode_AsUTF8AndSize(key, &length);
      if (!text) return refuse();
      if (!PyLong_Check(value)) {
        PyErr_Format(PyExc_TypeError, "item %zd maps %R to a '%.200s' object, not an int", i, key,
                     Py_TYPE(value)->tp_name);
        return refuse();
      }
      const unsigned long long count = PyLong_AsUnsignedLongLong(value);
      // The error marker is also the legal count 2^64 - 1, so only a set exception tells a failure
      // from that value.
      if (count == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (!zelvara_py::error_is_ordinary()) return std::unexpected(seam_failure());
        // The conversion's own exception is replaced by one naming the item, and must be cleared
        // first because %R runs repr code.
        PyErr_Clear();
        PyErr_Format(PyExc_OverflowError, "item %zd maps %R to %R, outside 0 to 2**64 - 1", i, key, value);
        return refuse();
      }
      const std::string_view bits(text, static_cast<std::size_t>(length));
      std::uint64_t sum = 0;
      // Checked before adding, so the map never holds a wrapped count: 2^64 - 1 already stored
      // plus 1 more is reported as an overflow.
      if (__builtin_add_overflow(map.get(bits).value_or(0), count, &sum))
        return std::unexpected(counts_overflow(static_cast<std::size_t>(i), shots));
      map.add(bits, count);
    }
    maps.push_back(std::move(map));
  }
  return maps;
}

std::string seam_text(const BackendError& error) {
  if (const auto* seam = error.get_if<backend_error::Seam>()) return seam->exception->text();
  return error.display();
}

std::expected<CountsList, BackendError> run_qcs(std::span<const BoundCircuit> circuits, const Transpiler& transpiler,
                                                const ExecutionConfig& config, const RunQcsCall& run) {
  // Declared first and so destroyed last: every reference made below is released while the lock is
  // still held.
  zelvara_py::Gil gil;
  auto qcs = circuit_list(circuits, transpiler, config.transpile_option);
  if (!qcs) return std::unexpected(std::move(qcs.error()));
  auto package = import_package();
  if (!package) return std::unexpected(std::move(package.error()));
  auto target = run.target(package->get());
  if (!target) return std::unexpected(std::move(target.error()));
  Keywords keywords;
  // The callback returns nothing; a failure inside it is kept in keywords and surfaces at
  // finish().
  run.keywords(keywords, std::move(*qcs));
  auto dict = keywords.finish();
  if (!dict) return std::unexpected(std::move(dict.error()));

  auto result = call(package->get(), "run_qcs", target->get(), dict->get());
  if (!result) {
    ZELVARA_LOG_ERROR(run.origin, "{} failed: {}", run.what, seam_text(result.error()));
    return std::unexpected(std::move(result.error()));
  }
  // The shots serve only the overflow report here; totals are not compared with them.
  return counts_from_result(result->get(), config.shots);
}

}  // namespace zelvara_infrastructure::seam
