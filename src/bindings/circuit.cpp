/*
 * Makes native circuits and references to their free parameters available to Python as
 * zelvara.Circuit and zelvara.Param. A builder method binds its arguments, takes exclusive use of
 * the CircuitBox, converts the values and passes one gate instruction to push, which validates and
 * appends it and hands the same object back for chaining. Exports, len, repr and the properties
 * take shared use instead, so they can overlap with each other but not with a builder. Failures
 * travel as C++ exceptions up to the wrappers in the method and slot tables. Both Python types are
 * created on first request and kept for the life of the process.
 */
#include "bindings/circuit.hpp"

#include "bindings/module.hpp"
#include "py/args.hpp"
#include "py/boundary.hpp"
#include "py/exception.hpp"
#include "py/types.hpp"
#include "support/text.hpp"

namespace zelvara_bindings {

using namespace zelvara_py;
using zelvara_circuit::CircuitError;
using zelvara_circuit::GateInstruction;
using zelvara_circuit::GateParam;
using zelvara_circuit::ParameterizedCircuit;
using zelvara_support::fill;
namespace gate = zelvara_circuit::gate;

// Any number of readers may hold the box at once, but none while a builder does. The check throws
// before the count is raised, so a refused reader leaves the count as it was.
SharedUse::SharedUse(CircuitBox& box) : box_(box) {
  if (box.exclusive.load()) throw_error(PyExc_RuntimeError, "Already mutably borrowed");
  box.shared.fetch_add(1);
}

// Needs the box entirely free: a second builder and a running reader are both refused with a
// RuntimeError. The flag is set only once the check has passed, so a refusal does not disturb the
// current holder.
ExclusiveUse::ExclusiveUse(CircuitBox& box) : box_(box) {
  if (box.exclusive.load() || box.shared.load() > 0) throw_error(PyExc_RuntimeError, "Already borrowed");
  box.exclusive.store(true);
}

// Circuit errors of all kinds, from a rejected gate to an unreadable program, reach Python as
// ValueError with the circuit's own message.
void throw_circuit_error(const CircuitError& error) { throw_error(PyExc_ValueError, error.display()); }

// An omitted argument gives an empty list, so a circuit without free parameters can be exported
// with no arguments at all.
std::vector<double> params_arg(PyObject* o) {
  if (is_absent(o)) return {};
  return to_f64_vec(o, "params");
}

namespace {

CircuitBox& self_box(PyObject* self) { return payload<CircuitBox>(self); }

// Accepts either a Param, which stays a reference to be bound later, or anything Python can turn
// into a float. The Param test has to come first, as a Param has no float conversion.
GateParam angle_arg(PyObject* o, const char* arg) {
  if (is_instance(o, param_type())) return GateParam::param(payload<std::uint64_t>(o));
  const double v = PyFloat_AsDouble(o);
  // -1.0 is both a legal angle and the error mark of PyFloat_AsDouble, so only a pending Python
  // error tells them apart. rx(0, -1.0) therefore passes.
  if (v == -1.0 && PyErr_Occurred()) {
    // An error that error_is_ordinary turns down is passed on unchanged. The others are replaced
    // by a TypeError that names the argument.
    if (!zelvara_py::error_is_ordinary()) throw ErrorAlreadySet{};
    PyErr_Clear();
    throw_error(PyExc_TypeError, fill("argument '{}': angle must be a number or zelvara.Param", arg));
  }
  return GateParam::fixed(v);
}

// The last step of every builder method: validate, append, return self.
PyObject* push(PyObject* self, GateInstruction instruction) {
  auto pushed = self_box(self).circuit.try_push(std::move(instruction));
  if (!pushed) throw_circuit_error(pushed.error());
  // Python expects a method to return a reference that the caller owns, so self gets an extra one
  // here. Releasing a merely borrowed pointer would drop the circuit's count too far.
  return Ref::borrow(self).release();
}

// Shared body of the gates that take a single qubit, such as h and sdg. G is the instruction to
// build and Name the text for argument errors; each pair makes its own function with its own
// static signature.
template <typename G, const char* Name>
PyObject* one_qubit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{Name, {"qubit"}, 1};
  auto a = bind<1>(sig, args, nargs, kwnames);
  ExclusiveUse use(self_box(self));
  const std::uint64_t qubit = to_u64(a[0], "qubit");
  return push(self, G{qubit});
}

template <typename G, const char* Name>
PyObject* rotation(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{Name, {"qubit", "theta"}, 2};
  auto a = bind<2>(sig, args, nargs, kwnames);
  // Taken before the arguments are converted and held until the gate is appended. Converting an
  // angle can run a Python __float__ method, and if that method touches this same circuit it gets
  // a RuntimeError instead of changing the circuit halfway through.
  ExclusiveUse use(self_box(self));
  const std::uint64_t qubit = to_u64(a[0], "qubit");
  const GateParam theta = angle_arg(a[1], "theta");
  return push(self, G{qubit, theta});
}

// Argument names for two_qubit. Cx and Cz take theirs by control and target, swap by q0 and q1,
// and the names are also the keywords that Python callers use.
constexpr const char* kControlTarget[] = {"control", "target"};
constexpr const char* kPair[] = {"q0", "q1"};

// Shared body of the two-qubit gates without an angle. Names supplies both keywords and also the
// names in conversion errors, so the two cannot drift apart. Whether the pair is valid for the
// circuit is left to push.
template <typename G, const char* Name, const char* const* Names>
PyObject* two_qubit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{Name, {Names[0], Names[1]}, 2};
  auto a = bind<2>(sig, args, nargs, kwnames);
  ExclusiveUse use(self_box(self));
  const std::uint64_t q0 = to_u64(a[0], Names[0]);
  const std::uint64_t q1 = to_u64(a[1], Names[1]);
  return push(self, G{q0, q1});
}

