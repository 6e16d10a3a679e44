/*
 * Exposes three optimizer settings structs as Python objects with writable properties. A
 * constructor starts from the struct's C++ defaults and overwrites the fields whose argument was
 * passed. After that, getters and setters generated per field read and write the payload in place,
 * and the closure of a property table entry carries the name used in error messages. Constructors
 * and setters share their converters, so a value is read the same way on both paths. The QNG
 * object also owns a Python callable, which is why it takes part in garbage collection while the
 * other two do not.
 */
#include "bindings/optimizers.hpp"

#include <tuple>
#include <utility>

#include "bindings/module.hpp"
#include "py/args.hpp"
#include "py/boundary.hpp"
#include "py/exception.hpp"
#include "py/types.hpp"
#include "support/text.hpp"

namespace zelvara_bindings {

using namespace zelvara_py;
using zelvara_support::fill;

namespace {

// Conversions shared by the constructors and the setters; `name` is the
// parameter or property at fault.

std::optional<std::uint64_t> to_seed(PyObject* o, const char* name) {
  // None means that no seed is pinned, which differs from a seed of 0: None gives an empty
  // optional, 0 gives an optional holding 0.
  if (o == Py_None) return std::nullopt;
  return to_u64(o, name);
}

// Turns (-1.0, 2.0) into {-1.0, 2.0}. The two ends are not compared with each other here.
std::pair<double, double> to_bounds(PyObject* o, const char* name) {
  // Only a tuple or a subclass of it passes; a list is refused. The unchecked PyTuple macros below
  // depend on this test, and on the size test for items 0 and 1.
  if (!PyTuple_Check(o)) throw_conversion_error(o, "PyTuple", name);
  const Py_ssize_t size = PyTuple_GET_SIZE(o);
  if (size != 2)
    throw_error(PyExc_ValueError, fill("argument '{}': expected a tuple of 2 items, got {}", name,
                                       static_cast<std::uint64_t>(size)));
  const double lb = to_f64(PyTuple_GET_ITEM(o, 0), name);
  const double ub = to_f64(PyTuple_GET_ITEM(o, 1), name);
  return {lb, ub};
}

// PyTuple_Pack takes its own references to the items, so `first` and `second` still release theirs
// on return. If it fails, check turns the null result into an exception.
Ref bounds_object(double lb, double ub) {
  Ref first = from_f64(lb);
  Ref second = from_f64(ub);
  return check(Ref::steal(PyTuple_Pack(2, first.get(), second.get())));
}

// Both branches give a Ref that owns its reference, None included, because callers release the
// result to Python as a new reference.
Ref seed_object(const std::optional<std::uint64_t>& seed) {
  return seed ? from_u64(*seed) : Ref::borrow(Py_None);
}

// Python reports `del obj.name` by calling the setter with a null value. Setters call this before
// anything else, since the converters and Ref::borrow expect a real object.
void refuse_delete(PyObject* value) {
  if (!value) throw_error(PyExc_AttributeError, "can't delete attribute");
}

// Generic properties: the closure of each getset entry is the property's name.
const char* name_of(void* closure) { return static_cast<const char*>(closure); }

// M points to a field of S or of the optimizer settings it extends.
template <typename S, auto M>
PyObject* get_u32(PyObject* self, void*) {
  // M is a template argument, so each property gets its own function with the field fixed at
  // compile time; the closure is not needed for reading.
  return from_u64(payload<S>(self).*M).release();
}
template <typename S, auto M>
int set_u32(PyObject* self, PyObject* value, void* closure) {
  refuse_delete(value);
  // The conversion comes before the payload is touched, so a refused value leaves the old setting
  // in place.
  const std::uint32_t v = to_u32(value, name_of(closure));
  payload<S>(self).*M = v;
  return 0;
}

template <typename S, auto M>
PyObject* get_f64(PyObject* self, void*) {
  return from_f64(payload<S>(self).*M).release();
}
// The same order as in set_u32: refuse deletion, convert, then write.
template <typename S, auto M>
int set_f64(PyObject* self, PyObject* value, void* closure) {
  refuse_delete(value);
  const double v = to_f64(value, name_of(closure));
  payload<S>(self).*M = v;
  return 0;
}

template <typename S>
PyObject* get_seed(PyObject* self, void*) {
  return seed_object(payload<S>(self).seed).release();
}
// Assigning None removes a pinned seed, and assigning an integer pins it, as in the constructor.
template <typename S>
int set_seed(PyObject* self, PyObject* value, void* closure) {
  refuse_delete(value);
  const auto v = to_seed(value, name_of(closure));
  payload<S>(self).seed = v;
  return 0;
}

template <typename S>
PyObject* get_bounds(PyObject* self, void*) {
  // Two C++ fields appear as one Python tuple. It is built anew on each read, so it is a snapshot
  // and does not follow later changes.
  const S& s = payload<S>(self);
  return bounds_object(s.lb, s.ub).release();
}
template <typename S>
int set_bounds(PyObject* self, PyObject* value, void* closure) {
  refuse_delete(value);
  // Both ends are converted before either is written. With (0.0, "x") the second conversion fails
  // and lb keeps its old value, so a half-updated pair cannot arise.
  const auto [lb, ub] = to_bounds(value, name_of(closure));
  S& s = payload<S>(self);
  s.lb = lb;
  s.ub = ub;
  return 0;
}

PyObject* get_variance_function(PyObject* self, void*) {
  const Ref& f = payload<QngSettings>(self).variance_function;
  // The reference can be empty after qng_clear has run; None is returned then, because a getter
  // must not return null without an error set.
  return Ref::borrow(f ? f.get() : Py_None).release();
}
// The object is stored as given, with no conversion, so the property name in the closure goes
// unused. None is stored as an object and does not make the Ref empty.
int set_variance_function(PyObject* self, PyObject* value, void*) {
  refuse_delete(value);
  // Replacing the reference may run arbitrary code (a finaliser); the new one is
  // in place first.
  Ref old = std::exchange(payload<QngSettings>(self).variance_function, Ref::borrow(value));
  return 0;
}

// The declared return type settles which function pointer entry<F> yields, so the tables below
// need no casts. setter_of does the same for setters.
template <auto F>
getter getter_of() {
  return entry<F>;
}
template <auto F>
setter setter_of() {
  return entry<F>;
}

constexpr const char kSeedDoc[] =
    "An optional seed pinned on the optimizer object, used by train and qml.train when the call itself passes no "
    "seed; when neither gives one, a fresh value from operating-system entropy is used; None by default.";

// The closure field of PyGetSetDef is a void*, to which a const char* does not convert. name_of
// puts the const back, and the literal is only read.
char* name_arg(const char* name) { return const_cast<char*>(name); }

// DE

PyObject* de_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The trailing 0 means that no argument is required, so DE() is valid. The position of a name
  // here is its index in `a` below, and the template count of bind_tuple must equal the number of
  // names.
  static const Signature sig{"DE", {"generations", "population_size", "tolerance", "patience", "seed"}, 0};
  auto a = bind_tuple<5>(sig, args, kwargs);
  // Starts with the defaults set by the DeSettings constructor. A null slot means "not passed" and
  // keeps the default: DE(patience=5) changes patience to 5 and leaves generations at 100,
  // population_size at 50 and tolerance at 0.01. An explicit None is not a null slot and goes to
  // the converter, where to_seed accepts it.
  DeSettings s;
  if (a[0]) s.generations = to_u32(a[0], "generations");
  if (a[1]) s.population_size = to_u32(a[1], "population_size");
  if (a[2]) s.tolerance = to_f64(a[2], "tolerance");
  if (a[3]) s.patience = to_u32(a[3], "patience");
  if (a[4]) s.seed = to_seed(a[4], "seed");
  return make_object<DeSettings>(type, s).release();
}

// The field in the getter, the field in the setter and the two name strings of an entry must
// agree. A wrong closure name would still compile, but errors would then blame another property.
PyGetSetDef de_getset[] = {
    {"generations", getter_of<get_u32<DeSettings, &DeSettings::generations>>(),
     setter_of<set_u32<DeSettings, &DeSettings::generations>>(), nullptr, name_arg("generations")},
    {"population_size", getter_of<get_u32<DeSettings, &DeSettings::population_size>>(),
     setter_of<set_u32<DeSettings, &DeSettings::population_size>>(), nullptr, name_arg("population_size")},
    {"tolerance", getter_of<get_f64<DeSettings, &DeSettings::tolerance>>(),
     setter_of<set_f64<DeSettings, &DeSettings::tolerance>>(),
     "The least rise of the best fitness over the last `patience` generations below which the run stops early; a "
     "threshold in fitness units, not on the spread of the population.",
     name_arg("tolerance")},
    {"patience", getter_of<get_u32<DeSettings, &DeSettings::patience>>(),
     setter_of<set_u32<DeSettings, &DeSettings::patience>>(),
     "The number of generations over which that rise is measured; no early stop can happen before generation "
     "`patience`; 20 by default.",
     name_arg("patience")},
    {"seed", getter_of<get_seed<DeSettings>>(), setter_of<set_seed<DeSettings>>(), kSeedDoc, name_arg("seed")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PSO

PyObject* pso_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"PSO",
                             {"generations", "population_size", "bounds", "inertia_weight", "cognitive_weight",
                              "social_weight", "tolerance", "seed"},
                             0};
  // Eight names, eight slots: adding a setting means changing the signature, this count, the lines
  // below and pso_getset together.
  auto a = bind_tuple<8>(sig, args, kwargs);
  PsoSettings s;
  if (a[0]) s.generations = to_u32(a[0], "generations");
  if (a[1]) s.population_size = to_u32(a[1], "population_size");
  // std::tie assigns both ends from the returned pair: bounds=(0.0, 1.0) sets lb to 0.0 and ub to
  // 1.0. Without the argument the pair stays at -kPi and kPi.
  if (a[2]) std::tie(s.lb, s.ub) = to_bounds(a[2], "bounds");
  if (a[3]) s.inertia_weight = to_f64(a[3], "inertia_weight");
  if (a[4]) s.cognitive_weight = to_f64(a[4], "cognitive_weight");
  if (a[5]) s.social_weight = to_f64(a[5], "social_weight");
  if (a[6]) s.tolerance = to_f64(a[6], "tolerance");
  if (a[7]) s.seed = to_seed(a[7], "seed");
  return make_object<PsoSettings>(type, s).release();
}

// lb and ub have no properties of their own; Python reaches them through "bounds", which replaces
// both at once.
PyGetSetDef pso_getset[] = {
    {"generations", getter_of<get_u32<PsoSettings, &PsoSettings::generations>>(),
     setter_of<set_u32<PsoSettings, &PsoSettings::generations>>(), nullptr, name_arg("generations")},
    {"population_size", getter_of<get_u32<PsoSettings, &PsoSettings::population_size>>(),
     setter_of<set_u32<PsoSettings, &PsoSettings::population_size>>(), nullptr, name_arg("population_size")},
    {"bounds", getter_of<get_bounds<PsoSettings>>(), setter_of<set_bounds<PsoSettings>>(), nullptr,
     name_arg("bounds")},
    {"inertia_weight", getter_of<get_f64<PsoSettings, &PsoSettings::inertia_weight>>(),
     setter_of<set_f64<PsoSettings, &PsoSettings::inertia_weight>>(), nullptr, name_arg("inertia_weight")},
    {"cognitive_weight", getter_of<get_f64<PsoSettings, &PsoSettings::cognitive_weight>>(),
     setter_of<set_f64<PsoSettings, &PsoSettings::cognitive_weight>>(), nullptr, name_arg("cognitive_weight")},
    {"social_weight", getter_of<get_f64<PsoSettings, &PsoSettings::social_weight>>(),
     setter_of<set_f64<PsoSettings, &PsoSettings::social_weight>>(), nullptr, name_arg("social_weight")},
    {"tolerance", getter_of<get_f64<PsoSettings, &PsoSettings::tolerance>>(),
     setter_of<set_f64<PsoSettings, &PsoSettings::tolerance>>(), nullptr, name_arg("tolerance")},
    {"seed", getter_of<get_seed<PsoSettings>>(), setter_of<set_seed<PsoSettings>>(), kSeedDoc, name_arg("seed")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// QNG

PyObject* qng_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Only the first name, variance_function, is required; the other six keep the QngSettings
  // defaults when not passed.
  static const Signature sig{"QNG",
                             {"variance_function", "max_iters", "bounds", "learning_rate", "finite_difference_step",
                              "tikhonov_reg", "seed"},
                             1};
  auto a = bind_tuple<7>(sig, args, kwargs);
  QngSettings s;
  // The argument is borrowed from the call, so the settings take their own reference to outlive
  // it. No null test is needed, since the signature makes this argument required.
  s.variance_function = Ref::borrow(a[0]);
  if (a[1]) s.max_iters = to_u32(a[1], "max_iters");
  if (a[2]) std::tie(s.lb, s.ub) = to_bounds(a[2], "bounds");
  if (a[3]) s.learning_rate = to_f64(a[3], "learning_rate");
  if (a[4]) s.finite_difference_step = to_f64(a[4], "finite_difference_step");
  if (a[5]) s.tikhonov_reg = to_f64(a[5], "tikhonov_reg");
  if (a[6]) s.seed = to_seed(a[6], "seed");
  // Moving the settings hands the callable's reference on to the new object instead of leaving a
  // second one in `s`.
  return make_object<QngSettings>(type, std::move(s)).release();
}

// The held function can close a cycle back to this object (and can be replaced),
// so the collector must both see it and be able to drop it.
int qng_traverse(PyObject* self, visitproc visit, void* arg) {
  // The object owns a reference to its heap type besides the callable, and the collector must be
  // told of both to count correctly.
  Py_VISIT(Py_TYPE(self));
  // Py_VISIT skips a null pointer, so this also works after qng_clear has emptied the field.
  Py_VISIT(payload<QngSettings>(self).variance_function.get());
  return 0;
}

int qng_clear(PyObject* self) {
  // The field is emptied first, and the reference is dropped when `old` goes out of scope.
  // Dropping it may run Python code that reaches this object again; that code then finds an empty
  // Ref and not a dying callable. A second call finds nothing left to drop.
  Ref old = std::move(payload<QngSettings>(self).variance_function);
  return 0;
}

PyGetSetDef qng_getset[] = {
    {"variance_function", getter_of<get_variance_function>(), setter_of<set_variance_function>(), nullptr,
     name_arg("variance_function")},
    {"max_iters", getter_of<get_u32<QngSettings, &QngSettings::max_iters>>(),
     setter_of<set_u32<QngSettings, &QngSettings::max_iters>>(), nullptr, name_arg("max_iters")},
    {"bounds", getter_of<get_bounds<QngSettings>>(), setter_of<set_bounds<QngSettings>>(), nullptr,
     name_arg("bounds")},
    {"learning_rate", getter_of<get_f64<QngSettings, &QngSettings::learning_rate>>(),
     setter_of<set_f64<QngSettings, &QngSettings::learning_rate>>(), nullptr, name_arg("learning_rate")},
    {"finite_difference_step", getter_of<get_f64<QngSettings, &QngSettings::finite_difference_step>>(),
     setter_of<set_f64<QngSettings, &QngSettings::finite_difference_step>>(), nullptr,
     name_arg("finite_difference_step")},
    {"tikhonov_reg", getter_of<get_f64<QngSettings, &QngSettings::tikhonov_reg>>(),
     setter_of<set_f64<QngSettings, &QngSettings::tikhonov_reg>>(), nullptr, name_arg("tikhonov_reg")},
    {"seed", getter_of<get_seed<QngSettings>>(), setter_of<set_seed<QngSettings>>(), kSeedDoc, name_arg("seed")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The type is made once and the same pointer returned from then on. The test and the assignment
// need the GIL, as there is no other lock.
PyTypeObject* de_type() {
  static PyTypeObject* type = nullptr;
  if (!type) {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("DE(generations=100, population_size=50, tolerance=0.01, patience=20, "
                                      "seed=None)\n--\n\n"
                                      "Differential Evolution optimizer configuration.")},
        {Py_tp_new, reinterpret_cast<void*>(entry<de_new>)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<DeSettings>)},
        {Py_tp_getset, de_getset},
        {0, nullptr},
    };
    // No GC flag and no traverse function: the payload holds numbers and an optional seed, with no
    // Python reference through which a cycle could pass.
    static PyType_Spec spec = {"zelvara.DE", sizeof(Object<DeSettings>), 0, Py_TPFLAGS_DEFAULT, slots};
    type = make_type(spec);
  }
  return type;
}

PyTypeObject* pso_type() {
  static PyTypeObject* type = nullptr;
  if (!type) {
    // "bounds=..." in the signature stands for the pair (-kPi, kPi) that the PsoSettings
    // constructor sets. The defaults are written out in this text as well, so a change there must
    // be repeated here.
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("PSO(generations=100, population_size=50, bounds=..., inertia_weight=0.5, "
                                      "cognitive_weight=1.0, social_weight=1.0, tolerance=0.01, seed=None)\n--\n\n"
                                      "Particle Swarm Optimization configuration.")},
        {Py_tp_new, reinterpret_cast<void*>(entry<pso_new>)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<PsoSettings>)},
        {Py_tp_getset, pso_getset},
        {0, nullptr},
    };
    static PyType_Spec spec = {"zelvara.PSO", sizeof(Object<PsoSettings>), 0, Py_TPFLAGS_DEFAULT, slots};
    type = make_type(spec);
  }
  return type;
}

PyTypeObject* qng_type() {
  static PyTypeObject* type = nullptr;
  if (!type) {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("QNG(variance_function, max_iters=100, bounds=..., learning_rate=0.1, "
                                      "finite_difference_step=0.1, tikhonov_reg=0.05, seed=None)\n--\n\n"
                                      "Quantum Natural Gradient optimizer configuration.")},
        {Py_tp_new, reinterpret_cast<void*>(entry<qng_new>)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<QngSettings>)},
        {Py_tp_traverse, reinterpret_cast<void*>(qng_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(qng_clear)},
        {Py_tp_getset, qng_getset},
        {0, nullptr},
    };
    // The GC flag needs qng_traverse. qng_clear is there as well because a cycle may run through
    // the held function, and emptying this field breaks it.
    static PyType_Spec spec = {"zelvara.QNG", sizeof(Object<QngSettings>), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    type = make_type(spec);
  }
  return type;
}

// Calls each type getter, which creates the type if nothing has asked for it before.
void add_optimizer_classes(PyObject* module) {
  add_type(module, "DE", de_type());
  add_type(module, "PSO", pso_type());
  add_type(module, "QNG", qng_type());
}

}  // namespace zelvara_bindings
