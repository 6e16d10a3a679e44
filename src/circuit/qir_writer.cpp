/*
 * Translates a gate list into the text of one LLVM module. write_qir visits the instructions in
 * order and appends calls to a QirWriter, which collects the matching declarations alongside;
 * gates without a direct call here are broken into CNOT, H, RZ and RY. Measurements are not
 * emitted where they stand but gathered in a map from classical bit to qubit, and
 * emit_measurements writes them after the last gate. assemble then wraps the body in the module
 * header, declarations, attributes and flags.
 */
#include "circuit/qir_writer.hpp"

#include <map>
#include <set>
#include <string_view>

#include "circuit/circuit.hpp"
#include "support/overloaded.hpp"
#include "support/text.hpp"

namespace zelvara_circuit {

namespace {

using zelvara_support::fill;
using zelvara_support::format_float_bits;
using Step = std::expected<void, CircuitError>;

// Index 0 is the null pointer; LLVM has no other spelling for it.
std::string qubit_operand(std::uint64_t q) {
  // Qubit 3, for example, becomes "%Qubit* inttoptr (i64 3 to %Qubit*)".
  return q == 0 ? "%Qubit* null" : fill("%Qubit* inttoptr (i64 {} to %Qubit*)", q);
}

std::string result_operand(std::uint64_t r) {
  return r == 0 ? "%Result* null" : fill("%Result* inttoptr (i64 {} to %Result*)", r);
}

// These names are shared by the direct gates and the decompositions below.
constexpr std::string_view kH = "__quantum__qis__h__body";
constexpr std::string_view kCnot = "__quantum__qis__cnot__body";
constexpr std::string_view kRz = "__quantum__qis__rz__body";
constexpr std::string_view kRy = "__quantum__qis__ry__body";

// Holds the growing body of main and the declarations it needs. The gate emitters add both
// together, so a function cannot be called without being declared; the set keeps one copy however
// often a gate occurs.
class QirWriter {
 public:
  void gate1(std::string_view name, std::uint64_t q) {
    body_ += fill("  call void @{}({})\n", name, qubit_operand(q));
    declarations_.insert(fill("declare void @{}(%Qubit*)", name));
  }
  void gate2(std::string_view name, std::uint64_t a, std::uint64_t b) {
    body_ += fill("  call void @{}({}, {})\n", name, qubit_operand(a), qubit_operand(b));
    declarations_.insert(fill("declare void @{}(%Qubit*, %Qubit*)", name));
  }
  // The angle comes before the qubit in both the call and the declaration; the two must agree.
  void rot(std::string_view name, std::uint64_t q, double angle) {
    body_ += fill("  call void @{}(double {}, {})\n", name, format_float_bits(angle), qubit_operand(q));
    declarations_.insert(fill("declare void @{}(double, %Qubit*)", name));
  }
  // Appends raw text only, so the caller has to pair it with `declare` for whatever the text
  // calls.
  void line(const std::string& text) { body_ += text; }
  void declare(std::string declaration) { declarations_.insert(std::move(declaration)); }

  const std::string& body() const { return body_; }
  const std::set<std::string>& declarations() const { return declarations_; }

