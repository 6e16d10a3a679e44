/*
 * Pins the in-memory circuit model: which gates try_push accepts, how parameters and classical
 * bits are counted, how values are bound, and how gates and errors are rendered as text. The two
 * violation scanners are called on plain instruction lists, while the PushCase table goes through
 * try_push on a circuit prepared with earlier gates. Most errors are compared by their debug text,
 * so that rendering is part of the contract. A count that would overflow is expected to throw
 * InternalFault instead of returning an error.
 */
#include "circuit/circuit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/fault.hpp"

using namespace zelvara_circuit;
namespace ce = circuit_error;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
GateParam F(double v) { return GateParam::fixed(v); }
GateParam P(std::uint64_t i) { return GateParam::param(i); }

// Folds both outcomes of try_push into one string, so a table row can state success or a
// particular error in a single field.
std::string push_error(ParameterizedCircuit& c, GateInstruction g) {
  auto r = c.try_push(std::move(g));
  return r ? std::string("ok") : r.error().debug();
}
}  // namespace

TEST(GateChecks, QubitIndexViolationScansOperandOrder) {
  // The first offending operand in list order is reported. With 5 qubits, Cx{7, 9} gives 7, and
  // the barrier {0, 7, 9} further down gives 7 as well, ahead of the 8 in the H that follows it.
  std::vector<GateInstruction> both{gate::Cx{7, 9}};
  EXPECT_EQ(qubit_index_violation(both, 5), 7u);
  std::vector<GateInstruction> target{gate::Cx{0, 9}};
  EXPECT_EQ(qubit_index_violation(target, 5), 9u);
  std::vector<GateInstruction> barrier{gate::Barrier{{0, 7, 9}}, gate::H{8}};
  EXPECT_EQ(qubit_index_violation(barrier, 5), 7u);
  // An empty barrier and MeasureAll name no qubit, and the huge classical index of Measure is not
  // held against the qubit count, so this list is valid for 2 qubits.
  std::vector<GateInstruction> fine{gate::Barrier{{}}, gate::Measure{1, ~0ull - 1}, gate::MeasureAll{}};
  EXPECT_EQ(qubit_index_violation(fine, 2), std::nullopt);
  std::vector<GateInstruction> zero{gate::MeasureAll{}};
  EXPECT_EQ(qubit_index_violation(zero, 0), std::nullopt);
  EXPECT_EQ(qubit_index_violation({}, 0), std::nullopt);
}

TEST(GateChecks, TerminalMeasurementViolation) {
  // The first field of Measure is the qubit, so H on 0 passes and H on 1 is the violation.
  std::vector<GateInstruction> a{gate::Measure{1, 0}, gate::H{0}, gate::H{1}};
  EXPECT_EQ(terminal_measurement_violation(a), 1u);
  // Measuring a qubit again, or putting a barrier on it, is allowed after its measurement.
  std::vector<GateInstruction> b{gate::Measure{1, 0}, gate::Measure{1, 1}, gate::Barrier{{1}}};
  EXPECT_EQ(terminal_measurement_violation(b), std::nullopt);
  // After MeasureAll any gate operand counts as measured, with no qubit count needed; Cz{4, 3}
  // reports its first operand.
  std::vector<GateInstruction> c{gate::MeasureAll{}, gate::Cz{4, 3}};
  EXPECT_EQ(terminal_measurement_violation(c), 4u);
  EXPECT_EQ(terminal_measurement_violation({}), std::nullopt);
}

TEST(GateDebug, RendersAlternativesAndFields) {
  EXPECT_EQ(debug(GateInstruction{gate::Rx{0, F(0.5)}}), "Rx { qubit: 0, theta: Fixed(0.5) }");
  EXPECT_EQ(debug(GateInstruction{gate::Cx{0, 1}}), "Cx(0, 1)");
  EXPECT_EQ(debug(GateInstruction{gate::Barrier{{0, 2}}}), "Barrier([0, 2])");
  EXPECT_EQ(debug(GateInstruction{gate::H{3}}), "H(3)");
  EXPECT_EQ(debug(GateInstruction{gate::Rzz{0, 1, P(2)}}), "Rzz { q0: 0, q1: 1, theta: Param(2) }");
  EXPECT_EQ(debug(GateInstruction{gate::MeasureAll{}}), "MeasureAll");
  EXPECT_EQ(debug(P(3)), "Param(3)");
  EXPECT_EQ(CircuitError(ce::QubitOutOfRange{5, 2}).debug(), "QubitOutOfRange { qubit: 5, num_qubits: 2 }");
  EXPECT_EQ(CircuitError(ce::Parse{3, "x"}).debug(), "Parse { line: 3, message: \"x\" }");
}

