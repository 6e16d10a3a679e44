/*
 * Tests how a statevector is created and how gates change it, from single instructions to several
 * gates composed into one matrix. Exact bit patterns are asked for where the arithmetic is fixed,
 * and a small tolerance is used against the dense textbook operators, which round differently.
 * Failure tests copy the amplitudes, apply an invalid gate and compare afterwards, so a call that
 * fails must not have written anything. The last groups check the matrix and diagonal-op builders
 * that feed the kernels, and the exact wording of the errors.
 */
#include "sim/statevector.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <limits>

#include "reference.hpp"
#include "sim/driver.hpp"
#include "sim/gates.hpp"
#include "sim/kernels.hpp"
#include "support/fault.hpp"

using namespace zelvara_sim;
using namespace zelvara_circuit;
using sim_test::bit_identical;
using sim_test::bits_of;

namespace {

// A random state makes any stray write visible, which the sparse initial state might hide. Calling
// this twice with the same arguments gives two identical states to compare.
Statevector state_of(unsigned n, std::uint64_t seed) {
  auto sv = Statevector::create(n, std::numeric_limits<std::uint64_t>::max());
  const auto v = sim_test::random_state(n, seed);
  std::copy(v.begin(), v.end(), sv->amplitudes().begin());
  return std::move(*sv);
}

// A snapshot that owns its data. The amplitudes are a view into the state and would follow later
// changes.
std::vector<Complex> copy_of(const Statevector& s) { return {s.amplitudes().begin(), s.amplitudes().end()}; }

}  // namespace

TEST(Statevector, StartsInAllZeroState) {
  for (unsigned n : {0u, 1u, 5u}) {
    auto sv = Statevector::create(n, 12);
    ASSERT_TRUE(sv);
    ASSERT_EQ(sv->amplitudes().size(), std::size_t{1} << n);
    EXPECT_EQ(sv->amplitudes()[0].re, 1.0);
    for (std::size_t i = 0; i < sv->amplitudes().size(); ++i) {
      // Comparing bits requires +0.0; a -0.0 would fail here.
      EXPECT_EQ(bits_of(sv->amplitudes()[i].im), 0u);
      // The real part of index 0 is the 1 already checked above.
      if (i) {
        EXPECT_EQ(bits_of(sv->amplitudes()[i].re), 0u);
      }
    }
  }
}

// Under an address-space limit the 2 GiB block of 27 qubits cannot be had: the
// run reports it instead of aborting.
[[noreturn]] void simulate_27_qubits_in_1_gib() {
  // 2^27 amplitudes of 16 bytes are 2147483648 bytes, twice this limit. The hard limit is lowered
  // too, and an unprivileged process cannot raise it again, so this has to run in a child process.
  const rlimit limit{std::uint64_t{1} << 30, std::uint64_t{1} << 30};
  setrlimit(RLIMIT_AS, &limit);
  const auto r = StatevectorSimulator(30, 12, true).run(ConcreteCircuit({gate::H{0}}, 27));
  const bool ok = !r && r.error().display() == "cannot allocate the statevector of 27 qubits (2147483648 bytes)";
  // Ends the process at once without static destructors or exit handlers, so the exit code depends
  // on this check alone.
  std::_Exit(ok ? 0 : 1);
}

TEST(Statevector, UnallocatableStateIsAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the pool's threads may be running
  EXPECT_EXIT(simulate_27_qubits_in_1_gib(), ::testing::ExitedWithCode(0), "");
}

TEST(Statevector, BellStateHasTheExactHadamardConstant) {
  auto sv = Statevector::create(2, 12);
  ASSERT_TRUE(sv->apply(gate::H{0}));
  ASSERT_TRUE(sv->apply(gate::Cx{0, 1}));
  const auto a = sv->amplitudes();
  // The bits are compared, so a result one unit in the last place away fails.
  EXPECT_EQ(bits_of(a[0].re), 0x3FE6A09E667F3BCDu);
  EXPECT_EQ(bits_of(a[3].re), 0x3FE6A09E667F3BCDu);
  // The mask drops the sign bit, so either zero is accepted for the empty amplitudes.
  for (int i : {1, 2}) EXPECT_EQ(bits_of(a[i].re) & 0x7FFFFFFFFFFFFFFFu, 0u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bits_of(a[i].im) & 0x7FFFFFFFFFFFFFFFu, 0u);
}

