// The instruction vocabulary of native circuits.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace zelvara_circuit {

// An angle: a fixed value in radians, or the index of a free parameter.
struct GateParam {
  enum class Tag : std::uint8_t { Fixed, Param };
  Tag tag = Tag::Fixed;
  double value = 0.0;       // when Fixed
  std::uint64_t index = 0;  // when Param

  static GateParam fixed(double v) { return GateParam{Tag::Fixed, v, 0}; }
  static GateParam param(std::uint64_t i) { return GateParam{Tag::Param, 0.0, i}; }
  bool is_fixed() const { return tag == Tag::Fixed; }
  bool is_param() const { return tag == Tag::Param; }
  bool operator==(const GateParam&) const = default;
};

namespace gate {
struct H { std::uint64_t qubit; bool operator==(const H&) const = default; };
struct X { std::uint64_t qubit; bool operator==(const X&) const = default; };
struct Y { std::uint64_t qubit; bool operator==(const Y&) const = default; };
struct Z { std::uint64_t qubit; bool operator==(const Z&) const = default; };
struct S { std::uint64_t qubit; bool operator==(const S&) const = default; };
struct T { std::uint64_t qubit; bool operator==(const T&) const = default; };
struct Sdg { std::uint64_t qubit; bool operator==(const Sdg&) const = default; };
struct Tdg { std::uint64_t qubit; bool operator==(const Tdg&) const = default; };
struct Rx { std::uint64_t qubit; GateParam theta; bool operator==(const Rx&) const = default; };
struct Ry { std::uint64_t qubit; GateParam theta; bool operator==(const Ry&) const = default; };
struct Rz { std::uint64_t qubit; GateParam theta; bool operator==(const Rz&) const = default; };
// Cx: q0 is the control, q1 the target.
struct Cx { std::uint64_t q0, q1; bool operator==(const Cx&) const = default; };
struct Cz { std::uint64_t q0, q1; bool operator==(const Cz&) const = default; };
struct Swap { std::uint64_t q0, q1; bool operator==(const Swap&) const = default; };
struct Rzz { std::uint64_t q0, q1; GateParam theta; bool operator==(const Rzz&) const = default; };
struct Rxx { std::uint64_t q0, q1; GateParam theta; bool operator==(const Rxx&) const = default; };
struct Cp { std::uint64_t q0, q1; GateParam theta; bool operator==(const Cp&) const = default; };
struct U { std::uint64_t qubit; GateParam theta, phi, lam; bool operator==(const U&) const = default; };
// An empty list means every qubit.
struct Barrier { std::vector<std::uint64_t> qubits; bool operator==(const Barrier&) const = default; };
struct Measure { std::uint64_t qubit, cbit; bool operator==(const Measure&) const = default; };
struct MeasureAll { bool operator==(const MeasureAll&) const = default; };
}  // namespace gate

// The alternative order is the kind number used by every per-kind table.
using GateInstruction =
    std::variant<gate::H, gate::X, gate::Y, gate::Z, gate::S, gate::T, gate::Sdg, gate::Tdg, gate::Rx, gate::Ry,
                 gate::Rz, gate::Cx, gate::Cz, gate::Swap, gate::Rzz, gate::Rxx, gate::Cp, gate::U, gate::Barrier,
                 gate::Measure, gate::MeasureAll>;

enum class GateKind : std::uint8_t {
  H, X, Y, Z, S, T, Sdg, Tdg, Rx, Ry, Rz, Cx, Cz, Swap, Rzz, Rxx, Cp, U, Barrier, Measure, MeasureAll
};

inline GateKind kind_of(const GateInstruction& g) { return static_cast<GateKind>(g.index()); }

// Everything but Barrier, Measure and MeasureAll changes the state.
inline bool is_unitary(GateKind k) { return k < GateKind::Barrier; }
inline bool is_two_qubit(GateKind k) { return k >= GateKind::Cx && k <= GateKind::Cp; }

// Lower-case OpenQASM-style name of a kind ("h", "cx", "u", "barrier", "measure_all").
const char* kind_name(GateKind k);

// Qubit operands in the fixed operand order: the qubit of a one-qubit gate, the
// first then the second of a two-qubit gate, a barrier's list, a measurement's qubit.
// Returns the number of operands written to `out` (at most 2) for non-barrier kinds.
std::size_t fixed_operands(const GateInstruction& g, std::uint64_t out[2]);

// Visits every qubit operand in operand order; stops early when `f` returns false.
template <typename F>
bool for_each_operand(const GateInstruction& g, F&& f) {
  if (const auto* b = std::get_if<gate::Barrier>(&g)) {
    for (std::uint64_t q : b->qubits)
      if (!f(q)) return false;
    return true;
  }
  std::uint64_t ops[2];
  const std::size_t n = fixed_operands(g, ops);
  for (std::size_t i = 0; i < n; ++i)
    if (!f(ops[i])) return false;
  return true;
}

// Angle operands in order (theta; or theta, phi, lam for U). Returns the count.
std::size_t angles(const GateInstruction& g, GateParam out[3]);
// Mutable access to the angle operands, same order.
std::size_t angle_refs(GateInstruction& g, GateParam* out[3]);

// The first operand not below num_qubits, in instruction then operand order.
std::optional<std::uint64_t> qubit_index_violation(std::span<const GateInstruction> instructions,
                                                   std::uint64_t num_qubits);

// The terminal-measurement rule, walked instruction by instruction: no unitary
// gate on a qubit after it was measured, none at all after a MeasureAll.
class MeasuredQubits {
 public:
  // The first operand of `g` that the rule forbids, if any.
  std::optional<std::uint64_t> violation(const GateInstruction& g) const;
  // Notes the qubits that `g` measures.
  void record(const GateInstruction& g);

 private:
  bool is_measured(std::uint64_t qubit) const;

  // Indices below kDense are flags (readers measure up to a million qubits);
  // larger ones, possible only on wide native circuits, go to the set.
  static constexpr std::uint64_t kDense = std::uint64_t{1} << 20;
  std::vector<std::uint8_t> dense_;
  std::set<std::uint64_t> sparse_;
  bool all_ = false;
};

// The first operand that a unitary gate touches after it was measured.
std::optional<std::uint64_t> terminal_measurement_violation(std::span<const GateInstruction> instructions);

// Diagnostic renderings: "Rx { qubit: 0, theta: Fixed(0.5) }", "Cx(0, 1)", "Param(3)".
std::string debug(const GateParam& p);
std::string debug(const GateInstruction& g);

}  // namespace zelvara_circuit