TEST(CircuitErrorText, DisplayTexts) {
  EXPECT_EQ(CircuitError(ce::IdenticalQubits{2}).display(), "two-qubit gate requires distinct qubits, got (2, 2)");
  EXPECT_EQ(CircuitError(ce::WrongNumberOfParams{2, 3}).display(),
            "wrong number of parameter values: circuit declares 2 free parameter(s) but 3 value(s) were provided");
  EXPECT_EQ(CircuitError(ce::QubitAlreadyMeasured{4}).display(),
            "gate acts on qubit 4 after it was measured; Zelvara circuits use terminal measurement (contract C-4)");
  EXPECT_EQ(CircuitError(ce::Parse{3, "bad"}).display(), "QASM parse error at line 3: bad");
  EXPECT_EQ(CircuitError(ce::QirAssemblyToolNotFound{"llvm-as"}).display(),
            "QIR bitcode export requires 'llvm-as', but it was not found on PATH");
}

// The gates in before must all be accepted; gate is then tried on that state, and expected is
// compared with what push_error returns.
struct PushCase {
  const char* name;
  std::uint64_t num_qubits;
  std::vector<GateInstruction> before;
  GateInstruction gate;
  std::string expected;
};

class TryPush : public ::testing::TestWithParam<PushCase> {};

TEST_P(TryPush, ChecksInOrderAndLeavesCircuitUnchanged) {
  const auto& c = GetParam();
  ParameterizedCircuit circuit(c.num_qubits);
  // A refused setup gate ends the test here, because the result of c.gate would then be checked
  // against the wrong state.
  for (const auto& g : c.before) ASSERT_TRUE(circuit.try_push(g));
  const auto params_before = circuit.num_params();
  const auto len_before = circuit.instructions().size();
  const std::string got = push_error(circuit, c.gate);
  EXPECT_EQ(got, c.expected);
  // A refused gate must leave no trace, neither in the instruction list nor in the parameter
  // count.
  if (got != "ok") {
    EXPECT_EQ(circuit.num_params(), params_before);
    EXPECT_EQ(circuit.instructions().size(), len_before);
  }
}

