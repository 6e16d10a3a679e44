/*
 * Builds the Python types for two native cost functions and for a wrapped Python callable, and
 * hands their payloads back to C++ code. A constructor binds its arguments, turns the term lists
 * into C++ vectors and lets the observable's own factory accept or refuse them; the result sits
 * behind a shared pointer to const, so a Python object and other holders can use one observable.
 * Each type is created on the first call of its getter and kept in a static there, and
 * construction, type tests and registration go through those getters. Failures travel as C++
 * exceptions, and the functions that raise them are registered through the entry and fast
 * wrappers.
 */
#include "bindings/observables.hpp"

#include <memory>

#include "bindings/module.hpp"
#include "observable/ising.hpp"
#include "observable/qubo.hpp"
#include "py/args.hpp"
#include "py/boundary.hpp"
#include "py/exception.hpp"
#include "py/types.hpp"
#include "support/text.hpp"

namespace zelvara_bindings {

using namespace zelvara_py;
using zelvara_observable::IsingObservable;
using zelvara_observable::LinearInput;
using zelvara_observable::ObservableError;
using zelvara_observable::QuadraticInput;
using zelvara_observable::QuboObservable;
using zelvara_support::fill;

using QuboHandle = std::shared_ptr<const QuboObservable>;
using IsingHandle = std::shared_ptr<const IsingObservable>;

void throw_observable_error(const ObservableError& error) { throw_error(PyExc_ValueError, error.display()); }

namespace {

// The items of one term: a tuple of exactly `length` items, else TypeError (with
// the argument prefix) or ValueError (without it).
PyObject* const* term_items(PyObject* o, Py_ssize_t length, const char* arg) {
  // The type test has to come first: PyTuple_GET_SIZE and PyTuple_GET_ITEM do no checking of their
  // own. A list such as [0, 1.5] is refused here, even though it has two items.
  if (!PyTuple_Check(o)) throw_conversion_error(o, "PyTuple", arg);
  const Py_ssize_t got = PyTuple_GET_SIZE(o);
  if (got != length)
    throw_error(PyExc_ValueError, fill("expected tuple of length {}, but got tuple of length {}",
                                       static_cast<std::uint64_t>(length), static_cast<std::uint64_t>(got)));
  // A pointer to the tuple's own slots, not a copy. The items are borrowed, so the caller must
  // keep the tuple alive while it reads them. Callers ask for 2 or 3 items, so slot 0 exists.
  return &PyTuple_GET_ITEM(o, 0);
}

// (index, coefficient) pairs; absent or None is the empty list.
std::vector<LinearInput> pairs_arg(PyObject* o, const char* arg) {
  std::vector<LinearInput> out;
  if (is_absent(o)) return out;
  // Each Ref keeps its tuple alive during the loop, which the raw slot pointer from term_items
  // relies on.
  std::vector<Ref> items = to_items(o, arg);
  out.reserve(items.size());
  for (const Ref& item : items) {
    PyObject* const* t = term_items(item.get(), 2, arg);
    // (3, 0.5) becomes LinearInput{3, 0.5}. The index is not compared with num_vars here, since
    // this function does not know it; the terms go to the observable's create as given.
    const std::uint64_t index = to_u64(t[0], arg);
    const double c = to_f64(t[1], arg);
    out.push_back(LinearInput{index, c});
  }
  return out;
}

// (i, j, coefficient) triples; absent or None is the empty list.
std::vector<QuadraticInput> triples_arg(PyObject* o, const char* arg) {
  std::vector<QuadraticInput> out;
  if (is_absent(o)) return out;
  std::vector<Ref> items = to_items(o, arg);
  out.reserve(items.size());
  for (const Ref& item : items) {
    // (0, 2, -1.0) becomes QuadraticInput{0, 2, -1.0}. Order, repeats and i == j pass through
    // unchanged, because the whole list goes on to create.
    PyObject* const* t = term_items(item.get(), 3, arg);
    const std::uint64_t i = to_u64(t[0], arg);
    const std::uint64_t j = to_u64(t[1], arg);
    const double c = to_f64(t[2], arg);
    out.push_back(QuadraticInput{i, j, c});
  }
  return out;
}

// A float argument whose default applies only when it is not passed at all.

PyObject* new_qubo_object(QuboObservable qubo) {
  // Shared by the constructor and from_matrix, so both give the same type and payload. The
  // observable is moved to the heap, and release() hands the one new reference to Python.
  return make_object<QuboHandle>(qubo_type(), std::make_shared<const QuboObservable>(std::move(qubo))).release();
}

// The type argument is ignored because new_qubo_object uses qubo_type(). The two cannot differ:
// the type lacks Py_TPFLAGS_BASETYPE, so Python code cannot subclass it.
PyObject* qubo_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  // The trailing 1 is the number of required arguments: num_vars must be given, the other four
  // have defaults. The order of the names fixes the slots a[0] to a[4] read below.
  static const Signature sig{"Qubo", {"num_vars", "linear", "quadratic", "constant", "scale"}, 1};
  auto a = bind_tuple<5>(sig, args, kwargs);
  const std::uint64_t num_vars = to_u64(a[0], "num_vars");
  std::vector<LinearInput> linear = pairs_arg(a[1], "linear");
  std::vector<QuadraticInput> quadratic = triples_arg(a[2], "quadratic");
  const double constant = to_f64_or(a[3], 0.0, "constant");
  const double scale = to_f64_or(a[4], 1.0, "scale");
  // Both vectors are moved in and must not be used afterwards. A refusal comes back as a value,
  // not an exception, and is turned into a Python error on the next line.
  auto qubo = QuboObservable::create(num_vars, std::move(linear), std::move(quadratic), constant, scale);
  if (!qubo) throw_observable_error(qubo.error());
  return new_qubo_object(std::move(*qubo));
}

// Registered as a static method, so the first parameter carries no object and stays unnamed. For
// [[1, 2], [0, 3]] the linear terms are 1 and 3 and the coupling is 2 + 0 = 2, so both bits set
// give 1 + 3 + 2 = 6 before scale.
PyObject* qubo_from_matrix(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"Qubo.from_matrix", {"matrix", "scale"}, 1};
  auto a = bind<2>(sig, args, nargs, kwnames);
  std::vector<std::vector<double>> matrix;
  {
    // The inner scope drops the row references once their numbers are copied into `matrix`. Row
    // lengths are not compared here; from_matrix receives the rows as they are.
    std::vector<Ref> rows = to_items(a[0], "matrix");
    matrix.reserve(rows.size());
    for (const Ref& row : rows) matrix.push_back(to_f64_vec(row.get(), "matrix"));
  }
  const double scale = to_f64_or(a[1], 1.0, "scale");
  auto qubo = QuboObservable::from_matrix(matrix, scale);
  if (!qubo) throw_observable_error(qubo.error());
  return new_qubo_object(std::move(*qubo));
}

