/*
 * Pins the OpenQASM 2 reader, which turns program text into a ParameterizedCircuit or into a parse
 * error with a line number. The table suites share one test body that compares the string from
 * outcome(), so accepted programs and refused ones are written the same way. The reader flattens
 * registers into plain indices, expands broadcasts, and folds complete measurements and all-qubit
 * barriers into their short forms. The last tests cover scale and a round trip in which random
 * circuits go through the writer, back through the reader, and are compared with the bound
 * original.
 */
#include "circuit/qasm2_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "circuit/circuit.hpp"
#include "circuit/qasm2_writer.hpp"

using namespace zelvara_circuit;

namespace {

GateParam F(double v) { return GateParam::fixed(v); }
const double pi = std::numbers::pi;

const std::string kHead = "OPENQASM 2.0;\ninclude \"qelib1.inc\";\n";

// Gives either the error's display text or the qubit count followed by the debug text of each
// instruction. A program without statements gives "qubits 0:" with nothing after the colon.
std::string outcome(std::string_view text) {
  auto r = parse_qasm2(text);
  if (!r) return r.error().display();
  std::string out = "qubits ";
  out += std::to_string(r->num_qubits());
  out += ":";
  for (const auto& g : r->instructions()) {
    out += " ";
    out += debug(g);
  }
  return out;
}

// For programs that are expected to parse. A failure is recorded with the program text, and an
// empty circuit is returned so that the caller never dereferences a failed result.
ParameterizedCircuit read(std::string_view text) {
  auto r = parse_qasm2(text);
  EXPECT_TRUE(r) << text << "\n" << (r ? "" : r.error().display());
  return r ? std::move(*r) : ParameterizedCircuit(0);
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct Case {
  const char* name;
  std::string text;
  std::string expected;  // outcome()
};

// GoogleTest finds this overload through argument-dependent lookup when it prints a parameter;
// without it the struct would be shown as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Qasm2ReaderCases : public testing::TestWithParam<Case> {};

TEST_P(Qasm2ReaderCases, Outcome) { EXPECT_EQ(outcome(GetParam().text), GetParam().expected) << GetParam().text; }

// Built from kHead during static initialisation, which runs from top to bottom within a source
// file, so it has to stay below kHead.
const std::string q2 = kHead + "qreg q[2];\ncreg c[2];\n";  // statements start on line 5

INSTANTIATE_TEST_SUITE_P(
    Header, Qasm2ReaderCases,
    testing::Values(
        Case{"version_int", "OPENQASM 2;", "qubits 0:"},
        Case{"version_real", "OPENQASM 2.0;", "qubits 0:"},
        Case{"version_exp", "OPENQASM 20e-1;", "qubits 0:"},
        Case{"version_3", "OPENQASM 3.0;", "QASM parse error at line 1: only OpenQASM version 2.0 is supported"},
        Case{"version_missing", "OPENQASM;", "QASM parse error at line 1: only OpenQASM version 2.0 is supported"},
        Case{"version_end", "\nOPENQASM", "QASM parse error at line 2: unexpected end of input, expected version number"},
        Case{"no_semicolon", "OPENQASM 2.0\nqreg q[1];", "QASM parse error at line 2: expected ';', found 'qreg'"},
        Case{"no_header", "qreg q[1];", "QASM parse error at line 1: expected 'OPENQASM 2.0;' header, found 'qreg'"},
        Case{"lowercase", "openqasm 2.0;", "QASM parse error at line 1: expected 'OPENQASM 2.0;' header, found 'openqasm'"},
        Case{"not_ident", "2.0;", "QASM parse error at line 1: expected 'OPENQASM', found '2'"},
        Case{"empty", "", "QASM parse error at line 1: unexpected end of input, expected 'OPENQASM'"},
        Case{"only_comments", "// nothing\n\n  ", "QASM parse error at line 1: unexpected end of input, expected 'OPENQASM'"},
        // The whole text is lexed first: a lexical error wins over an earlier grammar error.
        Case{"lex_first", "OPENQASM 3.0;\nqreg q[1];\n#", "QASM parse error at line 3: unexpected character '#'"},
        Case{"lex_after_statements", kHead + "qreg q[1];\nh q[0];\n\"open", "QASM parse error at line 5: unterminated string literal"},
        Case{"include", kHead + "include \"anything\";", "qubits 0:"},
        Case{"include_ident", "OPENQASM 2.0;\ninclude qelib1;", "QASM parse error at line 2: expected file name, found 'qelib1'"},
        Case{"include_end", "OPENQASM 2.0;\ninclude", "QASM parse error at line 2: unexpected end of input, expected file name"},
        Case{"statement_punct", "OPENQASM 2.0;\n;", "QASM parse error at line 2: expected a statement, found ';'"}),
    [](const auto& info) { return std::string(info.param.name); });

// A refused statement fails the whole program instead of being skipped, since leaving out a reset
// or a condition would change what the circuit does. Gate names are matched with their case, so H
// is unknown although h is a gate; CX and U work only because they are accepted spellings of their
// own.
INSTANTIATE_TEST_SUITE_P(
    Refusals, Qasm2ReaderCases,
    testing::Values(Case{"reset", q2 + "reset q[0];", "QASM parse error at line 5: 'reset' is not supported"},
                    Case{"if", q2 + "if(c==1) x q[0];", "QASM parse error at line 5: 'if' statements are not supported"},
                    Case{"opaque", q2 + "opaque g q;", "QASM parse error at line 5: 'opaque' declarations are not supported"},
                    Case{"gate", q2 + "gate g a { h a; }", "QASM parse error at line 5: custom gate definitions are not supported"},
                    Case{"case_sensitive", q2 + "H q[0];", "QASM parse error at line 5: unsupported gate 'H'"}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit applies to the total of each kind: 999999 + 2 classical bits are too many, while
// 600000 + 400000 qubits fit exactly, with 1000000 classical bits counted apart. Quantum and
// classical registers share one set of names, so q cannot be both. Registers are laid end to end
// in order of declaration. In the flattened row, a takes qubits 0 and 1 and b takes 2 to 4, so
// b[2] is qubit 4; x takes classical bit 0, so y[3] is 1 + 3 = 4.
INSTANTIATE_TEST_SUITE_P(
    Registers, Qasm2ReaderCases,
    testing::Values(
        Case{"size_zero", kHead + "qreg q[0];", "QASM parse error at line 3: register 'q' has size 0"},
        Case{"too_many_qubits", kHead + "qreg q[1000001];",
             "QASM parse error at line 3: total qubit count would exceed MAX_REGISTER_BITS (1000000); register 'q' has "
             "size 1000001"},
        Case{"too_many_clbits", kHead + "creg a[999999];\ncreg b[2];",
             "QASM parse error at line 4: total classical bit count would exceed MAX_REGISTER_BITS (1000000); register "
             "'b' has size 2"},
        Case{"huge_size", kHead + "qreg q[18446744073709551615];",
             "QASM parse error at line 3: total qubit count would exceed MAX_REGISTER_BITS (1000000); register 'q' has "
             "size 18446744073709551615"},
        Case{"exactly_the_limit", kHead + "qreg q[600000]; qreg r[400000]; creg c[1000000];", "qubits 1000000:"},
        Case{"redeclared_across_kinds", kHead + "qreg q[2]; creg q[2];", "QASM parse error at line 3: register 'q' already declared"},
        Case{"redeclared_same_kind", kHead + "creg c[1];\ncreg c[1];", "QASM parse error at line 4: register 'c' already declared"},
        Case{"real_size", kHead + "qreg q[2.0];", "QASM parse error at line 3: expected register size, found '2'"},
        Case{"no_bracket", kHead + "qreg q;", "QASM parse error at line 3: expected '[', found ';'"},
        Case{"no_name", kHead + "qreg [2];", "QASM parse error at line 3: expected register name, found '['"},
        Case{"classical_as_quantum", q2 + "h c[0];", "QASM parse error at line 5: undeclared quantum register 'c'"},
        Case{"quantum_as_classical", q2 + "measure q[0] -> q[1];", "QASM parse error at line 5: undeclared classical register 'q'"},
        Case{"undeclared", q2 + "h\nr;", "QASM parse error at line 6: undeclared quantum register 'r'"},
        Case{"index_out_of_range", q2 + "h q[5];", "QASM parse error at line 5: index 5 out of range for register 'q' of size 2"},
        Case{"index_real", q2 + "h q[1.0];", "QASM parse error at line 5: expected bit index, found '1'"},
        Case{"index_unclosed", q2 + "h q[1;", "QASM parse error at line 5: expected ']', found ';'"},
        Case{"flattened", kHead + "qreg a[2]; qreg b[3]; creg x[1]; creg y[4];\nh a[1]; x b[0]; z b[2]; measure b[2] -> y[3];",
             "qubits 5: H(1) X(2) Z(4) Measure { qubit: 4, cbit: 4 }"}),
    [](const auto& info) { return std::string(info.param.name); });

// Broadcasting pairs equal registers element by element and repeats a single qubit against a
// register: cx q[1], r gives Cx(1, 2), Cx(1, 3) and Cx(1, 4). Faults are found in a fixed order:
// parameter expressions, then registers, then whether the gate is known, so foo(1/0) reports the
// division and foo r[0] the register. The parameter count comes before the argument count. In cx
// q, q[1] the first pair (0, 1) is fine and the second, (1, 1), fails. p and u1 become U with two
// zero angles, and u2 becomes U with theta pi/2.
INSTANTIATE_TEST_SUITE_P(
    Gates, Qasm2ReaderCases,
    testing::Values(
        Case{"all_kinds",
             q2 + "h q[0]; x q[0]; y q[0]; z q[0]; s q[0]; t q[0]; sdg q[0]; tdg q[0];\n"
                  "rx(0.5) q[0]; ry(0.5) q[1]; rz(0.5) q[0]; cx q[0],q[1]; CX q[1],q[0]; cz q[0],q[1];\n"
                  "swap q[1],q[0]; rzz(0.5) q[0],q[1]; rxx(0.5) q[1],q[0]; cp(0.5) q[0],q[1];\n"
                  "U(1,2,3) q[0]; u(1,2,3) q[1]; u3(1,2,3) q[0]; id q[1];",
             "qubits 2: H(0) X(0) Y(0) Z(0) S(0) T(0) Sdg(0) Tdg(0) Rx { qubit: 0, theta: Fixed(0.5) } "
             "Ry { qubit: 1, theta: Fixed(0.5) } Rz { qubit: 0, theta: Fixed(0.5) } Cx(0, 1) Cx(1, 0) Cz(0, 1) "
             "Swap(1, 0) Rzz { q0: 0, q1: 1, theta: Fixed(0.5) } Rxx { q0: 1, q1: 0, theta: Fixed(0.5) } "
             "Cp { q0: 0, q1: 1, theta: Fixed(0.5) } U { qubit: 0, theta: Fixed(1.0), phi: Fixed(2.0), lam: Fixed(3.0) } "
             "U { qubit: 1, theta: Fixed(1.0), phi: Fixed(2.0), lam: Fixed(3.0) } "
             "U { qubit: 0, theta: Fixed(1.0), phi: Fixed(2.0), lam: Fixed(3.0) }"},
        Case{"u1_p", q2 + "p(0.3) q[0]; u1(0.3) q[1];",
             "qubits 2: U { qubit: 0, theta: Fixed(0.0), phi: Fixed(0.0), lam: Fixed(0.3) } "
             "U { qubit: 1, theta: Fixed(0.0), phi: Fixed(0.0), lam: Fixed(0.3) }"},
        Case{"empty_params", q2 + "h() q[0];", "qubits 2: H(0)"},
        Case{"broadcast_one_qubit", kHead + "qreg q[3];\nrx(pi) q;",
             "qubits 3: Rx { qubit: 0, theta: Fixed(3.141592653589793) } Rx { qubit: 1, theta: Fixed(3.141592653589793) } "
             "Rx { qubit: 2, theta: Fixed(3.141592653589793) }"},
        Case{"broadcast_pairs", kHead + "qreg q[2]; qreg r[2];\ncx q, r;", "qubits 4: Cx(0, 2) Cx(1, 3)"},
        Case{"broadcast_control", kHead + "qreg q[2]; qreg r[3];\ncx q[1], r;", "qubits 5: Cx(1, 2) Cx(1, 3) Cx(1, 4)"},
        Case{"broadcast_target", kHead + "qreg q[2]; qreg r[3];\ncz r, q[0];", "qubits 5: Cz(2, 0) Cz(3, 0) Cz(4, 0)"},
        Case{"broadcast_mismatch", kHead + "qreg q[2]; qreg r[3];\ncx q, r;",
             "QASM parse error at line 4: register size mismatch in broadcast: expected 3, found 2"},
        Case{"id_adds_nothing", q2 + "id q; measure q[0] -> c[0]; id q[0];", "qubits 2: Measure { qubit: 0, cbit: 0 }"},
        Case{"no_param", q2 + "rx q[0];", "QASM parse error at line 5: gate 'rx' expects 1 parameter(s), found 0"},
        Case{"params_before_args", q2 + "cx(1) q[0];", "QASM parse error at line 5: gate 'cx' expects 0 parameter(s), found 1"},
        Case{"too_many_params", q2 + "u3(1,2,3,4) q[0];", "QASM parse error at line 5: gate 'u3' expects 3 parameter(s), found 4"},
        Case{"one_arg", q2 + "cx q[0];", "QASM parse error at line 5: gate 'cx' expects 2 argument(s), found 1"},
        Case{"three_args", kHead + "qreg q[3];\nswap q[0],q[1],q[2];",
             "QASM parse error at line 4: gate 'swap' expects 2 argument(s), found 3"},
        Case{"identical", q2 + "cx q[0],q[0];", "QASM parse error at line 5: two-qubit gate requires distinct qubits, got (0, 0)"},
        Case{"identical_broadcast", q2 + "cx q,q;", "QASM parse error at line 5: two-qubit gate requires distinct qubits, got (0, 0)"},
        Case{"identical_later_row", kHead + "qreg q[3];\ncx q, q[1];",
             "QASM parse error at line 4: two-qubit gate requires distinct qubits, got (1, 1)"},
        Case{"u2", q2 + "u2(0,pi) q[0];",
             "qubits 2: U { qubit: 0, theta: Fixed(1.5707963267948966), phi: Fixed(0.0), lam: Fixed(3.141592653589793) }"},
        Case{"division_before_unsupported", q2 + "foo(1/0) q[0];",
             "QASM parse error at line 5: division by zero in parameter expression"},
        Case{"register_before_unsupported", q2 + "foo r[0];", "QASM parse error at line 5: undeclared quantum register 'r'"},
        Case{"unsupported", q2 + "foo q[0];", "QASM parse error at line 5: unsupported gate 'foo'"},
        Case{"non_finite", q2 + "rx(\nln(0)) q[0];",
             "QASM parse error at line 6: parameter expression evaluated to a non-finite value (NaN or infinity)"},
        Case{"non_finite_literal", q2 + "rx(1e999) q[0];",
             "QASM parse error at line 5: parameter expression evaluated to a non-finite value (NaN or infinity)"},
        Case{"bad_param_separator", q2 + "rx(1;2) q[0];", "QASM parse error at line 5: expected ',' or ')', found ';'"},
        Case{"params_unclosed", q2 + "rx(1", "QASM parse error at line 5: unexpected end of input, expected ',' or ')'"},
        Case{"bad_arg_separator", q2 + "cx q[0] q[1];", "QASM parse error at line 5: expected ',' or ';', found 'q'"},
        Case{"no_args", q2 + "h;", "QASM parse error at line 5: expected a quantum register, found ';'"},
        Case{"end_of_statement", q2 + "h q[0]", "QASM parse error at line 5: unexpected end of input, expected ',' or ';'"},
        Case{"deep_minus", q2 + "rx(" + repeat("-", 1000000) + "1) q[0];",
             "QASM parse error at line 5: expression nested too deeply (max 64)"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Measurements, Qasm2ReaderCases,
    testing::Values(
        Case{"gate_after_measure", q2 + "measure q[0] -> c[0];\nh q[0];",
             "QASM parse error at line 6: gate acts on qubit 0 after it was measured; Zelvara circuits use terminal "
             "measurement (contract C-4)"},
        Case{"second_operand_measured", q2 + "measure q[1] -> c[0];\ncx q[0],q[1];",
             "QASM parse error at line 6: gate acts on qubit 1 after it was measured; Zelvara circuits use terminal "
             "measurement (contract C-4)"},
        Case{"remeasure_and_barrier", q2 + "measure q[0] -> c[0]; measure q[0] -> c[1]; barrier q[0]; h q[1];",
             "qubits 2: Measure { qubit: 0, cbit: 0 } Measure { qubit: 0, cbit: 1 } Barrier([0]) H(1)"},
        Case{"size_mismatch", kHead + "qreg q[2]; creg c[3];\nmeasure q -> c;",
             "QASM parse error at line 4: measure size mismatch: 2 qubit(s) -> 3 classical bit(s)"},
        Case{"no_broadcast", q2 + "measure q[0] -> c;", "QASM parse error at line 5: measure size mismatch: 1 qubit(s) -> 2 classical bit(s)"},
        Case{"mismatch_line_is_after_measure", q2 + "measure\nq -> c[0];",
             "QASM parse error at line 6: measure size mismatch: 2 qubit(s) -> 1 classical bit(s)"},
        Case{"no_arrow", q2 + "measure q[0] c[0];", "QASM parse error at line 5: expected '->', found 'c'"},
        Case{"measure_end", q2 + "measure", "QASM parse error at line 5: unexpected end of input, expected a quantum register"},
        Case{"barrier_end", q2 + "barrier q", "QASM parse error at line 5: unexpected end of input, expected ',' or ';'"},
        Case{"barrier_bad_separator", q2 + "barrier q[0] -> q[1];", "QASM parse error at line 5: expected ',' or ';', found '->'"}),
    [](const auto& info) { return std::string(info.param.name); });

// The writer's forms of MeasureAll and of the all-qubit barrier come back as those
// instructions, whatever spelling or registers were used; other orders stay.
INSTANTIATE_TEST_SUITE_P(
    Canonical, Qasm2ReaderCases,
    testing::Values(
        Case{"measure_whole", q2 + "measure q -> c;", "qubits 2: MeasureAll"},
        Case{"measure_per_element", q2 + "measure q[0] -> c[0]; measure q[1] -> c[1];", "qubits 2: MeasureAll"},
        Case{"measure_reversed", q2 + "measure q[1] -> c[1]; measure q[0] -> c[0];",
             "qubits 2: Measure { qubit: 1, cbit: 1 } Measure { qubit: 0, cbit: 0 }"},
        Case{"measure_split_registers", kHead + "qreg a[1]; qreg b[1]; creg c[2];\nmeasure a -> c[0]; measure b -> c[1];",
             "qubits 2: MeasureAll"},
        Case{"measure_second_creg", kHead + "qreg q[2]; creg d[1]; creg c[2];\nmeasure q -> c;",
             "qubits 2: Measure { qubit: 0, cbit: 1 } Measure { qubit: 1, cbit: 2 }"},
        Case{"measure_twice", q2 + "measure q -> c; measure q -> c;", "qubits 2: MeasureAll MeasureAll"},
        Case{"measure_run_offset", q2 + "measure q[0] -> c[0]; measure q[0] -> c[0]; measure q[1] -> c[1];",
             "qubits 2: Measure { qubit: 0, cbit: 0 } MeasureAll"},
        Case{"barrier_whole", q2 + "barrier q;", "qubits 2: Barrier([])"},
        Case{"barrier_elements", q2 + "barrier q[0],q[1];", "qubits 2: Barrier([])"},
        Case{"barrier_reversed", q2 + "barrier q[1],q[0];", "qubits 2: Barrier([1, 0])"},
        Case{"barrier_repeats", q2 + "barrier q,q[0];", "qubits 2: Barrier([0, 1, 0])"},
        Case{"barrier_then_measure", q2 + "h q[0]; barrier q; measure q -> c;", "qubits 2: H(0) Barrier([]) MeasureAll"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

TEST(Qasm2Reader, ResultIsConcreteAndExtendable) {
  auto c = read(q2 + "rx(pi/2) q[0]; measure q[0] -> c[1];");
  // The expression pi/2 was evaluated while reading, so the circuit holds a fixed angle and
  // declares no parameters.
  EXPECT_EQ(c.num_params(), 0u);
  // Only c[1] is written, and the highest index plus one gives 2.
  EXPECT_EQ(c.num_clbits(), 2u);
  // The measurement cache is rebuilt from the read instructions.
  EXPECT_EQ(c.try_push(gate::H{0}).error().debug(), "QubitAlreadyMeasured { qubit: 0 }");
  // Qubit 1 was not measured, so it still takes gates, and its parameter can start at index 0
  // because the text declared none.
  EXPECT_TRUE(c.try_push(gate::Rx{1, GateParam::param(0)}));
  EXPECT_EQ(c.num_params(), 1u);
}

TEST(Qasm2Reader, ManyRegistersAndLongPrograms) {
  // 200000 registers: name lookup must not be linear in the number of registers.
  std::string text = "OPENQASM 2.0;\n";
  const int regs = 200000;
  for (int i = 0; i < regs; ++i) text += "qreg r" + std::to_string(i) + "[1];\n";
  // Registers are used in reverse order of declaration. Searching a list from the front would take
  // about 100000 steps on average for each of the 200000 uses, or 2 * 10^10 in total.
  for (int i = regs - 1; i >= 0; --i) text += "x r" + std::to_string(i) + "[0];\n";
  auto c = read(text);
  ASSERT_EQ(c.instructions().size(), static_cast<std::size_t>(regs));
  // With one qubit per register the register number equals the flat index, so the first x, on
  // r199999, lands on qubit 199999.
  EXPECT_EQ(c.instructions().front(), GateInstruction(gate::X{regs - 1}));
  EXPECT_EQ(c.instructions().back(), GateInstruction(gate::X{0}));
}

// Random circuits over every kind: the writer's text reads back to the same
// instructions, angles rounded to 12 decimals, measure-all and all-qubit barrier folded.
TEST(Qasm2Reader, WriterOutputReadsBack) {
  // The fixed seed makes a failing trial repeat with the same standard library; the distributions
  // may draw other values on a different one.
  std::mt19937_64 rng(20240611);
  for (int trial = 0; trial < 300; ++trial) {
    const std::uint64_t n = 1 + rng() % 5;
    std::uniform_int_distribution<std::uint64_t> qubit(0, n - 1);
    std::uniform_real_distribution<double> angle(-10.0, 10.0);
    ParameterizedCircuit c(n);
    std::vector<double> values;
    // About one angle in three becomes a parameter, whose value is appended and whose index is its
    // position. Every call must therefore end up in a pushed gate: a value left over at the end
    // would make values longer than the count the circuit declares, and binding would refuse it.
    const auto theta = [&]() {
      if (rng() % 3 == 0) {
        values.push_back(angle(rng));
        return GateParam::param(values.size() - 1);
      }
      return F(angle(rng));
    };
    const int gates = static_cast<int>(rng() % 30);
    for (int i = 0; i < gates; ++i) {
      // Relies on the 18 unitaries and Barrier having the enum values 0 to 18. A new enumerator
      // placed among them would shift the range, and a kind the switch does not list is built as a
      // Barrier.
      const auto kind = static_cast<GateKind>(rng() % 19);  // unitaries and Barrier
      const std::uint64_t a = qubit(rng);
      std::uint64_t b = qubit(rng);
      // With one qubit, b could never differ from a and the redraw that follows would not end.
      // Skipping here, before the switch, also means that no angle has been drawn for a gate that
      // is not pushed.
      if (is_two_qubit(kind) && n < 2) continue;
      while (is_two_qubit(kind) && b == a) b = qubit(rng);
      // Only a starting value; each branch of the switch, the default included, replaces it.
      GateInstruction g = gate::H{a};
      switch (kind) {
        case GateKind::H: g = gate::H{a}; break;
        case GateKind::X: g = gate::X{a}; break;
        case GateKind::Y: g = gate::Y{a}; break;
        case GateKind::Z: g = gate::Z{a}; break;
        case GateKind::S: g = gate::S{a}; break;
        case GateKind::T: g = gate::T{a}; break;
        case GateKind::Sdg: g = gate::Sdg{a}; break;
        case GateKind::Tdg: g = gate::Tdg{a}; break;
        case GateKind::Rx: g = gate::Rx{a, theta()}; break;
        case GateKind::Ry: g = gate::Ry{a, theta()}; break;
        case GateKind::Rz: g = gate::Rz{a, theta()}; break;
        case GateKind::Cx: g = gate::Cx{a, b}; break;
        case GateKind::Cz: g = gate::Cz{a, b}; break;
        case GateKind::Swap: g = gate::Swap{a, b}; break;
        case GateKind::Rzz: g = gate::Rzz{a, b, theta()}; break;
        case GateKind::Rxx: g = gate::Rxx{a, b, theta()}; break;
        case GateKind::Cp: g = gate::Cp{a, b, theta()}; break;
        case GateKind::U: {
          GateParam t = theta(), p = theta(), l = theta();
          g = gate::U{a, t, p, l};
          break;
        }
        default: {
          std::vector<std::uint64_t> list;
          // Runs from 0 to n + 1, which covers the empty list, meaning the all-qubit barrier, and
          // lists long enough that a qubit must repeat.
          const std::uint64_t len = rng() % (n + 2);
          // Choosing between position k and a random qubit makes the exact list 0 to n - 1 come up
          // often enough to exercise the fold, next to reordered and repeated lists. For the
          // longest list k reaches n, and k % n brings it back to 0.
          for (std::uint64_t k = 0; k < len; ++k) list.push_back(rng() % 2 ? k % n : qubit(rng));
          g = gate::Barrier{std::move(list)};
        }
      }
      ASSERT_TRUE(c.try_push(std::move(g)));
    }
    // Measurements come after all the gates, because try_push would refuse a gate on a measured
    // qubit. The endings are MeasureAll, the same measurement spelled out qubit by qubit, a single
    // measurement into a classical bit from 0 to 7, and none.
    switch (rng() % 4) {
      case 0: ASSERT_TRUE(c.try_push(gate::MeasureAll{})); break;
      case 1:
        // Pushed as n separate instructions, yet expected back as a single MeasureAll.
        for (std::uint64_t k = 0; k < n; ++k) ASSERT_TRUE(c.try_push(gate::Measure{k, k}));
        break;
      case 2: ASSERT_TRUE(c.try_push(gate::Measure{qubit(rng), rng() % 8})); break;
      default: break;
    }

    auto text = c.to_qasm2_with_params(values);
    ASSERT_TRUE(text) << text.error().debug();
    auto back = parse_qasm2(*text);
    ASSERT_TRUE(back) << *text << back.error().display();
    EXPECT_EQ(back->num_qubits(), n);
    // The writer was given the values and put numbers into the text, so nothing symbolic is left
    // after reading.
    EXPECT_EQ(back->num_params(), 0u);

    // Binding the original directly keeps the angles at full precision, which makes it the
    // reference for the rounded angles from the text.
    auto bound = c.assign_parameters(values);
    ASSERT_TRUE(bound);
    // Expected: the bound list with the two folds applied.
    std::vector<GateInstruction> want;
    const auto& src = bound->instructions();
    for (std::size_t i = 0; i < src.size(); ++i) {
      // A run needs n instructions from i onwards, so the length is tested before src[i + k] is
      // read. The k-th one must be exactly Measure{k, k}; for n = 3 that is 0 to 0, 1 to 1, 2 to 2
      // in this order. With n = 1 a lone Measure{0, 0} is already a complete run.
      bool run = i + n <= src.size();
      for (std::uint64_t k = 0; run && k < n; ++k) run = src[i + k] == GateInstruction(gate::Measure{k, k});
      if (run) {
        want.push_back(gate::MeasureAll{});
        // The loop's own ++i supplies the last step past the run; n is at least 1, so n - 1 cannot
        // wrap.
        i += n - 1;
        continue;
      }
      if (const auto* b = std::get_if<gate::Barrier>(&src[i])) {
        std::vector<std::uint64_t> all(n);
        for (std::uint64_t k = 0; k < n; ++k) all[k] = k;
        // Only the list 0 to n - 1 in order folds. For n = 2, {1, 0} and {0, 1, 0} stay as they
        // are, and a barrier that is already empty does not match and is copied unchanged below.
        if (b->qubits == all) {
          want.push_back(gate::Barrier{});
          continue;
        }
      }
      want.push_back(src[i]);
    }
    const auto& got = back->instructions();
    // The loop below indexes both lists by the same i, so a difference in length has to stop the
    // test here.
    ASSERT_EQ(got.size(), want.size()) << *text;
    for (std::size_t i = 0; i < want.size(); ++i) {
      // The kinds must agree before the angles are compared, because the number of angles is taken
      // from want[i] and then used to read those of got[i] as well.
      ASSERT_EQ(got[i].index(), want[i].index()) << *text;
      GateParam gw[3], gg[3];
      const std::size_t na = angles(want[i], gw);
      angles(got[i], gg);
      // A copy of the instruction read back, whose angles are overwritten through the pointers
      // from angle_refs with the expected ones. The equality check after the loop then covers
      // kind, qubits and classical bits exactly, while the angles have been compared with a
      // tolerance.
      GateInstruction same = got[i];
      GateParam* refs[3];
      angle_refs(same, refs);
      for (std::size_t k = 0; k < na; ++k) {
        // Rounding to 12 decimals moves an angle by at most 5e-13. The extra 1e-14 leaves room for
        // double rounding, since neighbouring doubles close to 10 are about 1.8e-15 apart.
        EXPECT_NEAR(gg[k].value, gw[k].value, 5.1e-13) << *text;
        *refs[k] = gw[k];
      }
      EXPECT_EQ(same, want[i]) << *text;  // everything but the angles is exact
    }
  }
}