// Rows with two faults fix the order of the checks. On 2 qubits, H{7} after MeasureAll is reported
// as already measured, not out of range; Cx{2, 2} as out of range, not identical; and Rx{5, NaN}
// as out of range, not non-finite.
INSTANTIATE_TEST_SUITE_P(
    Table, TryPush,
    ::testing::Values(
        PushCase{"cx_identical", 2, {}, gate::Cx{0, 0}, "IdenticalQubits { qubit: 0 }"},
        PushCase{"cx_control_out", 2, {}, gate::Cx{2, 0}, "QubitOutOfRange { qubit: 2, num_qubits: 2 }"},
        PushCase{"cx_target_out", 2, {}, gate::Cx{0, 2}, "QubitOutOfRange { qubit: 2, num_qubits: 2 }"},
        PushCase{"cx_both_out_same", 2, {}, gate::Cx{2, 2}, "QubitOutOfRange { qubit: 2, num_qubits: 2 }"},
        PushCase{"range_before_angle", 2, {}, gate::Rx{5, F(kNaN)}, "QubitOutOfRange { qubit: 5, num_qubits: 2 }"},
        PushCase{"after_measure_all", 2, {gate::MeasureAll{}}, gate::H{7}, "QubitAlreadyMeasured { qubit: 7 }"},
        PushCase{"barrier_after_measure_all", 2, {gate::MeasureAll{}}, gate::Barrier{{}}, "ok"},
        PushCase{"measure_after_measure_all", 2, {gate::MeasureAll{}}, gate::Measure{0, 0}, "ok"},
        PushCase{"measure_all_twice", 2, {gate::MeasureAll{}}, gate::MeasureAll{}, "ok"},
        PushCase{"after_measure", 2, {gate::Measure{0, 5}}, gate::H{0}, "QubitAlreadyMeasured { qubit: 0 }"},
        PushCase{"other_qubit_after_measure", 2, {gate::Measure{0, 5}}, gate::H{1}, "ok"},
        PushCase{"remeasure", 2, {gate::Measure{0, 5}}, gate::Measure{0, 1}, "ok"},
        PushCase{"second_operand_measured", 2, {gate::Measure{1, 0}}, gate::Cz{0, 1}, "QubitAlreadyMeasured { qubit: 1 }"},
        PushCase{"u_nan_lam", 1, {}, gate::U{0, F(1.0), P(3), F(kNaN)}, "NonFiniteParam"},
        PushCase{"infinite_angle", 1, {}, gate::Ry{0, F(INFINITY)}, "NonFiniteParam"},
        PushCase{"zero_qubit_gate", 0, {}, gate::X{0}, "QubitOutOfRange { qubit: 0, num_qubits: 0 }"},
        PushCase{"zero_qubit_barrier", 0, {}, gate::Barrier{{}}, "ok"},
        PushCase{"zero_qubit_measure_all", 0, {}, gate::MeasureAll{}, "ok"},
        PushCase{"barrier_out", 5, {}, gate::Barrier{{0, 7, 9}}, "QubitOutOfRange { qubit: 7, num_qubits: 5 }"},
        PushCase{"barrier_repeats", 5, {}, gate::Barrier{{1, 1}}, "ok"},
        PushCase{"huge_cbit", 1, {}, gate::Measure{0, ~0ull - 1}, "ok"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParameterizedCircuitTest, ParamIndexWithGapsCountsAndBinds) {
  ParameterizedCircuit c(1);
  // The count is the highest index plus one, so index 5 alone declares 6 parameters and values are
  // required for the unused slots 0 to 4.
  ASSERT_TRUE(c.try_push(gate::Rx{0, P(5)}));
  EXPECT_EQ(c.num_params(), 6u);
  // NaN in slots 0 and 1 does no harm because no gate reads them; the same NaN in slot 5, which Rx
  // uses, makes binding fail.
  std::vector<double> values{kNaN, kNaN, 0, 0, 0, 0.25};
  auto bound = c.assign_parameters(values);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->instructions()[0], GateInstruction(gate::Rx{0, F(0.25)}));
  values[5] = kNaN;
  EXPECT_EQ(c.assign_parameters(values).error().debug(), "NonFiniteParam");
}

TEST(ParameterizedCircuitTest, AssignParametersChecksCountAndIndices) {
  ParameterizedCircuit c(2);
  ASSERT_TRUE(c.try_push(gate::Rx{0, P(1)}));
  std::vector<double> three{1, 2, 3};
  // The number of values must match exactly: index 1 declares 2 parameters, so 3 values are
  // refused too.
  EXPECT_EQ(c.assign_parameters(three).error().debug(), "WrongNumberOfParams { expected: 2, got: 3 }");
  // A list assembled without try_push can reference past the values.
  ParameterizedCircuit raw({gate::U{0, F(0.1), P(4), F(0.2)}}, 1);
  // The empty value list gets past the count check here, so the failure comes from looking up
  // index 4.
  EXPECT_EQ(raw.assign_parameters({}).error().debug(), "ParamIndexOutOfBounds { index: 4, num_params: 0 }");
  ParameterizedCircuit empty(3);
  auto e = empty.assign_parameters({});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->num_qubits(), 3u);
  EXPECT_TRUE(e->instructions().empty());
}

TEST(ParameterizedCircuitTest, NumClbits) {
  ParameterizedCircuit c(3);
  EXPECT_EQ(c.num_clbits(), 0u);
  // The classical count is the highest index written plus one, so bit 7 alone gives 8.
  ASSERT_TRUE(c.try_push(gate::Measure{0, 7}));
  EXPECT_EQ(c.num_clbits(), 8u);
  ParameterizedCircuit all(3);
  ASSERT_TRUE(all.try_push(gate::MeasureAll{}));
  EXPECT_EQ(all.num_clbits(), 3u);
  ParameterizedCircuit zero(0);
  ASSERT_TRUE(zero.try_push(gate::MeasureAll{}));
  EXPECT_EQ(zero.num_clbits(), 0u);
}

TEST(ParameterizedCircuitTest, CountingOverflowsAreFaults) {
  ParameterizedCircuit c(1);
  // Index ~0ull plus one would wrap to 0, so the push throws, and the circuit must still be empty
  // afterwards.
  EXPECT_THROW((void)c.try_push(gate::Rx{0, P(~0ull)}), zelvara_support::InternalFault);
  EXPECT_EQ(c.num_params(), 0u);
  EXPECT_TRUE(c.instructions().empty());
  // The same value is accepted as a classical bit on push; the overflow surfaces only when
  // num_clbits adds one.
  ASSERT_TRUE(c.try_push(gate::Measure{0, ~0ull}));
  EXPECT_THROW((void)c.num_clbits(), zelvara_support::InternalFault);
}