// Like two_qubit with an angle as third argument. The keywords are fixed to q0, q1 and theta, also
// for the controlled phase gate.
template <typename G, const char* Name>
PyObject* two_qubit_rotation(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{Name, {"q0", "q1", "theta"}, 3};
  auto a = bind<3>(sig, args, nargs, kwnames);
  ExclusiveUse use(self_box(self));
  const std::uint64_t q0 = to_u64(a[0], "q0");
  const std::uint64_t q1 = to_u64(a[1], "q1");
  const GateParam theta = angle_arg(a[2], "theta");
  return push(self, G{q0, q1, theta});
}

// Each of the three angles is converted on its own, so a call may mix numbers and parameters, as
// in u(0, Param(0), 0.0, Param(1)).
PyObject* u_gate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"Circuit.u", {"qubit", "theta", "phi", "lam"}, 4};
  auto a = bind<4>(sig, args, nargs, kwnames);
  ExclusiveUse use(self_box(self));
  const std::uint64_t qubit = to_u64(a[0], "qubit");
  const GateParam theta = angle_arg(a[1], "theta");
  const GateParam phi = angle_arg(a[2], "phi");
  const GateParam lam = angle_arg(a[3], "lam");
  return push(self, gate::U{qubit, theta, phi, lam});
}

PyObject* barrier(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"Circuit.barrier", {"qubits"}, 0};
  auto a = bind<1>(sig, args, nargs, kwnames);
  ExclusiveUse use(self_box(self));
  // Left empty when no qubits are given; the empty list is what stands for a barrier over the
  // whole register.
  std::vector<std::uint64_t> qubits;
  if (!is_absent(a[0])) qubits = to_u64_vec(a[0], "qubits");
  return push(self, gate::Barrier{std::move(qubits)});
}

// Both indices are required, so a measurement always names its classical bit; there is no default
// of cbit equal to qubit.
PyObject* measure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"Circuit.measure", {"qubit", "cbit"}, 2};
  auto a = bind<2>(sig, args, nargs, kwnames);
  ExclusiveUse use(self_box(self));
  const std::uint64_t qubit = to_u64(a[0], "qubit");
  const std::uint64_t cbit = to_u64(a[1], "cbit");
  return push(self, gate::Measure{qubit, cbit});
}

