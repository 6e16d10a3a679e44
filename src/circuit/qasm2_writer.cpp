/*
 * Writes an instruction list as OpenQASM 2.0 text. write_qasm2 emits the header and up to two
 * register declarations, then visits the instructions in order, and small templates shared by
 * gates of the same shape append one statement each to a Writer. Angles are the only source of
 * failure: an error from Writer::angle passes through the gate's function to the loop, which
 * returns it and drops the text built so far.
 */
#include "circuit/qasm2_writer.hpp"

#include <charconv>
#include <string_view>

#include "circuit/circuit.hpp"
#include "support/overloaded.hpp"
#include "support/text.hpp"

namespace zelvara_circuit {

namespace {

using zelvara_support::format_uint;
using Step = std::expected<void, CircuitError>;

// Append-only buffer plus the parameter values for angles. The values are a span, so the caller's
// array must outlive the writer.
class Writer {
 public:
  Writer(std::span<const double> values, std::size_t reserve) : values_(values) { out_.reserve(reserve); }

  void text(std::string_view s) { out_.append(s); }
  void index(std::uint64_t i) { out_.append(format_uint(i)); }
  void qubit(std::uint64_t i) {
    out_.append("q[");
    index(i);
    out_.push_back(']');
  }

  // Fixed point with 12 decimals from the exact binary value, ties to even, never an
  // exponent; to_chars is locale-free and keeps the sign of -0.0 and of tiny negatives.
  std::expected<void, CircuitError> angle(const GateParam& p) {
    auto v = resolve_angle(p, values_);
    if (!v) return std::unexpected(v.error());
    // A sign, 309 digits, the point and 12 decimals take 323 characters, so a finite value fits.
    char buf[340];  // the largest finite double needs 309 integer digits
    auto res = std::to_chars(buf, buf + sizeof buf, *v, std::chars_format::fixed, 12);
    out_.append(buf, res.ptr);
    return {};
  }

  // Moves the buffer out, so it must be the last call on the writer.
  std::string take() { return std::move(out_); }

