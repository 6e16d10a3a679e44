/*
 * Pins the QIR text that write_qir produces: one complete module character for character, then
 * chosen parts of it. The helpers qir and error_of call the writer with a classical width derived
 * from the gates, and body and declarations cut out the lines that a test compares. Parameterised
 * tables cover the calls made for single gates and the errors that abandon the text. The
 * measurement tests show that the writer holds measurements back until after the gates and keeps
 * one source qubit for each classical bit.
 */
#include "circuit/qir_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "circuit/circuit.hpp"

using namespace zelvara_circuit;
namespace ce = circuit_error;

namespace {

const double kInf = std::numeric_limits<double>::infinity();
GateParam F(double v) { return GateParam::fixed(v); }
GateParam P(std::uint64_t i) { return GateParam::param(i); }

// Returns an empty string after recording the failure, because the fatal ASSERT macros work only
// in functions that return void.
std::string qir(std::uint64_t num_qubits, const std::vector<GateInstruction>& gates,
                const std::vector<double>& values = {}) {
  auto text = write_qir(num_qubits, num_clbits_of(gates, num_qubits), gates, values);
  if (!text) {
    ADD_FAILURE() << text.error().debug();
    return {};
  }
  return *text;
}

// The lines of the entry function between "entry:" and "  ret void".
std::vector<std::string> body(const std::string& module) {
  std::vector<std::string> lines;
  // The 7 is the length of "entry:\n", so begin is the first character of the first body line.
  // Both markers have to be present in the module.
  const auto begin = module.find("entry:\n") + 7;
  const auto end = module.find("  ret void\n");
  for (std::size_t at = begin; at < end;) {
    const auto nl = module.find('\n', at);
    lines.push_back(module.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

// The declaration lines, in module order.
std::vector<std::string> declarations(const std::string& module) {
  std::vector<std::string> lines;
  // The newline in the search text ties a match to the start of a line, and at + 1 steps over it.
  // The next search starts inside the current line, so the newline that ends it can begin the next
  // match.
  for (std::size_t at = module.find("\ndeclare "); at != std::string::npos; at = module.find("\ndeclare ", at + 1))
    lines.push_back(module.substr(at + 1, module.find('\n', at + 1) - at - 1));
  return lines;
}

// Success becomes "ok", which no expected error text equals.
std::string error_of(std::uint64_t num_qubits, const std::vector<GateInstruction>& gates,
                     const std::vector<double>& values = {}) {
  auto text = write_qir(num_qubits, num_clbits_of(gates, num_qubits), gates, values);
  return text ? std::string("ok") : text.error().debug();
}

// A qubit operand is its index cast to a pointer. Index 0 is written as null instead, which is why
// the expected texts mix both forms.
constexpr const char* kQ1 = "%Qubit* inttoptr (i64 1 to %Qubit*)";

}  // namespace

// The one test that fixes the whole layout: blank lines, section order, attribute groups and
// module flags. The H and Cx calls come first, then one mz call per qubit, then the output
// records, with the array length before its results. Only the mz declaration carries attribute
// group #1.
TEST(QirWriter, BellPairModuleExactly) {
  const std::string expected =
      "; ModuleID = 'zelvara'\n"
      "source_filename = \"zelvara\"\n"
      "\n"
      "%Qubit = type opaque\n"
      "%Result = type opaque\n"
      "\n"
      "define void @main() #0 {\n"
      "entry:\n"
      "  call void @__quantum__qis__h__body(%Qubit* null)\n"
      "  call void @__quantum__qis__cnot__body(%Qubit* null, %Qubit* inttoptr (i64 1 to %Qubit*))\n"
      "  call void @__quantum__qis__mz__body(%Qubit* null, %Result* null)\n"
      "  call void @__quantum__qis__mz__body(%Qubit* inttoptr (i64 1 to %Qubit*), %Result* inttoptr (i64 1 to "
      "%Result*))\n"
      "  call void @__quantum__rt__array_record_output(i64 2, i8* null)\n"
      "  call void @__quantum__rt__result_record_output(%Result* null, i8* null)\n"
      "  call void @__quantum__rt__result_record_output(%Result* inttoptr (i64 1 to %Result*), i8* null)\n"
      "  ret void\n"
      "}\n"
      "\n"
      "declare void @__quantum__qis__cnot__body(%Qubit*, %Qubit*)\n"
      "declare void @__quantum__qis__h__body(%Qubit*)\n"
      "declare void @__quantum__qis__mz__body(%Qubit*, %Result*) #1\n"
      "declare void @__quantum__rt__array_record_output(i64, i8*)\n"
      "declare void @__quantum__rt__result_record_output(%Result*, i8*)\n"
      "\n"
      "attributes #0 = { \"entry_point\" \"output_labeling_schema\" \"qir_profiles\"=\"base_profile\" "
      "\"required_num_qubits\"=\"2\" \"required_num_results\"=\"2\" }\n"
      "attributes #1 = { \"irreversible\" }\n"
      "\n"
      "!llvm.module.flags = !{!0, !1, !2, !3}\n"
      "\n"
      "!0 = !{i32 1, !\"qir_major_version\", i32 1}\n"
      "!1 = !{i32 7, !\"qir_minor_version\", i32 0}\n"
      "!2 = !{i32 1, !\"dynamic_qubit_management\", i1 false}\n"
      "!3 = !{i32 1, !\"dynamic_result_management\", i1 false}\n";

  ParameterizedCircuit c(2);
  ASSERT_TRUE(c.try_push(gate::H{0}));
  ASSERT_TRUE(c.try_push(gate::Cx{0, 1}));
  ASSERT_TRUE(c.try_push(gate::MeasureAll{}));
  auto text = c.to_qir_with_params({});
  ASSERT_TRUE(text) << text.error().debug();
  EXPECT_EQ(*text, expected);
}

TEST(QirWriter, EmptyCircuitHasNoBodyDeclarationsOrIrreversibleGroup) {
  const std::string text = qir(3, {});
  // Two blank lines stand between the function and the attributes, since the block of declarations
  // that would separate them is empty.
  EXPECT_NE(text.find("entry:\n  ret void\n}\n\n\nattributes #0 = {"), std::string::npos) << text;
  EXPECT_NE(text.find("\"required_num_qubits\"=\"3\" \"required_num_results\"=\"0\" }\n\n!llvm"), std::string::npos);
  EXPECT_EQ(text.find("irreversible"), std::string::npos);
  EXPECT_EQ(text.find("declare"), std::string::npos);
}

// The calls are the complete expected body in order; an empty list means that the gate writes
// nothing.
struct EmitCase {
  const char* name;
  GateInstruction gate;
  std::vector<std::string> calls;
};

class QirGate : public ::testing::TestWithParam<EmitCase> {};

TEST_P(QirGate, EmitsItsCallsInOrder) {
  // Five qubits cover the highest operand in the table, and without a measurement the body holds
  // just the calls of the one gate.
  EXPECT_EQ(body(qir(5, {GetParam().gate})), GetParam().calls);
}

// Ends where the angle begins, so a row appends the hexadecimal double, the qubit and the closing
// bracket.
const std::string kRz = "  call void @__quantum__qis__rz__body(double ";
const std::string kCnot01 = "  call void @__quantum__qis__cnot__body(%Qubit* null, " + std::string(kQ1) + ")";

// Angles appear as the bits of the double in hexadecimal, so 1.0 is 0x3FF0000000000000 and the
// sign of -0.0 is kept. Gates without a call of their own are spelled out. Swap is three cnots
// with the middle one turned round, and Rxx is Rzz between H gates on both qubits. Cp with angle
// 1.0 turns into rz of 0.5 on the first qubit, then -0.5 and 0.5 on the second, with the negative
// one between two cnots. U applies its third angle first, then theta, then phi.
INSTANTIATE_TEST_SUITE_P(
    Table, QirGate,
    ::testing::Values(
        EmitCase{"X", gate::X{1}, {"  call void @__quantum__qis__x__body(" + std::string(kQ1) + ")"}},
        EmitCase{"Sdg", gate::Sdg{0}, {"  call void @__quantum__qis__s__adj(%Qubit* null)"}},
        EmitCase{"Tdg", gate::Tdg{0}, {"  call void @__quantum__qis__t__adj(%Qubit* null)"}},
        EmitCase{"RzHalfPi",
                 gate::Rz{3, F(std::numbers::pi / 2)},
                 {kRz + "0x3FF921FB54442D18, %Qubit* inttoptr (i64 3 to %Qubit*))"}},
        EmitCase{"RxNegativeZero", gate::Rx{0, F(-0.0)},
                 {"  call void @__quantum__qis__rx__body(double 0x8000000000000000, %Qubit* null)"}},
        EmitCase{"Cz", gate::Cz{1, 0},
                 {"  call void @__quantum__qis__cz__body(" + std::string(kQ1) + ", %Qubit* null)"}},
        EmitCase{"Swap",
                 gate::Swap{0, 1},
                 {kCnot01, "  call void @__quantum__qis__cnot__body(" + std::string(kQ1) + ", %Qubit* null)",
                  kCnot01}},
        EmitCase{"Rzz", gate::Rzz{0, 1, F(1.0)}, {kCnot01, kRz + "0x3FF0000000000000, " + kQ1 + ")", kCnot01}},
        EmitCase{"Rxx",
                 gate::Rxx{0, 1, F(1.0)},
                 {"  call void @__quantum__qis__h__body(%Qubit* null)",
                  "  call void @__quantum__qis__h__body(" + std::string(kQ1) + ")", kCnot01,
                  kRz + "0x3FF0000000000000, " + kQ1 + ")", kCnot01,
                  "  call void @__quantum__qis__h__body(%Qubit* null)",
                  "  call void @__quantum__qis__h__body(" + std::string(kQ1) + ")"}},
        EmitCase{"Cp",
                 gate::Cp{0, 1, F(1.0)},
                 {kRz + "0x3FE0000000000000, %Qubit* null)", kCnot01, kRz + "0xBFE0000000000000, " + kQ1 + ")",
                  kCnot01, kRz + "0x3FE0000000000000, " + kQ1 + ")"}},
        EmitCase{"UIsRzLamRyThetaRzPhi",
                 gate::U{0, F(1.0), F(2.0), F(0.5)},
                 {kRz + "0x3FE0000000000000, %Qubit* null)",
                  "  call void @__quantum__qis__ry__body(double 0x3FF0000000000000, %Qubit* null)",
                  kRz + "0x4000000000000000, %Qubit* null)"}},
        EmitCase{"Barrier", gate::Barrier{{0, 1}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QirWriter, DeclaresEachFunctionOnceInByteOrder) {
  // H and Rz are used twice but declared once. H is also the first gate used, yet cz is declared
  // first, so the order comes from the names and not from first use.
  const std::string text =
      qir(2, {gate::H{0}, gate::H{1}, gate::Rz{0, F(0.5)}, gate::Cz{0, 1}, gate::Rz{1, F(0.25)}, gate::T{0}});
  EXPECT_EQ(declarations(text), (std::vector<std::string>{
                                    "declare void @__quantum__qis__cz__body(%Qubit*, %Qubit*)",
                                    "declare void @__quantum__qis__h__body(%Qubit*)",
                                    "declare void @__quantum__qis__rz__body(double, %Qubit*)",
                                    "declare void @__quantum__qis__t__body(%Qubit*)",
                                }));
}

TEST(QirWriter, ParamAnglesTakeTheirValues) {
  // Parameter 1 picks the second value, 0.5, whose bits are 0x3FE0000000000000; the 9.0 is not
  // used.
  EXPECT_EQ(body(qir(1, {gate::Ry{0, P(1)}}, {9.0, 0.5})),
            (std::vector<std::string>{"  call void @__quantum__qis__ry__body(double 0x3FE0000000000000, %Qubit* null)"}));
}

// Measurements come after every gate, in classical-bit order; the result index
// is the bit, and a later measurement into a bit replaces an earlier one.
TEST(QirWriter, MeasurementsFollowTheGatesInBitOrder) {
  // The later Measure{1, 1} takes bit 1 over from qubit 2, so there is no mz call for qubit 2. H
  // on qubit 0 is allowed after the first measurement because that one touched another qubit.
  const std::string text = qir(3, {gate::Measure{2, 1}, gate::H{0}, gate::Measure{0, 0}, gate::Measure{1, 1}});
  EXPECT_EQ(body(text), (std::vector<std::string>{
                            "  call void @__quantum__qis__h__body(%Qubit* null)",
                            "  call void @__quantum__qis__mz__body(%Qubit* null, %Result* null)",
                            "  call void @__quantum__qis__mz__body(" + std::string(kQ1) +
                                ", %Result* inttoptr (i64 1 to %Result*))",
                            "  call void @__quantum__rt__array_record_output(i64 2, i8* null)",
                            "  call void @__quantum__rt__result_record_output(%Result* null, i8* null)",
                            "  call void @__quantum__rt__result_record_output(%Result* inttoptr (i64 1 to "
                            "%Result*), i8* null)",
                        }));
  EXPECT_NE(text.find("attributes #1 = { \"irreversible\" }\n"), std::string::npos);
}

TEST(QirWriter, SparseMeasurementKeepsTheRegisterWidth) {
  // One result is recorded, yet required_num_results is 5, the highest bit plus one, because
  // result indices are not packed together.
  const std::string text = qir(2, {gate::Measure{1, 4}});
  EXPECT_EQ(body(text), (std::vector<std::string>{
                            "  call void @__quantum__qis__mz__body(" + std::string(kQ1) +
                                ", %Result* inttoptr (i64 4 to %Result*))",
                            "  call void @__quantum__rt__array_record_output(i64 1, i8* null)",
                            "  call void @__quantum__rt__result_record_output(%Result* inttoptr (i64 4 to "
                            "%Result*), i8* null)",
                        }));
  EXPECT_NE(text.find("\"required_num_results\"=\"5\""), std::string::npos);
}

TEST(QirWriter, MeasureAllAfterMeasureRemapsEveryBit) {
  // bit 3 keeps qubit 1 from the Measure; bits 0 and 1 come from the MeasureAll.
  const auto lines = body(qir(2, {gate::Measure{1, 3}, gate::Measure{1, 0}, gate::MeasureAll{}}));
  // Three mz calls for bits 0, 1 and 3, one array record and three result records make seven
  // lines.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "  call void @__quantum__qis__mz__body(%Qubit* null, %Result* null)");
  EXPECT_EQ(lines[2], "  call void @__quantum__qis__mz__body(" + std::string(kQ1) +
                          ", %Result* inttoptr (i64 3 to %Result*))");
  EXPECT_EQ(lines[3], "  call void @__quantum__rt__array_record_output(i64 3, i8* null)");
}

TEST(QirWriter, BarrierAfterMeasureAllIsDropped) {
  const auto lines = body(qir(1, {gate::MeasureAll{}, gate::Barrier{{}}}));
  // The mz call, the array record and one result record. A barrier is accepted after a measurement
  // where a gate would be refused.
  EXPECT_EQ(lines.size(), 3u);
}

// The gates are written for three qubits, and error is the debug text of the failure that is
// expected.
struct ErrorCase {
  const char* name;
  std::vector<GateInstruction> gates;
  std::vector<double> values;
  const char* error;
};
class QirError : public ::testing::TestWithParam<ErrorCase> {};
TEST_P(QirError, AbandonsTheText) { EXPECT_EQ(error_of(3, GetParam().gates, GetParam().values), GetParam().error); }
// When a gate touches two measured qubits, the first operand is the one named: Cz{2, 1} reports
// qubit 2. In MeasurementRuleFirst the unresolvable angle stands earlier in the list than the gate
// that breaks the measurement rule, yet the measurement error is the one returned. In ULamLast the
// first two angles are fine, so the error comes from index 2 against a single value.
INSTANTIATE_TEST_SUITE_P(
    Table, QirError,
    ::testing::Values(
        ErrorCase{"GateAfterMeasure", {gate::Measure{0, 0}, gate::H{0}}, {}, "QubitAlreadyMeasured { qubit: 0 }"},
        ErrorCase{"AnyGateAfterMeasureAll", {gate::MeasureAll{}, gate::Cz{2, 1}}, {}, "QubitAlreadyMeasured { qubit: 2 }"},
        // the measurement rule is checked before any angle
        ErrorCase{"MeasurementRuleFirst",
                  {gate::Rx{1, P(7)}, gate::Measure{1, 0}, gate::Ry{1, F(0.0)}},
                  {},
                  "QubitAlreadyMeasured { qubit: 1 }"},
        ErrorCase{"MissingValue", {gate::Rx{0, P(0)}}, {}, "ParamIndexOutOfBounds { index: 0, num_params: 0 }"},
        ErrorCase{"NaNValue", {gate::Rzz{0, 1, P(0)}}, {std::nan("")}, "NonFiniteParam"},
        ErrorCase{"InfiniteFixed", {gate::Cp{0, 1, F(-kInf)}}, {}, "NonFiniteParam"},
        // theta is resolved before phi
        ErrorCase{"UThetaBeforePhi", {gate::U{0, F(kInf), P(4), F(0.0)}}, {}, "NonFiniteParam"},
        ErrorCase{"ULamLast", {gate::U{0, F(0.0), F(0.0), P(2)}}, {1.0}, "ParamIndexOutOfBounds { index: 2, num_params: 1 }"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QirWriter, CircuitChecksTheValueCountFirst) {
  ParameterizedCircuit c(1);
  // Parameter 1 alone makes the circuit expect two values, the highest index plus one.
  ASSERT_TRUE(c.try_push(gate::Rx{0, P(1)}));
  const std::vector<double> one{0.5};
  // One value is refused for its count, before the missing index 1 could be reported as out of
  // bounds.
  auto text = c.to_qir_with_params(one);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().debug(), "WrongNumberOfParams { expected: 2, got: 1 }");
  const std::vector<double> two{std::nan(""), 0.5};  // value 0 is never used
  // Finiteness is checked when an angle is resolved, so a NaN that no gate refers to does no harm.
  EXPECT_TRUE(c.to_qir_with_params(two));
}