PyObject* measure_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"Circuit.measure_all", {}, 0};
  // There is nothing to bind, but the call still turns away unexpected arguments, which would
  // otherwise be ignored.
  bind_args(sig, args, nargs, kwnames, nullptr);
  ExclusiveUse use(self_box(self));
  return push(self, gate::MeasureAll{});
}

// Holds shared use throughout, so the circuit cannot gain gates while its parameter values are
// being read from Python or its text is being written.
PyObject* to_qasm2(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"Circuit.to_qasm2", {"params"}, 0};
  auto a = bind<1>(sig, args, nargs, kwnames);
  SharedUse use(self_box(self));
  const std::vector<double> values = params_arg(a[0]);
  auto text = self_box(self).circuit.to_qasm2_with_params(values);
  if (!text) throw_circuit_error(text.error());
  return from_str(*text).release();
}

// A static method, so the first argument carries no circuit and no guard is needed: the result is
// a new object that nobody else can reach yet. The source is copied into a C++ string before it is
// parsed.
PyObject* from_qasm2(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"Circuit.from_qasm2", {"source"}, 1};
  auto a = bind<1>(sig, args, nargs, kwnames);
  const std::string source = to_str(a[0], "source");
  auto circuit = ParameterizedCircuit::from_qasm2(source);
  if (!circuit) throw_circuit_error(circuit.error());
  return new_circuit_object(std::move(*circuit));
}

// Follows the same steps as to_qasm2, from the guard through the parameter values to the text;
// only the exporter differs.
PyObject* to_qir(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"Circuit.to_qir", {"params"}, 0};
  auto a = bind<1>(sig, args, nargs, kwnames);
  SharedUse use(self_box(self));
  const std::vector<double> values = params_arg(a[0]);
  auto text = self_box(self).circuit.to_qir_with_params(values);
  if (!text) throw_circuit_error(text.error());
  return from_str(*text).release();
}

// The assembler runs with the interpreter lock held: the call is short and
// leaves no Python state to protect from other threads.
PyObject* to_qir_bitcode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"Circuit.to_qir_bitcode", {"params"}, 0};
  auto a = bind<1>(sig, args, nargs, kwnames);
  SharedUse use(self_box(self));
  const std::vector<double> values = params_arg(a[0]);
  auto bytes = self_box(self).circuit.to_qir_bitcode_with_params(values);
  if (!bytes) throw_circuit_error(bytes.error());
  // The length is passed explicitly because bitcode is binary and may hold zero bytes, at which a
  // C string would end. check turns a failed allocation into an exception.
  return check(Ref::steal(PyBytes_FromStringAndSize(bytes->data(), static_cast<Py_ssize_t>(bytes->size()))))
      .release();
}