 private:
  std::span<const double> values_;
  std::string out_;
};

// "name q[a];"
template <typename G>
Step one_qubit(Writer& w, std::string_view name, const G& g) {
  w.text(name);
  w.text(" ");
  w.qubit(g.qubit);
  w.text(";\n");
  return {};
}

// q0 is written before q1, which keeps the operand roles of gates such as cx.
template <typename G>
Step two_qubit(Writer& w, std::string_view name, const G& g) {
  w.text(name);
  w.text(" ");
  w.qubit(g.q0);
  w.text(",");
  w.qubit(g.q1);
  w.text(";\n");
  return {};
}

// On a bad angle the buffer is left ending in "name(". That is acceptable only because the caller
// then discards the whole text.
template <typename G>
Step rotation(Writer& w, std::string_view name, const G& g) {
  w.text(name);
  w.text("(");
  if (auto ok = w.angle(g.theta); !ok) return ok;
  w.text(") ");
  w.qubit(g.qubit);
  w.text(";\n");
  return {};
}

template <typename G>
Step two_qubit_rotation(Writer& w, std::string_view name, const G& g) {
  w.text(name);
  w.text("(");
  if (auto ok = w.angle(g.theta); !ok) return ok;
  w.text(") ");
  w.qubit(g.q0);
  w.text(",");
  w.qubit(g.q1);
  w.text(";\n");
  return {};
}

}  // namespace

std::expected<std::string, CircuitError> write_qasm2(std::uint64_t num_qubits, std::uint64_t num_clbits,
                                                     std::span<const GateInstruction> instructions,
                                                     std::span<const double> values) {
  using zelvara_support::overloaded;

  // The reservation is an estimate, with 64 characters for the opening lines and 20 per
  // instruction. Long angles or barriers exceed it and make the buffer grow.
  Writer w(values, 64 + instructions.size() * 20);
  w.text("OPENQASM 2.0;\n");
  w.text("include \"qelib1.inc\";\n");
  // A register of size 0 is left undeclared, since the reader rejects that size.
  if (num_qubits != 0) {
    w.text("qreg q[");
    w.index(num_qubits);
    w.text("];\n");
  }
  if (num_clbits != 0) {
    w.text("creg c[");
    w.index(num_clbits);
    w.text("];\n");
  }

  for (const auto& instruction : instructions) {
    // std::visit needs the same return type from every alternative, so the helpers return a Step
    // even where they cannot fail, and the longer lambdas state it.
    Step step = std::visit(
        overloaded{
            [&](const gate::H& g) { return one_qubit(w, "h", g); },
            [&](const gate::X& g) { return one_qubit(w, "x", g); },
            [&](const gate::Y& g) { return one_qubit(w, "y", g); },
            [&](const gate::Z& g) { return one_qubit(w, "z", g); },
            [&](const gate::S& g) { return one_qubit(w, "s", g); },
            [&](const gate::T& g) { return one_qubit(w, "t", g); },
            [&](const gate::Sdg& g) { return one_qubit(w, "sdg", g); },
            [&](const gate::Tdg& g) { return one_qubit(w, "tdg", g); },
            [&](const gate::Rx& g) { return rotation(w, "rx", g); },
            [&](const gate::Ry& g) { return rotation(w, "ry", g); },
            [&](const gate::Rz& g) { return rotation(w, "rz", g); },
            [&](const gate::Cx& g) { return two_qubit(w, "cx", g); },
            [&](const gate::Cz& g) { return two_qubit(w, "cz", g); },
            [&](const gate::Swap& g) { return two_qubit(w, "swap", g); },
            [&](const gate::Rzz& g) { return two_qubit_rotation(w, "rzz", g); },
            [&](const gate::Rxx& g) { return two_qubit_rotation(w, "rxx", g); },
            [&](const gate::Cp& g) { return two_qubit_rotation(w, "cp", g); },
            [&](const gate::U& g) -> Step {
              // Written as u3, a name the reader maps back to U with the three angles in the same
              // order.
              w.text("u3(");
              if (auto ok = w.angle(g.theta); !ok) return ok;
              w.text(",");
              if (auto ok = w.angle(g.phi); !ok) return ok;
              w.text(",");
              if (auto ok = w.angle(g.lam); !ok) return ok;
              w.text(") ");
              w.qubit(g.qubit);
              w.text(";\n");
              return {};
            },
            [&](const gate::Barrier& g) -> Step {
              // An empty list means every qubit and is written with the bare register name; the
              // reader expands that and folds it back to the empty form.
              if (g.qubits.empty()) {
                // Without qubits there is no register q to name, and a barrier over
                // nothing orders nothing.
                if (num_qubits != 0) w.text("barrier q;\n");
                return {};
              }
              w.text("barrier ");
              for (std::size_t i = 0; i < g.qubits.size(); ++i) {
                if (i) w.text(",");
                w.qubit(g.qubits[i]);
              }
              w.text(";\n");
              return {};
            },
            [&](const gate::Measure& g) -> Step {
              w.text("measure ");
              w.qubit(g.qubit);
              w.text(" -> c[");
              w.index(g.cbit);
              w.text("];\n");
              return {};
            },
            [&](const gate::MeasureAll&) -> Step {
              // With 0 qubits both forms measure nothing; the per-qubit one also names
              // no undeclared register.
              if (num_clbits == num_qubits && num_qubits != 0) {
                // The register form needs q and c to be of equal size. With 3 qubits and 5
                // classical bits, the loop below writes three statements instead.
                w.text("measure q -> c;\n");
                return {};
              }
              for (std::uint64_t i = 0; i < num_qubits; ++i) {
                w.text("measure ");
                w.qubit(i);
                w.text(" -> c[");
                w.index(i);
                w.text("];\n");
              }
              return {};
            },
        },
        instruction);
    // Stops at the first failing instruction; the partial text goes away with the writer.
    if (!step) return std::unexpected(step.error());
  }
  return w.take();
}

}  // namespace zelvara_circuit
