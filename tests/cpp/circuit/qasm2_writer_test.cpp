/*
 * Pins the exact OpenQASM 2 text that write_qasm2 returns, character for character. Most tests go
 * through text_of, which folds both outcomes, text or error, into one string so that they compare
 * the same way; line_of builds on it and strips the fixed header and register line to leave one
 * instruction. The last test reaches the writer through the circuit members instead, where the
 * number of parameter values is checked and an unbound angle in a concrete circuit ends in an
 * exception rather than an error value.
 */
#include "circuit/qasm2_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "circuit/circuit.hpp"
#include "support/fault.hpp"

using namespace zelvara_circuit;
namespace ce = circuit_error;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
GateParam F(double v) { return GateParam::fixed(v); }
GateParam P(std::uint64_t i) { return GateParam::param(i); }

// With zero qubits and zero classical bits this is the whole output.
const std::string kHeader = "OPENQASM 2.0;\ninclude \"qelib1.inc\";\n";

// The "error: " prefix keeps a refusal from being mistaken for QASM, because expected texts start
// with kHeader.
std::string text_of(std::uint64_t nq, std::uint64_t nc, std::vector<GateInstruction> gates,
                  std::vector<double> values = {}) {
  auto r = write_qasm2(nq, nc, gates, values);
  return r ? *r : "error: " + r.error().debug();
}

// The body of a one-instruction circuit on 3 qubits without classical bits.
std::string line_of(GateInstruction g) {
  const std::string text = text_of(3, 0, {std::move(g)});
  const std::string prefix = kHeader + "qreg q[3];\n";
  // If the prefix is absent, as with an error, the whole string comes back, so error cases can be
  // matched through this helper too.
  return text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text;
}

}  // namespace