// Named arrays because C++ does not accept a string literal as a template argument. Each also
// serves as the function name in the messages about wrong arguments.
constexpr char kH[] = "Circuit.h", kX[] = "Circuit.x", kY[] = "Circuit.y", kZ[] = "Circuit.z", kS[] = "Circuit.s",
               kT[] = "Circuit.t", kSdg[] = "Circuit.sdg", kTdg[] = "Circuit.tdg", kRx[] = "Circuit.rx",
               kRy[] = "Circuit.ry", kRz[] = "Circuit.rz", kCx[] = "Circuit.cx", kCz[] = "Circuit.cz",
               kSwap[] = "Circuit.swap", kRzz[] = "Circuit.rzz", kRxx[] = "Circuit.rxx", kCp[] = "Circuit.cp";

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// Each doc string opens with a signature line and "--", the form from which CPython builds
// __text_signature__; without it, inspect.signature would not work on these methods. The argument
// names there have to be kept in step with the Signature in the function. from_qasm2 alone has
// METH_STATIC and so no $self. The empty entry marks the end of the table.
PyMethodDef circuit_methods[] = {
    {"h", fast<one_qubit<gate::H, kH>>(), kFast, "h($self, qubit)\n--\n\n"},
    {"x", fast<one_qubit<gate::X, kX>>(), kFast, "x($self, qubit)\n--\n\n"},
    {"y", fast<one_qubit<gate::Y, kY>>(), kFast, "y($self, qubit)\n--\n\n"},
    {"z", fast<one_qubit<gate::Z, kZ>>(), kFast, "z($self, qubit)\n--\n\n"},
    {"s", fast<one_qubit<gate::S, kS>>(), kFast, "s($self, qubit)\n--\n\n"},
    {"t", fast<one_qubit<gate::T, kT>>(), kFast, "t($self, qubit)\n--\n\n"},
    {"sdg", fast<one_qubit<gate::Sdg, kSdg>>(), kFast, "sdg($self, qubit)\n--\n\n"},
    {"tdg", fast<one_qubit<gate::Tdg, kTdg>>(), kFast, "tdg($self, qubit)\n--\n\n"},
    {"rx", fast<rotation<gate::Rx, kRx>>(), kFast, "rx($self, qubit, theta)\n--\n\n"},
    {"ry", fast<rotation<gate::Ry, kRy>>(), kFast, "ry($self, qubit, theta)\n--\n\n"},
    {"rz", fast<rotation<gate::Rz, kRz>>(), kFast, "rz($self, qubit, theta)\n--\n\n"},
    {"u", fast<u_gate>(), kFast,
     "u($self, qubit, theta, phi, lam)\n--\n\nThe generic single-qubit gate u3(theta, phi, lam)."},
    {"cx", fast<two_qubit<gate::Cx, kCx, kControlTarget>>(), kFast, "cx($self, control, target)\n--\n\n"},
    {"cz", fast<two_qubit<gate::Cz, kCz, kControlTarget>>(), kFast, "cz($self, control, target)\n--\n\n"},
    {"swap", fast<two_qubit<gate::Swap, kSwap, kPair>>(), kFast,
     "swap($self, q0, q1)\n--\n\nExchanges the states of the two qubits."},
    {"rzz", fast<two_qubit_rotation<gate::Rzz, kRzz>>(), kFast, "rzz($self, q0, q1, theta)\n--\n\n"},
    {"rxx", fast<two_qubit_rotation<gate::Rxx, kRxx>>(), kFast, "rxx($self, q0, q1, theta)\n--\n\n"},
    {"cp", fast<two_qubit_rotation<gate::Cp, kCp>>(), kFast,
     "cp($self, q0, q1, theta)\n--\n\nControlled phase gate cp(theta) on (q0, q1)."},
    {"barrier", fast<barrier>(), kFast,
     "barrier($self, qubits=None)\n--\n\nAn ordering marker over the given qubits, or over all qubits when none "
     "are given."},
    {"measure", fast<measure>(), kFast, "measure($self, qubit, cbit)\n--\n\nMeasures qubit into classical bit cbit."},
    {"measure_all", fast<measure_all>(), kFast,
     "measure_all($self)\n--\n\nMeasures every qubit i into classical bit i."},
    {"to_qasm2", fast<to_qasm2>(), kFast,
     "to_qasm2($self, params=None)\n--\n\nThe OpenQASM 2.0 text of the circuit, with one value bound to each free "
     "parameter."},
    {"from_qasm2", fast<from_qasm2>(), kFast | METH_STATIC,
     "from_qasm2(source)\n--\n\nReads an OpenQASM 2.0 program: the inverse of to_qasm2, also accepting the output "
     "of Qiskit's OpenQASM 2.0 exporter (u, p, u1, u2 become u3, id is dropped, several registers are flattened in "
     "declaration order). The result is fully concrete (num_params 0) and can be extended with the builder "
     "methods."},
    {"to_qir", fast<to_qir>(), kFast,
     "to_qir($self, params=None)\n--\n\nThe QIR Base Profile LLVM IR module text of the circuit, with one value bound "
     "to each free parameter. Most gates map to a standard quantum intrinsic; rzz, rxx and u3 are decomposed and "
     "barrier is dropped."},
    {"to_qir_bitcode", fast<to_qir_bitcode>(), kFast,
     "to_qir_bitcode($self, params=None)\n--\n\nThe same module as to_qir, assembled to LLVM bitcode by the external "
     "llvm-as found on PATH."},
    {nullptr, nullptr, 0, nullptr},
};