TEST(Statevector, TGateMultipliesByTheDoublePrecisionEighthRoot) {
  auto sv = Statevector::create(1, 12);
  // T changes only the amplitude with the qubit set, so X moves the state there first.
  ASSERT_TRUE(sv->apply(gate::X{0}));
  ASSERT_TRUE(sv->apply(gate::T{0}));
  EXPECT_EQ(bits_of(sv->amplitudes()[1].re), 0x3FE6A09E667F3BCDu);
  // One unit in the last place below the real part. Reusing the Hadamard constant for both parts
  // of the phase would fail here.
  EXPECT_EQ(bits_of(sv->amplitudes()[1].im), 0x3FE6A09E667F3BCCu);
}

struct ApplyErrorCase {
  const char* name;
  GateInstruction gate;
  const char* text;
};

class ApplyErrors : public ::testing::TestWithParam<ApplyErrorCase> {};

// Operands and angles have to be checked before the first amplitude is written, otherwise the
// final comparison would see a partly changed state.
TEST_P(ApplyErrors, ReportTheFaultAndLeaveTheStateAlone) {
  auto sv = state_of(3, 1);
  const auto before = copy_of(sv);
  const auto r = sv.apply(GetParam().gate);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), GetParam().text);
  EXPECT_TRUE(bit_identical(sv.amplitudes(), before));
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Angles are checked in operand order: with an unbound phi and a NaN lam, the unbound parameter is
// the one reported. Barrier operands are range-checked too, although a barrier changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, ApplyErrors,
    ::testing::Values(
        ApplyErrorCase{"unbound_rx", gate::Rx{0, GateParam::param(3)},
                       "circuit contains an unbound free parameter (index 3); bind all parameters before simulating"},
        ApplyErrorCase{"u_nan_phi", gate::U{0, GateParam::fixed(1.0), GateParam::fixed(kNaN), GateParam::fixed(0.0)},
                       "a gate angle resolved to a non-finite value (NaN or infinity)"},
        ApplyErrorCase{"u_param_phi_before_nan_lam",
                       gate::U{0, GateParam::fixed(1.0), GateParam::param(2), GateParam::fixed(kNaN)},
                       "circuit contains an unbound free parameter (index 2); bind all parameters before simulating"},
        ApplyErrorCase{"infinite_rzz", gate::Rzz{0, 1, GateParam::fixed(-INFINITY)},
                       "a gate angle resolved to a non-finite value (NaN or infinity)"},
        ApplyErrorCase{"barrier_out_of_range", gate::Barrier{{0, 5}},
                       "gate references qubit 5 but the circuit has only 3 qubit(s) (valid indices are 0..3)"},
        ApplyErrorCase{"cx_target_out_of_range", gate::Cx{1, 3},
                       "gate references qubit 3 but the circuit has only 3 qubit(s) (valid indices are 0..3)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Applying a measurement neither collapses nor rescales the state. A classical bit of 9 on three
// qubits is accepted at this level.
TEST(Statevector, NoEffectInstructionsLeaveTheStateAlone) {
  auto sv = state_of(3, 2);
  const auto before = copy_of(sv);
  for (const GateInstruction& g : {GateInstruction(gate::Barrier{}), GateInstruction(gate::Barrier{{2, 0}}),
                                   GateInstruction(gate::Measure{1, 9}), GateInstruction(gate::MeasureAll{})})
    ASSERT_TRUE(sv.apply(g));
  EXPECT_TRUE(bit_identical(sv.amplitudes(), before));
}

// Swapping the operands must not even change the rounding, so both results are compared by bits.
TEST(Statevector, SymmetricTwoQubitGatesIgnoreOperandOrder) {
  const GateParam a = GateParam::fixed(0.731);
  const std::vector<std::pair<GateInstruction, GateInstruction>> pairs = {
      {gate::Cz{1, 3}, gate::Cz{3, 1}},           {gate::Swap{0, 3}, gate::Swap{3, 0}},
      {gate::Rxx{2, 0, a}, gate::Rxx{0, 2, a}},   {gate::Rzz{1, 2, a}, gate::Rzz{2, 1, a}},
      {gate::Cp{0, 1, a}, gate::Cp{1, 0, a}},
  };
  for (const auto& [x, y] : pairs) {
    auto s1 = state_of(4, 3), s2 = state_of(4, 3);
    ASSERT_TRUE(s1.apply(x));
    ASSERT_TRUE(s2.apply(y));
    EXPECT_TRUE(bit_identical(s1.amplitudes(), s2.amplitudes())) << debug(x);
  }
}

// Every gate kind, applied one at a time, against the textbook operators.
TEST(Statevector, RandomCircuitsMatchDenseReference) {
  for (unsigned n = 1; n <= 5; ++n)
    for (std::uint64_t seed = 0; seed < 6; ++seed) {
      // The combined seed is different for each pair of n and seed, so no two rounds draw from the
      // same generator start.
      const auto gates = sim_test::random_circuit(n, 60, seed * 31 + n);
      auto sv = Statevector::create(n, 12);
      for (const auto& g : gates) ASSERT_TRUE(sv->apply(g));
      // The dense operators add their terms in another order, so only closeness can be expected
      // after 60 instructions.
      EXPECT_LT(sim_test::max_distance(sv->amplitudes(), sim_test::dense_run(n, gates)), 1e-12)
          << "n=" << n << " seed=" << seed;
    }
}

// The second argument names the qubit that becomes local bit 0. Qubit 4 is then local bit 1, so
// the Hadamard couples local indices 0 with 2 and 1 with 3.
TEST(Gates, LiftedOneQubitMatrixOnTheHighQubit) {
  const auto m = lifted_matrix_2q(gate::H{4}, 2);
  ASSERT_TRUE(m);
  const double h = kHalfSqrt2;
  const double expected_re[16] = {h, 0, h, 0, 0, h, 0, h, h, 0, -h, 0, 0, h, 0, -h};
  for (int e = 0; e < 16; ++e) {
    EXPECT_EQ((*m)[e].re, expected_re[e]) << e;
    EXPECT_EQ((*m)[e].im, 0.0) << e;
  }
}

TEST(Gates, LiftedCxFollowsItsControl) {
  const auto on_lo = lifted_matrix_2q(gate::Cx{3, 7}, 3), on_hi = lifted_matrix_2q(gate::Cx{7, 3}, 3);
  // Entry r is the column holding the 1 in row r. A control on the low qubit exchanges 1 and 3,
  // and a control on the high qubit exchanges 2 and 3.
  const int cols_lo[4] = {0, 3, 2, 1}, cols_hi[4] = {0, 1, 3, 2};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      EXPECT_EQ((*on_lo)[r * 4 + c].re, c == cols_lo[r] ? 1.0 : 0.0);
      EXPECT_EQ((*on_hi)[r * 4 + c].re, c == cols_hi[r] ? 1.0 : 0.0);
    }
}

TEST(Gates, ComposedProductsAreTheLaterMatrixTimesTheEarlier) {
  const std::vector<GateInstruction> one = {gate::Rx{1, GateParam::fixed(0.3)}, gate::H{0},
                                            gate::Rx{1, GateParam::fixed(-1.9)}};
  auto fused = state_of(3, 4), manual = state_of(3, 4);
  // The index list selects gates 0 and 2, so the H on another qubit between them must be ignored.
  const std::size_t idx[] = {0, 2};
  ASSERT_TRUE(fused.apply_composed_1q(1, idx, one));
  // The first gate acts on the state first, so its matrix stands on the right of the product.
  apply_1q(manual.amplitudes(), 1, multiply(*dense_matrix_1q(one[2]), *dense_matrix_1q(one[0])), false);
  EXPECT_TRUE(bit_identical(fused.amplitudes(), manual.amplitudes()));

  const std::vector<GateInstruction> two = {gate::H{3}, gate::Cx{3, 1}, gate::Rxx{1, 3, GateParam::fixed(0.4)},
                                            gate::Y{1}};
  auto f2 = state_of(4, 5), m2 = state_of(4, 5);
  const std::size_t idx2[] = {0, 1, 2, 3};
  ASSERT_TRUE(f2.apply_composed_2q(1, 3, idx2, two));
  // Builds the product one gate at a time, each new matrix on the left. Bit equality also fixes
  // this grouping, since another one could round differently. One-qubit gates are lifted to 4x4 so
  // that they can take part.
  Mat4 acc = *lifted_matrix_2q(two[0], 1);
  for (int g = 1; g < 4; ++g) acc = multiply(*lifted_matrix_2q(two[g], 1), acc);
  apply_2q(m2.amplitudes(), 1, 3, acc, false);
  EXPECT_TRUE(bit_identical(f2.amplitudes(), m2.amplitudes()));
}

// The valid H comes before the failing Ry, so applying gates one by one would already have changed
// the state. The whole product must exist before the state is touched.
TEST(Gates, ComposedErrorLeavesStateUntouched) {
  const std::vector<GateInstruction> gates = {gate::H{0}, gate::Ry{0, GateParam::param(4)}};
  auto sv = state_of(2, 6);
  const auto before = copy_of(sv);
  const std::size_t idx[] = {0, 1};
  const auto r = sv.apply_composed_1q(0, idx, gates);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<sim_error::UnboundParam>());
  EXPECT_TRUE(bit_identical(sv.amplitudes(), before));
}