TEST(Qasm2Writer, EveryKindHasItsLine) {
  const double a = 0.25;
  const struct {
    GateInstruction g;
    const char* line;
  } cases[] = {
      {gate::H{0}, "h q[0];\n"},
      {gate::X{1}, "x q[1];\n"},
      {gate::Y{2}, "y q[2];\n"},
      {gate::Z{0}, "z q[0];\n"},
      {gate::S{0}, "s q[0];\n"},
      {gate::T{0}, "t q[0];\n"},
      {gate::Sdg{0}, "sdg q[0];\n"},
      {gate::Tdg{0}, "tdg q[0];\n"},
      {gate::Rx{0, F(a)}, "rx(0.250000000000) q[0];\n"},
      {gate::Ry{1, F(a)}, "ry(0.250000000000) q[1];\n"},
      {gate::Rz{2, F(a)}, "rz(0.250000000000) q[2];\n"},
      {gate::Cx{0, 2}, "cx q[0],q[2];\n"},
      {gate::Cz{2, 1}, "cz q[2],q[1];\n"},
      {gate::Swap{1, 0}, "swap q[1],q[0];\n"},
      {gate::Rzz{0, 1, F(a)}, "rzz(0.250000000000) q[0],q[1];\n"},
      {gate::Rxx{1, 2, F(a)}, "rxx(0.250000000000) q[1],q[2];\n"},
      {gate::Cp{2, 0, F(a)}, "cp(0.250000000000) q[2],q[0];\n"},
      {gate::U{1, F(1), F(2), F(-3)}, "u3(1.000000000000,2.000000000000,-3.000000000000) q[1];\n"},
      {gate::Barrier{{}}, "barrier q;\n"},
      {gate::Barrier{{2, 0, 2}}, "barrier q[2],q[0],q[2];\n"},
      {gate::Measure{1, 0}, "measure q[1] -> c[0];\n"},
      // Indices are written as given, without range checks.
      {gate::H{99}, "h q[99];\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_of(c.g), c.line) << debug(c.g);
}

// Angles use fixed notation with twelve decimals at any magnitude, without an exponent. Tiny
// values collapse to zero but keep their sign, so -1e-20 prints as -0.000000000000. The two tie
// cases end in an exact 5 at the thirteenth decimal: ...312|5 stays at 312, while ...937|5 goes up
// to 938.
TEST(Qasm2Writer, AngleFormat) {
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {std::numbers::pi / 2, "1.570796326795"},
      {0.5, "0.500000000000"},
      {-std::numbers::pi / 2, "-1.570796326795"},
      {1e20, "100000000000000000000.000000000000"},
      {0.0001220703125, "0.000122070312"},  // an exact tie rounds to even
      {0.0003662109375, "0.000366210938"},
      {-1e-20, "-0.000000000000"},
      {-0.0, "-0.000000000000"},
      {0.0, "0.000000000000"},
      {1e-300, "0.000000000000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(line_of(gate::Rz{0, F(c.v)}), std::string("rz(") + c.text + ") q[0];\n") << c.v;
  const std::string max = line_of(gate::Rz{0, F(std::numeric_limits<double>::max())});
  EXPECT_EQ(max.substr(0, 9), "rz(179769");
  // The largest double has 309 digits before the point; the other 13 characters are the point and
  // twelve decimals.
  EXPECT_EQ(max.size(), std::string("rz(") .size() + 309 + 13 + std::string(") q[0];\n").size());
}

// A register line appears only when its size is above zero, so two qubits without classical bits
// give a qreg and no creg.
TEST(Qasm2Writer, HeaderAndRegisters) {
  EXPECT_EQ(text_of(0, 0, {}), kHeader);
  EXPECT_EQ(text_of(2, 0, {gate::H{0}}), kHeader + "qreg q[2];\nh q[0];\n");
  EXPECT_EQ(text_of(2, 2, {gate::H{0}, gate::Cx{0, 1}, gate::MeasureAll{}}),
            kHeader + "qreg q[2];\ncreg c[2];\nh q[0];\ncx q[0],q[1];\nmeasure q -> c;\n");
  // MeasureAll with a classical register of another width is spelled per qubit.
  EXPECT_EQ(text_of(2, 4, {gate::MeasureAll{}, gate::Measure{0, 3}}),
            kHeader + "qreg q[2];\ncreg c[4];\nmeasure q[0] -> c[0];\nmeasure q[1] -> c[1];\nmeasure q[0] -> c[3];\n");
  // Without qubits there is no register to name: an all-qubit barrier or a
  // measure-all writes nothing, so the text still reads back.
  EXPECT_EQ(text_of(0, 0, {gate::Barrier{{}}, gate::MeasureAll{}}), kHeader);
}

TEST(Qasm2Writer, ResolvesParamsAndReportsTheFirstBadAngle) {
  EXPECT_EQ(line_of(gate::Rx{0, P(0)}), "error: ParamIndexOutOfBounds { index: 0, num_params: 0 }");
  EXPECT_EQ(text_of(1, 0, {gate::Rx{0, P(0)}}, {0.25}), kHeader + "qreg q[1];\nrx(0.250000000000) q[0];\n");
  EXPECT_EQ(text_of(1, 0, {gate::Rx{0, P(0)}}, {kNaN}), "error: NonFiniteParam");
  EXPECT_EQ(text_of(1, 0, {gate::Rx{0, F(kInf)}}), "error: NonFiniteParam");
  // theta is resolved before phi.
  EXPECT_EQ(text_of(1, 0, {gate::U{0, F(kInf), P(7), F(0)}}), "error: NonFiniteParam");
  // With a finite theta, the bad index in the second angle is met before the infinity in the
  // third.
  EXPECT_EQ(text_of(1, 0, {gate::U{0, F(0), P(7), F(kInf)}}), "error: ParamIndexOutOfBounds { index: 7, num_params: 0 }");
  // A later bad angle abandons the whole text.
  EXPECT_EQ(text_of(2, 0, {gate::H{0}, gate::Cp{0, 1, P(1)}}, {1.0}),
            "error: ParamIndexOutOfBounds { index: 1, num_params: 1 }");
}

TEST(Qasm2Writer, CircuitMembers) {
  // Using parameter 1 makes the circuit expect two values, and measuring into bit 2 widens the
  // classical register to three.
  ParameterizedCircuit c(2);
  ASSERT_TRUE(c.try_push(gate::Rx{0, P(1)}));
  ASSERT_TRUE(c.try_push(gate::Measure{1, 2}));
  const std::vector<double> one{0.5};
  EXPECT_EQ(c.to_qasm2_with_params(one).error().debug(), "WrongNumberOfParams { expected: 2, got: 1 }");
  const std::vector<double> two{kNaN, 0.5};  // an unused value may be anything
  EXPECT_EQ(*c.to_qasm2_with_params(two),
            kHeader + "qreg q[2];\ncreg c[3];\nrx(0.500000000000) q[0];\nmeasure q[1] -> c[2];\n");

  // Binding the values first must give the same text as passing them at write time.
  auto bound = c.assign_parameters(two);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->to_qasm2(), *c.to_qasm2_with_params(two));

  // Building the circuit straight from a gate list skips assign_parameters, so a free parameter is
  // left inside. to_qasm2 returns plain text with no error channel, hence the InternalFault.
  ConcreteCircuit broken({gate::Rz{0, P(0)}}, 1);
  try {
    (void)broken.to_qasm2();
    FAIL() << "expected an internal fault";
  } catch (const zelvara_support::InternalFault& f) {
    EXPECT_EQ(std::string(f.what()),
              "ConcreteCircuit contains an unbound Param or a non-finite fixed angle; use "
              "ParameterizedCircuit::assign_parameters: ParamIndexOutOfBounds { index: 0, num_params: 0 }");
  }
}