// The type argument can be ignored because the type is not open to subclassing: its spec does not
// set Py_TPFLAGS_BASETYPE. A new circuit starts with the given number of qubits and is filled by
// the builder methods.
PyObject* circuit_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"Circuit", {"num_qubits"}, 1};
  auto a = bind_tuple<1>(sig, args, kwargs);
  const std::uint64_t num_qubits = to_u64(a[0], "num_qubits");
  return new_circuit_object(ParameterizedCircuit(num_qubits));
}

PyObject* circuit_repr(PyObject* self) {
  SharedUse use(self_box(self));
  const auto& c = self_box(self).circuit;
  return from_str(fill("Circuit(num_qubits={}, num_params={}, gates={})", c.num_qubits(), c.num_params(),
                       c.instructions().size()))
      .release();
}

// Counts instructions, so barriers and measurements count as well. As the type defines no truth
// test of its own, Python uses this length: a circuit without instructions is false in an if.
Py_ssize_t circuit_len(PyObject* self) {
  SharedUse use(self_box(self));
  return static_cast<Py_ssize_t>(self_box(self).circuit.instructions().size());
}

PyObject* get_num_qubits(PyObject* self, void*) {
  SharedUse use(self_box(self));
  return from_u64(self_box(self).circuit.num_qubits()).release();
}

PyObject* get_num_params(PyObject* self, void*) {
  SharedUse use(self_box(self));
  return from_u64(self_box(self).circuit.num_params()).release();
}

PyObject* get_num_clbits(PyObject* self, void*) {
  SharedUse use(self_box(self));
  return from_u64(self_box(self).circuit.num_clbits()).release();
}

// The setter is null in each entry, which makes the properties read-only; assigning to one raises
// AttributeError.
PyGetSetDef circuit_getset[] = {
    {"num_qubits", entry<get_num_qubits>, nullptr, "Number of qubits in the quantum register.", nullptr},
    {"num_params", entry<get_num_params>, nullptr, "Number of free (trainable) parameters.", nullptr},
    {"num_clbits", entry<get_num_clbits>, nullptr, "Size of the implicit classical register.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Param

PyObject* param_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"Param", {"index"}, 1};
  auto a = bind_tuple<1>(sig, args, kwargs);
  const std::uint64_t index = to_u64(a[0], "index");
  // Stores the bare index with no upper limit, since a Param belongs to no circuit and cannot know
  // how many values will be bound.
  return make_object<std::uint64_t>(type, index).release();
}

PyObject* param_repr(PyObject* self) { return from_str(fill("Param({})", payload<std::uint64_t>(self))).release(); }

PyObject* param_get_index(PyObject* self, void*) { return from_u64(payload<std::uint64_t>(self)).release(); }

// Two parameters are equal when their indices are, even if they are separate objects: Param(2) ==
// Param(2) is true. Ordering is not supported, so Param(0) < Param(1) raises TypeError.
PyObject* param_richcompare(PyObject* self, PyObject* other, int op) {
  if (op == Py_EQ) {
    // NotImplemented, rather than False, gives the other operand a chance to answer. If it has no
    // answer either, Python falls back to identity.
    if (!is_instance(other, param_type())) Py_RETURN_NOTIMPLEMENTED;
    return Ref::borrow(payload<std::uint64_t>(self) == payload<std::uint64_t>(other) ? Py_True : Py_False).release();
  }
  if (op == Py_NE) {
    // Asks Python for equality and negates the answer, so the fallback above applies here too:
    // Param(1) != "x" finds no equality and is true. The result can be any object, hence the
    // separate truth test, where a negative value means an exception is pending.
    Ref equal = check(Ref::steal(PyObject_RichCompare(self, other, Py_EQ)));
    const int truth = PyObject_IsTrue(equal.get());
    if (truth < 0) throw ErrorAlreadySet{};
    return Ref::borrow(truth ? Py_False : Py_True).release();
  }
  Py_RETURN_NOTIMPLEMENTED;
}