// Shows the size only, such as Qubo(num_vars=4), so the text stays short for large problems. The
// handle needs no null test: new_qubo_object fills it with make_shared.
PyObject* qubo_repr(PyObject* self) {
  return from_str(fill("Qubo(num_vars={})", payload<QuboHandle>(self)->num_vars())).release();
}

PyObject* qubo_get_num_vars(PyObject* self, void*) { return from_u64(payload<QuboHandle>(self)->num_vars()).release(); }

// Follows the same steps as qubo_new, with the same defaults, but makes the object from the type
// Python passes in. The slot order must match the names in the signature here too.
PyObject* ising_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"Ising", {"num_vars", "fields", "couplings", "constant", "scale"}, 1};
  auto a = bind_tuple<5>(sig, args, kwargs);
  const std::uint64_t num_vars = to_u64(a[0], "num_vars");
  std::vector<LinearInput> fields = pairs_arg(a[1], "fields");
  std::vector<QuadraticInput> couplings = triples_arg(a[2], "couplings");
  const double constant = to_f64_or(a[3], 0.0, "constant");
  const double scale = to_f64_or(a[4], 1.0, "scale");
  auto ising = IsingObservable::create(num_vars, std::move(fields), std::move(couplings), constant, scale);
  if (!ising) throw_observable_error(ising.error());
  return make_object<IsingHandle>(type, std::make_shared<const IsingObservable>(std::move(*ising))).release();
}

