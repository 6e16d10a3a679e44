#include "py/interrupts.hpp"

#include <csignal>
#include <optional>
#include <utility>

#include "py/exception.hpp"

namespace zelvara_py {

bool on_main_thread() {
  Ref name = Ref::steal(PyUnicode_FromString("threading"));
  Ref threading = name ? Ref::steal(PyImport_GetModule(name.get())) : Ref();
  Ref main = threading ? Ref::steal(PyObject_GetAttrString(threading.get(), "_main_thread")) : Ref();
  Ref ident = main ? Ref::steal(PyObject_GetAttrString(main.get(), "_ident")) : Ref();
  const unsigned long main_ident = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
  PyErr_Clear();
  return !ident || main_ident == PyThread_get_thread_ident();
}

namespace {

// Touched only on the main thread with the lock held.
bool holding = false;
bool recorded = false;

PyObject* record(PyObject*, PyObject*) {
  recorded = true;
  Py_RETURN_NONE;
}

PyMethodDef record_method{"held_interrupt", record, METH_VARARGS, nullptr};

// The interpreter's own signal module, loaded at start-up.
Ref signal_module() {
  Ref name = Ref::steal(PyUnicode_FromString("_signal"));
  Ref module = name ? Ref::steal(PyImport_GetModule(name.get())) : Ref();
  if (module || PyErr_Occurred()) return module;
  return Ref::steal(PyImport_ImportModule("_signal"));
}

// Installs `handler` for SIGINT; false with the error set when that fails. The
// interpreter first runs the handler of a SIGINT that is still pending.
bool set_handler(PyObject* module, PyObject* handler) {
  return bool(Ref::steal(PyObject_CallMethod(module, "signal", "iO", SIGINT, handler)));
}

// Puts the handler back when the held work ends, also when it ends by a C++
// exception, and raises a recorded SIGINT again; the work's own failure stays
// the error set.
class Hold {
 public:
  Hold(Ref module, Ref handler) : module_(std::move(module)), handler_(std::move(handler)) {
    holding = true;
    recorded = false;
  }
  ~Hold() {
    std::optional<PyException> failure;
    if (PyErr_Occurred()) failure = PyException::fetch();
    if (!set_handler(module_.get(), handler_.get())) discard_error();
    holding = false;
    if (std::exchange(recorded, false)) PyErr_SetInterruptEx(SIGINT);
    if (failure) failure->restore();
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  Ref module_, handler_;
};

}  // namespace

bool with_interrupts_held(const std::function<bool()>& body) {
  if (holding || !on_main_thread()) return body();
  Ref module = signal_module();
  Ref handler = module ? Ref::steal(PyObject_CallMethod(module.get(), "getsignal", "i", SIGINT)) : Ref();
  if (!handler) return false;
  if (!PyCallable_Check(handler.get())) return body();
  Ref recorder = Ref::steal(PyCFunction_New(&record_method, nullptr));
  // A SIGINT that came before the hold is raised here, before the work begins.
  if (!recorder || !set_handler(module.get(), recorder.get())) return false;
  bool ok = false;
  {
    Hold hold(std::move(module), std::move(handler));
    ok = body();
  }
  std::optional<PyException> failure;
  if (!ok) failure = PyException::fetch();
  if (PyErr_CheckSignals() == 0) {
    // The handler did not raise: the work's own outcome stands.
    if (failure) failure->restore();
    return ok;
  }
  if (failure) {
    PyException interrupt = PyException::fetch();
    PyException_SetContext(interrupt.value(), failure->value() ? Py_NewRef(failure->value()) : nullptr);
    interrupt.restore();
  }
  return false;
}

}  // namespace zelvara_py