// Z is diagonal and has no dense form here, so asking for one is a programming error that throws
// instead of returning an error. The message is checked as well, hence the explicit catch.
TEST(Gates, MisuseIsAnInternalFault) {
  try {
    (void)dense_matrix_1q(gate::Z{2});
    FAIL();
  } catch (const zelvara_support::InternalFault& f) {
    EXPECT_STREQ(f.what(), "internal error: entered unreachable code: Z(2) is not a dense one-qubit gate");
  }
  // Cz is diagonal too and cannot be lifted.
  EXPECT_THROW((void)lifted_matrix_2q(gate::Cz{0, 1}, 0), zelvara_support::InternalFault);
  auto sv = state_of(1, 1);
  const std::vector<GateInstruction> gates = {gate::H{0}};
  // An empty index list leaves nothing to compose.
  EXPECT_THROW((void)sv.apply_composed_1q(0, {}, gates), zelvara_support::InternalFault);
}

// The result has two layers: the outer one is empty for gates that are not diagonal, and the inner
// one is empty when the gate is diagonal but its angle cannot be resolved.
TEST(Gates, DiagonalOpsOnlyForTheDiagonalClasses) {
  EXPECT_FALSE(diagonal_op(gate::H{0}).has_value());
  EXPECT_FALSE(diagonal_op(gate::Barrier{}).has_value());
  const auto rz = diagonal_op(gate::Rz{3, GateParam::param(1)});
  ASSERT_TRUE(rz.has_value());
  EXPECT_FALSE(rz->has_value());
  const auto cp = diagonal_op(gate::Cp{2, 5, GateParam::fixed(0.5)});
  const auto& op = std::get<DiagonalOp2q>(**cp);
  // Qubits 2 and 5 give the masks 1 << 2 and 1 << 5.
  EXPECT_EQ(op.mask_a, 4u);
  EXPECT_EQ(op.mask_b, 32u);
  // Entry 3 applies when both bits are set, and it carries the full angle, not half of it.
  EXPECT_EQ(op.phases[3].re, std::cos(0.5));
  EXPECT_EQ(op.phases[3].im, std::sin(0.5));
}