PyObject* ising_repr(PyObject* self) {
  return from_str(fill("Ising(num_vars={})", payload<IsingHandle>(self)->num_vars())).release();
}

PyObject* ising_get_num_vars(PyObject* self, void*) {
  return from_u64(payload<IsingHandle>(self)->num_vars()).release();
}

// Stores just the callable, with a reference of its own; nothing is called or cached at this
// point. The test for a callable comes first, so a wrong argument fails at construction and not at
// the first evaluation.
PyObject* cached_cost_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"CachedCost", {"cost_fn"}, 1};
  auto a = bind_tuple<1>(sig, args, kwargs);
  if (!PyCallable_Check(a[0])) throw_error(PyExc_TypeError, "CachedCost expects a callable (bitstring -> float)");
  return make_object<Ref>(type, Ref::borrow(a[0])).release();
}

// A fixed text that does not ask the callable for its repr, so a callable that refers back to this
// object cannot cause recursion.
PyObject* cached_cost_repr(PyObject*) { return from_str("CachedCost(<callable>)").release(); }

// The held callable can close a cycle back to this object, so the collector must
// see it. No tp_clear: the object is immutable and not callable, so a cycle through
// it always passes an object that the collector can clear.
int cached_cost_traverse(PyObject* self, visitproc visit, void* arg) {
  // An instance of a heap type owns a reference to its type, so the collector has to be told of
  // that one as well. Py_VISIT returns from this function at once when the visitor gives a nonzero
  // result.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(payload<Ref>(self).get());
  return 0;
}