 private:
  std::string body_;
  std::set<std::string> declarations_;  // std::string orders byte-wise
};

// Writes all measurements first, then the output count, then one record per result. With qubit 2
// read into bit 0 and qubit 0 into bit 1, the map yields mz(2, 0), mz(0, 1), a count of 2, then
// records for results 0 and 1.
void emit_measurements(QirWriter& w, const std::map<std::uint64_t, std::uint64_t>& qubit_of_cbit) {
  for (const auto& [c, q] : qubit_of_cbit)
    w.line(fill("  call void @__quantum__qis__mz__body({}, {})\n", qubit_operand(q), result_operand(c)));
  w.declare("declare void @__quantum__qis__mz__body(%Qubit*, %Result*) #1");
  // The count is the number of classical bits actually written, which can be smaller than
  // num_clbits.
  w.line(fill("  call void @__quantum__rt__array_record_output(i64 {}, i8* null)\n",
              static_cast<std::uint64_t>(qubit_of_cbit.size())));
  w.declare("declare void @__quantum__rt__array_record_output(i64, i8*)");
  for (const auto& [c, q] : qubit_of_cbit)
    w.line(fill("  call void @__quantum__rt__result_record_output({}, i8* null)\n", result_operand(c)));
  w.declare("declare void @__quantum__rt__result_record_output(%Result*, i8*)");
}

std::string assemble(const QirWriter& w, std::uint64_t num_qubits, std::uint64_t num_clbits, bool measures) {
  std::string out;
  out.reserve(w.body().size() + 1024);
  out += "; ModuleID = 'zelvara'\n";
  out += "source_filename = \"zelvara\"\n";
  out += "\n";
  out += "%Qubit = type opaque\n";
  out += "%Result = type opaque\n";
  out += "\n";
  out += "define void @main() #0 {\n";
  out += "entry:\n";
  out += w.body();
  out += "  ret void\n";
  out += "}\n";
  out += "\n";
  for (const auto& d : w.declarations()) {
    out += d;
    out += '\n';
  }
  out += "\n";
  // Group #0 is the one `main` refers to; group #1 is referred to by the mz declaration.
  out += fill(
      "attributes #0 = { \"entry_point\" \"output_labeling_schema\" \"qir_profiles\"=\"base_profile\" "
      "\"required_num_qubits\"=\"{}\" \"required_num_results\"=\"{}\" }\n",
      num_qubits, num_clbits);
  if (measures) out += "attributes #1 = { \"irreversible\" }\n";
  out += "\n";
  // Each node listed here is defined just below, so adding a flag means changing both places.
  out += "!llvm.module.flags = !{!0, !1, !2, !3}\n";
  out += "\n";
  out += "!0 = !{i32 1, !\"qir_major_version\", i32 1}\n";
  out += "!1 = !{i32 7, !\"qir_minor_version\", i32 0}\n";
  out += "!2 = !{i32 1, !\"dynamic_qubit_management\", i1 false}\n";
  out += "!3 = !{i32 1, !\"dynamic_result_management\", i1 false}\n";
  return out;
}

}  // namespace

std::expected<std::string, CircuitError> write_qir(std::uint64_t num_qubits, std::uint64_t num_clbits,
                                                   std::span<const GateInstruction> instructions,
                                                   std::span<const double> values) {
  using zelvara_support::overloaded;

  // Moving measurements behind all gates keeps the circuit's meaning only if no gate acts on a
  // qubit after its measurement, so this is checked before any text is built.
  if (auto q = terminal_measurement_violation(instructions))
    return std::unexpected(circuit_error::QubitAlreadyMeasured{*q});

  QirWriter w;
  // Ordered by classical bit, which fixes the output order whatever the order of the measure
  // instructions.
  std::map<std::uint64_t, std::uint64_t> qubit_of_cbit;
  bool measures = false;

  const auto one = [&](std::string_view name, std::uint64_t q) -> Step {
    w.gate1(name, q);
    return {};
  };
  const auto two = [&](std::string_view name, std::uint64_t a, std::uint64_t b) -> Step {
    w.gate2(name, a, b);
    return {};
  };
  const auto rotation = [&](std::string_view name, std::uint64_t q, const GateParam& theta) -> Step {
    auto v = resolve_angle(theta, values);
    if (!v) return std::unexpected(v.error());
    w.rot(name, q, *v);
    return {};
  };
  // Two-qubit rotations resolve their angle before emitting any of their calls.
  const auto with_angle = [&](const GateParam& theta, auto&& emit) -> Step {
    auto v = resolve_angle(theta, values);
    if (!v) return std::unexpected(v.error());
    emit(*v);
    return {};
  };

  for (const auto& instruction : instructions) {
    Step step = std::visit(
        overloaded{
            [&](const gate::H& g) { return one(kH, g.qubit); },
            [&](const gate::X& g) { return one("__quantum__qis__x__body", g.qubit); },
            [&](const gate::Y& g) { return one("__quantum__qis__y__body", g.qubit); },
            [&](const gate::Z& g) { return one("__quantum__qis__z__body", g.qubit); },
            [&](const gate::S& g) { return one("__quantum__qis__s__body", g.qubit); },
            [&](const gate::T& g) { return one("__quantum__qis__t__body", g.qubit); },
            [&](const gate::Sdg& g) { return one("__quantum__qis__s__adj", g.qubit); },
            [&](const gate::Tdg& g) { return one("__quantum__qis__t__adj", g.qubit); },
            [&](const gate::Rx& g) { return rotation("__quantum__qis__rx__body", g.qubit, g.theta); },
            [&](const gate::Ry& g) { return rotation(kRy, g.qubit, g.theta); },
            [&](const gate::Rz& g) { return rotation(kRz, g.qubit, g.theta); },
            [&](const gate::Cx& g) { return two(kCnot, g.q0, g.q1); },
            [&](const gate::Cz& g) { return two("__quantum__qis__cz__body", g.q0, g.q1); },
            [&](const gate::Swap& g) -> Step {
              // Three alternating CNOTs exchange the qubits: (1,0) becomes (1,1), then (0,1), and
              // the last one leaves (0,1).
              w.gate2(kCnot, g.q0, g.q1);
              w.gate2(kCnot, g.q1, g.q0);
              w.gate2(kCnot, g.q0, g.q1);
              return {};
            },
            [&](const gate::Rzz& g) {
              // The first CNOT puts the parity of both qubits into q1, the RZ rotates on that
              // parity, and the second CNOT restores q1.
              return with_angle(g.theta, [&](double t) {
                w.gate2(kCnot, g.q0, g.q1);
                w.rot(kRz, g.q1, t);
                w.gate2(kCnot, g.q0, g.q1);
              });
            },
            [&](const gate::Rxx& g) {
              // The Hadamards on both sides switch between the X and Z bases, so the part in
              // between is the same sequence as for Rzz.
              return with_angle(g.theta, [&](double t) {
                w.gate1(kH, g.q0);
                w.gate1(kH, g.q1);
                w.gate2(kCnot, g.q0, g.q1);
                w.rot(kRz, g.q1, t);
                w.gate2(kCnot, g.q0, g.q1);
                w.gate1(kH, g.q0);
                w.gate1(kH, g.q1);
              });
            },
            [&](const gate::Cp& g) {
              // Equals the controlled phase up to a global phase. Summing the three RZ phases
              // gives -t/4 for 00, 01 and 10 but t - t/4 for 11, so only 11 gains the relative
              // phase t. The middle angle is negative because it acts on the parity.
              return with_angle(g.theta, [&](double t) {
                w.rot(kRz, g.q0, t * 0.5);
                w.gate2(kCnot, g.q0, g.q1);
                w.rot(kRz, g.q1, t * -0.5);
                w.gate2(kCnot, g.q0, g.q1);
                w.rot(kRz, g.q1, t * 0.5);
              });
            },
            [&](const gate::U& g) -> Step {
              // All three angles are resolved before the first call is written, and the error
              // reported is the first in the order theta, phi, lam.
              auto theta = resolve_angle(g.theta, values);
              if (!theta) return std::unexpected(theta.error());
              auto phi = resolve_angle(g.phi, values);
              if (!phi) return std::unexpected(phi.error());
              auto lam = resolve_angle(g.lam, values);
              if (!lam) return std::unexpected(lam.error());
              // As a matrix product this is RZ(phi) RY(theta) RZ(lam), whose rightmost factor acts
              // first, so lam is emitted first.
              w.rot(kRz, g.qubit, *lam);
              w.rot(kRy, g.qubit, *theta);
              w.rot(kRz, g.qubit, *phi);
              return {};
            },
            [&](const gate::Barrier&) -> Step { return {}; },
            [&](const gate::Measure& g) -> Step {
              measures = true;
              // A later measurement into the same classical bit replaces the earlier one, so each
              // bit is measured and recorded once.
              qubit_of_cbit[g.cbit] = g.qubit;
              return {};
            },
            [&](const gate::MeasureAll&) -> Step {
              // Pairs qubit i with bit i, replacing earlier entries for those bits. With zero
              // qubits the map can stay empty although `measures` is set.
              measures = true;
              for (std::uint64_t i = 0; i < num_qubits; ++i) qubit_of_cbit[i] = i;
              return {};
            },
        },
        instruction);
    // The first failing instruction ends the translation, and the text written so far is
    // discarded.
    if (!step) return std::unexpected(step.error());
  }

  if (!qubit_of_cbit.empty()) emit_measurements(w, qubit_of_cbit);
  return assemble(w, num_qubits, num_clbits, measures);
}

}  // namespace zelvara_circuit