// Compares whole strings, so any change of wording in an error has to be made here too.
TEST(SimErrorText, EveryVariant) {
  EXPECT_EQ(SimError(sim_error::TooManyQubits{31, 30}).display(),
            "circuit requests 31 qubits but the statevector backend supports at most 30 (a statevector needs 2^n "
            "complex amplitudes)");
  EXPECT_EQ(SimError(sim_error::QubitAlreadyMeasured{2}).display(),
            "gate acts on qubit 2 after it was measured; Zelvara circuits use terminal measurement (contract C-4)");
  EXPECT_EQ(SimError(sim_error::Cancelled{}).display(), "the simulation was cancelled before it completed");
  EXPECT_EQ(SimError(sim_error::QubitOutOfRange{0, 0}).display(),
            "gate references qubit 0 but the circuit has only 0 qubit(s) (valid indices are 0..0)");
  EXPECT_EQ(SimError(sim_error::ClassicalBitOutOfRange{64}).display(),
            "circuit measures into classical bit 64 but sampled outcomes hold at most 64 classical bits (valid "
            "indices are 0..63)");
  // The byte count is 2^30 amplitudes times 16 bytes.
  EXPECT_EQ(SimError(sim_error::OutOfMemory{30, 17179869184}).display(),
            "cannot allocate the statevector of 30 qubits (17179869184 bytes)");
  // The debug form prints the variant and its field names, unlike the sentence from display.
  EXPECT_EQ(SimError(sim_error::QubitOutOfRange{5, 3}).debug(), "QubitOutOfRange { qubit: 5, num_qubits: 3 }");
}