// These flags select the call form (self, args, nargs, kwnames), which the functions passed to
// fast must have.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// CPython keeps pointers into this table, so it must live as long as the type. In the doc text,
// the part before the "--" line becomes the signature shown by inspect.
PyMethodDef qubo_methods[] = {
    {"from_matrix", fast<qubo_from_matrix>(),
     kFast | METH_STATIC,
     "from_matrix(matrix, scale=1.0)\n--\n\n"
     "Builds a Qubo from a dense square matrix Q (a sequence of rows), evaluating f(x) = x^T Q x, times scale. "
     "The diagonal becomes the linear part (x_i^2 = x_i) and Q[i][j] + Q[j][i] the coupling of x_i and x_j."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes num_vars read-only, in keeping with the const observable behind it.
PyGetSetDef qubo_getset[] = {
    {"num_vars", entry<qubo_get_num_vars>, nullptr, "Number of variables the observable is defined over.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef ising_getset[] = {
    {"num_vars", entry<ising_get_num_vars>, nullptr, "Number of variables the observable is defined over.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The static is tested and set without a lock, so the caller must hold the GIL. If make_type
// throws, `type` stays null and the next call tries again.
PyTypeObject* qubo_type() {
  static PyTypeObject* type = nullptr;
  if (!type) {
    static PyType_Slot slots[] = {
        {Py_tp_doc,
         const_cast<char*>(
             "Qubo(num_vars, linear=None, quadratic=None, constant=0.0, scale=1.0)\n--\n\n"
             "A QUBO cost over bits x_i in {0, 1}: f(x) = scale * (sum linear[i] x_i + sum w x_i x_j + constant), "
             "with linear a list of (i, w) pairs and quadratic a list of (i, j, w) triples, i != j.\n\n"
             "The optimizers maximise the cost, so a minimisation problem takes scale=-1.0. Bits are read as the "
             "simulator and Qiskit write them: most significant bit left, the right-most bit is variable 0.")},
        {Py_tp_new, reinterpret_cast<void*>(entry<qubo_new>)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<QuboHandle>)},
        {Py_tp_repr, reinterpret_cast<void*>(entry<qubo_repr>)},
        {Py_tp_methods, qubo_methods},
        {Py_tp_getset, qubo_getset},
        {0, nullptr},
    };
    // The handle type must be the same in the object size, in dealloc_object and in each payload
    // call. No GC flag is set, since the observable is built from numbers alone.
    static PyType_Spec spec = {"zelvara.Qubo", sizeof(Object<QuboHandle>), 0, Py_TPFLAGS_DEFAULT, slots};
    type = make_type(spec);
  }
  return type;
}

PyTypeObject* ising_type() {
  static PyTypeObject* type = nullptr;
  if (!type) {
    static PyType_Slot slots[] = {
        {Py_tp_doc,
         const_cast<char*>(
             "Ising(num_vars, fields=None, couplings=None, constant=0.0, scale=1.0)\n--\n\n"
             "An Ising cost over spins z_i = 1 - 2 x_i in {+1, -1} (bit 0 is +1, bit 1 is -1): "
             "f(z) = scale * (sum fields[i] z_i + sum J z_i z_j + constant), with fields a list of (i, h) pairs and "
             "couplings a list of (i, j, J) triples.\n\n"
             "Sign convention and bit order as for Qubo: the optimizers maximise, and the right-most bit is "
             "spin 0.")},
        {Py_tp_new, reinterpret_cast<void*>(entry<ising_new>)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<IsingHandle>)},
        {Py_tp_repr, reinterpret_cast<void*>(entry<ising_repr>)},
        {Py_tp_getset, ising_getset},
        {0, nullptr},
    };
    static PyType_Spec spec = {"zelvara.Ising", sizeof(Object<IsingHandle>), 0, Py_TPFLAGS_DEFAULT, slots};
    type = make_type(spec);
  }
  return type;
}

PyTypeObject* cached_cost_type() {
  static PyTypeObject* type = nullptr;
  if (!type) {
    static PyType_Slot slots[] = {
        {Py_tp_doc,
         const_cast<char*>(
             "CachedCost(cost_fn)\n--\n\n"
             "Memoises a Python cost callable (bitstring -> float) across a whole optimization, so that each "
             "distinct bitstring is evaluated at most once; a bare callable is deduplicated only within one batch. "
             "cost_fn must be pure, since a cached value is reused for the rest of the optimization, and the cache "
             "grows with the number of distinct bitstrings seen (at most 2 to the number of qubits).")},
        {Py_tp_new, reinterpret_cast<void*>(entry<cached_cost_new>)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<Ref>)},
        {Py_tp_traverse, reinterpret_cast<void*>(cached_cost_traverse)},
        {Py_tp_repr, reinterpret_cast<void*>(entry<cached_cost_repr>)},
        {0, nullptr},
    };
    // Py_TPFLAGS_HAVE_GC and the tp_traverse slot go together: the flag requires a traverse
    // function.
    static PyType_Spec spec = {"zelvara.CachedCost", sizeof(Object<Ref>), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    type = make_type(spec);
  }
  return type;
}

// The result is one more owner of the observable, so it stays valid after the Python object is
// gone. Null means "some other kind of cost" and sets no Python error.
zelvara_observable::SharedCostObservable native_observable(PyObject* o) {
  if (is_instance(o, qubo_type())) return payload<QuboHandle>(o);
  if (is_instance(o, ising_type())) return payload<IsingHandle>(o);
  return nullptr;
}

// The pointer is good for as long as `o` lives, because the held callable is not replaced after
// construction. A caller that needs it longer must take its own reference.
PyObject* cached_cost_callable(PyObject* o) {
  if (!is_instance(o, cached_cost_type())) return nullptr;
  return payload<Ref>(o).get();
}

void add_observable_classes(PyObject* module) {
  add_type(module, "Qubo", qubo_type());
  add_type(module, "Ising", ising_type());
  add_type(module, "CachedCost", cached_cost_type());
}

}  // namespace zelvara_bindings
