/*
 * Two Python heap types are built here, each wrapping a C++ data struct that is filled before the
 * object exists and never changed by this code afterwards. An entry point hands a finished struct
 * to new_run_result or new_train_result, which moves it into an object of the lazily created type.
 * From then on Python reaches the data through getters that turn one field at a time into a new
 * reference, or through the repr. Only RunResult holds a Python object, its counts, so only that
 * type takes part in cyclic garbage collection.
 */
#include "bindings/results.hpp"

#include "bindings/module.hpp"
#include "py/args.hpp"
#include "py/boundary.hpp"
#include "py/exception.hpp"
#include "py/types.hpp"
#include "support/fault.hpp"
#include "support/text.hpp"

namespace zelvara_bindings {

using namespace zelvara_py;
using zelvara_support::fill;
using zelvara_support::quote;

// Strings go through quote, while the seed is optional and passes through format_optional so that
// a run without one still prints. The counts are left out of the text.
std::string run_result_repr(const RunResultData& data) {
  return fill("RunResult(id={}, seed={}, backend={}, infrastructure={})", quote(data.id),
              zelvara_support::format_optional(data.seed, zelvara_support::format_uint), quote(data.backend),
              quote(data.infrastructure));
}

// The parameter list is joined by hand and passed to fill as one ready string. The fitness history
// is left out, and only its owner's other fields appear. With two parameters the text has one
// separator, and with none it is "[]".
std::string train_result_repr(const TrainResultData& data) {
  std::string params = "[";
  for (std::size_t i = 0; i < data.best_params.size(); ++i) {
    if (i) params += ", ";
    params += zelvara_support::format_float_debug(data.best_params[i]);
  }
  params += "]";
  return fill("TrainResult(id={}, best_fitness={}, iterations_run={}, converged={}, seed={}, best_params={})",
              quote(data.id), data.best_fitness, static_cast<std::uint64_t>(data.iterations_run),
              data.converged ? "true" : "false", data.seed, params);
}

namespace {

// PyList_New leaves its slots null and PyList_SET_ITEM steals the reference it is given, hence the
// release() on each float. The list must not reach Python before the loop has filled every slot.
// An empty vector gives an empty list.
Ref float_list(const std::vector<double>& values) {
  Ref list = check(Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size()))));
  for (std::size_t i = 0; i < values.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), from_f64(values[i]).release());
  return list;
}

// The reference points into the Python object itself, so it is valid only while self is alive. The
// getters below use it within a single call.
const RunResultData& run_data(PyObject* self) { return payload<RunResultData>(self); }
const TrainResultData& train_data(PyObject* self) { return payload<TrainResultData>(self); }

// A type created from a spec would otherwise inherit object's tp_new, and calling RunResult()
// would then give an object whose payload was never constructed. Instances therefore come from
// new_run_result, which does not pass through this slot.
PyObject* run_result_new(PyTypeObject*, PyObject*, PyObject*) {
  return raise(PyExc_TypeError, "No constructor defined for RunResult");
}

PyObject* train_result_new(PyTypeObject*, PyObject*, PyObject*) {
  return raise(PyExc_TypeError, "No constructor defined for TrainResult");
}

PyObject* run_result_repr_slot(PyObject* self) { return from_str(run_result_repr(run_data(self))).release(); }
PyObject* train_result_repr_slot(PyObject* self) { return from_str(train_result_repr(train_data(self))).release(); }

// This hands out another reference to the same list or dict, not a copy, so a change made by the
// caller shows up in later reads of counts.
PyObject* run_get_counts(PyObject* self, void*) { return run_data(self).counts.clone().release(); }
PyObject* run_get_id(PyObject* self, void*) { return from_str(run_data(self).id).release(); }
PyObject* run_get_seed(PyObject* self, void*) {
  const auto& seed = run_data(self).seed;
  // A getter must return a reference the caller owns, so None is borrowed into a Ref first and
  // then released, just like a fresh integer. The test is for presence, so a seed of 0 is reported
  // as 0 and not as None.
  return seed ? from_u64(*seed).release() : Ref::borrow(Py_None).release();
}
PyObject* run_get_backend(PyObject* self, void*) { return from_str(run_data(self).backend).release(); }
PyObject* run_get_infrastructure(PyObject* self, void*) {
  return from_str(run_data(self).infrastructure).release();
}

// The counts may come to hold the result itself, so the collector must see them.
// No tp_clear: the object is immutable, and a cycle through it always passes the
// counts' own list or dict, which the collector can clear.
int run_result_traverse(PyObject* self, visitproc visit, void* arg) {
  // An instance of a heap type owns a reference to its type, and the collector has to be told
  // about it as well as about counts.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(payload<RunResultData>(self).counts.get());
  return 0;
}

// Each read builds a new list from the vector, so editing the returned list does not alter the
// result. This differs from counts, and it makes repeated reads cost time in proportion to the
// length.
PyObject* train_get_best_params(PyObject* self, void*) { return float_list(train_data(self).best_params).release(); }
PyObject* train_get_best_fitness(PyObject* self, void*) { return from_f64(train_data(self).best_fitness).release(); }
PyObject* train_get_iterations_run(PyObject* self, void*) {
  return from_u64(train_data(self).iterations_run).release();
}
PyObject* train_get_converged(PyObject* self, void*) {
  return Ref::borrow(train_data(self).converged ? Py_True : Py_False).release();
}
PyObject* train_get_fitness_history(PyObject* self, void*) {
  return float_list(train_data(self).fitness_history).release();
}
PyObject* train_get_seed(PyObject* self, void*) { return from_u64(train_data(self).seed).release(); }
PyObject* train_get_id(PyObject* self, void*) { return from_str(train_data(self).id).release(); }