PyGetSetDef param_getset[] = {
    {"index", entry<param_get_index>, nullptr, "Index into the parameter vector bound at execution time.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Creates the type on first use and returns the same pointer afterwards, without a new reference.
// Were a second type ever made, instance checks against the first would fail for its objects. If
// make_type throws, the pointer stays null and the next call tries again.
PyTypeObject* circuit_type() {
  static PyTypeObject* type = nullptr;
  if (!type) {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("Circuit(num_qubits)\n--\n\n"
                                      "A native quantum circuit with OpenQASM 2.0 export. Builder methods return "
                                      "the circuit itself so that calls chain; usable as the circuit of "
                                      "zelvara.train.")},
        {Py_tp_new, reinterpret_cast<void*>(entry<circuit_new>)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<CircuitBox>)},
        {Py_tp_repr, reinterpret_cast<void*>(entry<circuit_repr>)},
        {Py_sq_length, reinterpret_cast<void*>(entry<circuit_len>)},
        {Py_tp_methods, circuit_methods},
        {Py_tp_getset, circuit_getset},
        {0, nullptr},
    };
    // The size must be that of Object<CircuitBox>, the same payload type that the dealloc slot
    // destroys and self_box reads. Changing one of the three without the others would corrupt
    // memory.
    static PyType_Spec spec = {"zelvara.Circuit", sizeof(Object<CircuitBox>), 0, Py_TPFLAGS_DEFAULT, slots};
    type = make_type(spec);
  }
  return type;
}

// Works like circuit_type, with a plain 64-bit index as payload. The hash slot is set to refuse,
// so a Param cannot be put in a set or used as a dictionary key even though it can be compared.
PyTypeObject* param_type() {
  static PyTypeObject* type = nullptr;
  if (!type) {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("Param(index)\n--\n\n"
                                      "A reference to the trainable parameter at a given index, usable as any gate "
                                      "angle.")},
        {Py_tp_new, reinterpret_cast<void*>(entry<param_new>)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<std::uint64_t>)},
        {Py_tp_repr, reinterpret_cast<void*>(entry<param_repr>)},
        {Py_tp_richcompare, reinterpret_cast<void*>(entry<param_richcompare>)},
        {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
        {Py_tp_getset, param_getset},
        {0, nullptr},
    };
    static PyType_Spec spec = {"zelvara.Param", sizeof(Object<std::uint64_t>), 0, Py_TPFLAGS_DEFAULT, slots};
    type = make_type(spec);
  }
  return type;
}

// Lets other bindings reach the native circuit behind a Python argument and throws if the object
// is of another type. The reference points into the object, so it holds only while o is alive, and
// the caller takes its own SharedUse or ExclusiveUse.
CircuitBox& circuit_box(PyObject* o, const char* arg) {
  if (!is_instance(o, circuit_type())) throw_conversion_error(o, "Circuit", arg);
  return payload<CircuitBox>(o);
}

// The one place where Circuit objects are made, for the constructor and for from_qasm2 alike. The
// circuit is moved in, and the caller receives a new reference that it owns.
PyObject* new_circuit_object(ParameterizedCircuit circuit) {
  return make_object<CircuitBox>(circuit_type(), std::move(circuit)).release();
}

// Registers both classes on the module, creating the types if nothing has asked for them before.
void add_circuit_classes(PyObject* module) {
  add_type(module, "Circuit", circuit_type());
  add_type(module, "Param", param_type());
}

}  // namespace zelvara_bindings
