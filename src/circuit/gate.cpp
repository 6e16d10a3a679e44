/*
 * Gives the gate variant uniform access to its operands, angles and text, and checks instruction
 * lists for qubit range and terminal measurement. The visitors pick a branch by which fields a
 * gate struct has, so kinds with the same field names share one path. Instruction lists are walked
 * in program order and stop at the first offending operand. The measurement check carries its
 * state from one instruction to the next in a MeasuredQubits, while the other functions depend on
 * their arguments alone.
 */
#include "circuit/gate.hpp"


#include "support/overloaded.hpp"
#include "support/text.hpp"

namespace zelvara_circuit {

using zelvara_support::fill;
using zelvara_support::overloaded;

namespace {
// Indexed by GateKind without a bounds check, so the entries must keep the enum's order: Cx is
// number 11 and yields "cx".
constexpr const char* kNames[] = {"h",  "x",   "y",    "z",   "s",   "t",   "sdg", "tdg",     "rx",      "ry",         "rz",
                                  "cx", "cz",  "swap", "rzz", "rxx", "cp",  "u",   "barrier", "measure", "measure_all"};
// Same order again, but indexed with the variant's own index in debug().
constexpr const char* kDebugNames[] = {"H",  "X",  "Y",    "Z",   "S",   "T",  "Sdg", "Tdg",     "Rx",      "Ry",        "Rz",
                                       "Cx", "Cz", "Swap", "Rzz", "Rxx", "Cp", "U",   "Barrier", "Measure", "MeasureAll"};
}  // namespace

const char* kind_name(GateKind k) { return kNames[static_cast<int>(k)]; }

// A barrier returns 0 here even when it lists qubits, because its list may exceed the two slots;
// for_each_operand reads that list itself.
std::size_t fixed_operands(const GateInstruction& g, std::uint64_t out[2]) {
  return std::visit(overloaded{
                        [&](const gate::Barrier&) -> std::size_t { return 0; },
                        [&](const gate::MeasureAll&) -> std::size_t { return 0; },
                        [&](const auto& v) -> std::size_t {
                          // Measure lands in the second branch because it has a qubit field; its
                          // cbit is not reported as an operand.
                          if constexpr (requires { v.q1; }) {
                            out[0] = v.q0;
                            out[1] = v.q1;
                            return 2;
                          } else {
                            out[0] = v.qubit;
                            return 1;
                          }
                        },
                    },
                    g);
}

std::size_t angles(const GateInstruction& g, GateParam out[3]) {
  return std::visit(
      [&](const auto& v) -> std::size_t {
        // lam has to be tested before theta: U has both, and the other order would report one
        // angle instead of three.
        if constexpr (requires { v.lam; }) {
          out[0] = v.theta;
          out[1] = v.phi;
          out[2] = v.lam;
          return 3;
        } else if constexpr (requires { v.theta; }) {
          out[0] = v.theta;
          return 1;
        } else {
          return 0;
        }
      },
      g);
}

// The pointers lead into g itself, so they hold only while g lives and keeps its current
// alternative.
std::size_t angle_refs(GateInstruction& g, GateParam* out[3]) {
  return std::visit(
      [&](auto& v) -> std::size_t {
        if constexpr (requires { v.lam; }) {
          out[0] = &v.theta;
          out[1] = &v.phi;
          out[2] = &v.lam;
          return 3;
        } else if constexpr (requires { v.theta; }) {
          out[0] = &v.theta;
          return 1;
        } else {
          return 0;
        }
      },
      g);
}

std::optional<std::uint64_t> qubit_index_violation(std::span<const GateInstruction> instructions,
                                                   std::uint64_t num_qubits) {
  std::optional<std::uint64_t> found;
  for (const auto& g : instructions) {
    for_each_operand(g, [&](std::uint64_t q) {
      // Returning false ends the operand walk, so a later operand cannot overwrite the first hit:
      // Cx(5, 7) with 2 qubits reports 5.
      if (q >= num_qubits) found = q;
      return !found;
    });
    if (found) break;
  }
  return found;
}

bool MeasuredQubits::is_measured(std::uint64_t qubit) const {
  // dense_ reaches only as far as the highest low index measured, so an index past its end counts
  // as unmeasured.
  if (qubit < kDense) return qubit < dense_.size() && dense_[qubit];
  return sparse_.count(qubit) != 0;
}

std::optional<std::uint64_t> MeasuredQubits::violation(const GateInstruction& g) const {
  // Barriers and measurements pass unchecked, so measuring a qubit twice is no violation.
  if (!is_unitary(kind_of(g))) return std::nullopt;
  std::uint64_t ops[2];
  const std::size_t n = fixed_operands(g, ops);
  // Each unitary kind has at least one operand, so ops[0] has been written by now.
  if (all_) return ops[0];
  for (std::size_t i = 0; i < n; ++i)
    if (is_measured(ops[i])) return ops[i];
  return std::nullopt;
}

void MeasuredQubits::record(const GateInstruction& g) {
  if (std::holds_alternative<gate::MeasureAll>(g)) {
    all_ = true;
  } else if (const auto* m = std::get_if<gate::Measure>(&g)) {
    // Keeping large indices in the set bounds dense_ to 1048576 bytes, however high a measured
    // index is.
    if (m->qubit >= kDense) {
      sparse_.insert(m->qubit);
      return;
    }
    // New slots start at 0: measuring qubit 5 first makes six flags, and only the last is then
    // set.
    if (m->qubit >= dense_.size()) dense_.resize(m->qubit + 1, 0);
    dense_[m->qubit] = 1;
  }
}

// Measure on qubit 0 followed by H on qubit 0 returns 0; the reverse order returns nothing, as a
// unitary gate leaves no record.
std::optional<std::uint64_t> terminal_measurement_violation(std::span<const GateInstruction> instructions) {
  MeasuredQubits measured;
  for (const auto& g : instructions) {
    if (auto q = measured.violation(g)) return q;
    measured.record(g);
  }
  return std::nullopt;
}

std::string debug(const GateParam& p) {
  if (p.is_fixed()) return "Fixed(" + zelvara_support::format_float_debug(p.value) + ")";
  return fill("Param({})", p.index);
}

std::string debug(const GateInstruction& g) {
  const char* name = kDebugNames[g.index()];
  return std::visit(overloaded{
                        [&](const gate::Barrier& b) {
                          std::string out = "Barrier([";
                          for (std::size_t i = 0; i < b.qubits.size(); ++i) {
                            if (i) out += ", ";
                            out += zelvara_support::format_uint(b.qubits[i]);
                          }
                          return out + "])";
                        },
                        [&](const gate::MeasureAll&) { return std::string("MeasureAll"); },
                        [&](const gate::Measure& m) { return fill("Measure { qubit: {}, cbit: {} }", m.qubit, m.cbit); },
                        [&](const gate::U& u) {
                          // U needs its own overload, since the generic branch for qubit and theta
                          // would drop phi and lam.
                          return fill("U { qubit: {}, theta: {}, phi: {}, lam: {} }", u.qubit, debug(u.theta),
                                      debug(u.phi), debug(u.lam));
                        },
                        [&](const auto& v) {
                          // The narrowest test comes first: Rzz also satisfies the q1 test below
                          // and would lose its angle there.
                          if constexpr (requires { v.q1; v.theta; }) {
                            return fill("{} { q0: {}, q1: {}, theta: {} }", name, v.q0, v.q1, debug(v.theta));
                          } else if constexpr (requires { v.q1; }) {
                            return fill("{}({}, {})", name, v.q0, v.q1);
                          } else if constexpr (requires { v.theta; }) {
                            return fill("{} { qubit: {}, theta: {} }", name, v.qubit, debug(v.theta));
                          } else {
                            return fill("{}({})", name, v.qubit);
                          }
                        },
                    },
                    g);
}

}  // namespace zelvara_circuit