// The null setters make the properties read-only, so assigning to one raises AttributeError. The
// table must have static storage because the type's descriptors keep pointing into it, and the
// all-null row marks its end.
PyGetSetDef run_result_getset[] = {
    {"counts", entry<run_get_counts>, nullptr,
     "The measurement counts: a list of dict[str, int], one per circuit, for a single-QPU run; one merged dict "
     "for a run over several QPUs.",
     nullptr},
    {"id", entry<run_get_id>, nullptr, "The run identifier used for logging and for names derived from it.",
     nullptr},
    {"seed", entry<run_get_seed>, nullptr,
     "The effective seed of shot sampling, given by the caller or drawn from operating-system entropy; None only "
     "for the real-QPU infrastructure \"vorq\".",
     nullptr},
    {"backend", entry<run_get_backend>, nullptr, "The backend argument as passed (for instance \"aer\", \"zelvara\").",
     nullptr},
    {"infrastructure", entry<run_get_infrastructure>, nullptr,
     "The infrastructure argument as passed (\"local\", \"nalvo\", \"vorq\").", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef train_result_getset[] = {
    {"best_params", entry<train_get_best_params>, nullptr, "The best parameter vector found.", nullptr},
    {"best_fitness", entry<train_get_best_fitness>, nullptr, "The fitness of best_params; higher is better.",
     nullptr},
    {"iterations_run", entry<train_get_iterations_run>, nullptr,
     "The generations or iterations actually run, fewer than the budget when an early stop fired.", nullptr},
    {"converged", entry<train_get_converged>, nullptr, "Whether the optimizer's convergence criterion was met.",
     nullptr},
    {"fitness_history", entry<train_get_fitness_history>, nullptr,
     "The best fitness at the end of each generation or iteration, in order.", nullptr},
    {"seed", entry<train_get_seed>, nullptr,
     "The effective seed that drove the optimizer (and, on the native backend, shot sampling): the explicit seed, "
     "else the optimizer object's seed, else a fresh value from operating-system entropy.",
     nullptr},
    {"id", entry<train_get_id>, nullptr,
     "The run identifier: the caller's id prefix followed by \"_\" and a UUID.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The type is created on the first call and kept for the life of the process. If make_type throws,
// the pointer stays null and the next call tries again. Callers hold the interpreter lock, which
// also guards the pointer.
PyTypeObject* run_result_type() {
  static PyTypeObject* type = nullptr;
  if (!type) {
    static PyType_Slot slots[] = {
        {Py_tp_doc,
         const_cast<char*>(
             "The result of run_quantum_circuit: the counts plus the manifest that lets a run be logged and "
             "replayed. counts is a list of dictionaries for a single-QPU run and one merged dictionary for a "
             "distributed run; feeding seed back reproduces the counts on the native, Aer and nalvo backends.")},
        {Py_tp_new, reinterpret_cast<void*>(entry<run_result_new>)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<RunResultData>)},
        {Py_tp_traverse, reinterpret_cast<void*>(run_result_traverse)},
        {Py_tp_repr, reinterpret_cast<void*>(entry<run_result_repr_slot>)},
        {Py_tp_getset, run_result_getset},
        {0, nullptr},
    };
    // The GC flag goes with the traverse slot above: counts is a mutable container that may lead
    // back to this object. The basic size covers the object header together with the payload.
    static PyType_Spec spec = {"zelvara.RunResult", sizeof(Object<RunResultData>), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    type = make_type(spec);
  }
  return type;
}

PyTypeObject* train_result_type() {
  static PyTypeObject* type = nullptr;
  if (!type) {
    static PyType_Slot slots[] = {
        {Py_tp_doc,
         const_cast<char*>("The result of train and zelvara.qml.train: the optimization outcome plus the effective "
                           "seed, so that a training can be reported and reproduced.")},
        {Py_tp_new, reinterpret_cast<void*>(entry<train_result_new>)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<TrainResultData>)},
        {Py_tp_repr, reinterpret_cast<void*>(entry<train_result_repr_slot>)},
        {Py_tp_getset, train_result_getset},
        {0, nullptr},
    };
    // There is no GC flag and no traverse slot, because TrainResultData holds plain C++ values and
    // no Python reference that could form a cycle. A Python object added to the struct would need
    // both.
    static PyType_Spec spec = {"zelvara.TrainResult", sizeof(Object<TrainResultData>), 0, Py_TPFLAGS_DEFAULT,
                               slots};
    type = make_type(spec);
  }
  return type;
}

Ref new_run_result(RunResultData data) {
  // The check comes before the object is made, because the counts getter clones the reference
  // without testing it for null.
  if (!data.counts) zelvara_support::fault("RunResult built without counts");
  return make_object<RunResultData>(run_result_type(), std::move(data));
}

Ref new_train_result(TrainResultData data) {
  return make_object<TrainResultData>(train_result_type(), std::move(data));
}

void add_result_classes(PyObject* module) {
  add_type(module, "RunResult", run_result_type());
  add_type(module, "TrainResult", train_result_type());
}

}  // namespace zelvara_bindings
