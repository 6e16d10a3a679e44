/*
 * Checks the gate sequences that qft_with_options(n, inverse, swaps) builds, comparing instruction
 * lists rather than simulating the circuit. Three qubits are compared with hand-written lists;
 * sizes zero to nine compare the inverse with one derived from the forward output, so those checks
 * lean on the forward sequence being right. The other tests cover tiny sizes, the place of the
 * swap block, growing the returned circuit, and exponents at which the power of two overflows.
 */
#include "circuit/qft.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

using namespace zelvara_circuit;

namespace {

constexpr double kPi = std::numbers::pi;

// In the lists below k is less than j and the angle has size pi / 2^(j - k), so the pair (0, 2)
// gets pi / 4.
GateInstruction cp(std::uint64_t k, std::uint64_t j, double theta) { return gate::Cp{k, j, GateParam::fixed(theta)}; }

std::size_t count_kind(const ParameterizedCircuit& c, GateKind k) {
  return static_cast<std::size_t>(std::count_if(c.instructions().begin(), c.instructions().end(),
                                                [&](const GateInstruction& g) { return kind_of(g) == k; }));
}

}  // namespace

TEST(Qft, ThreeQubitSequences) {
  // Targets run from the highest qubit down: an H on j, then the controlled phases with k falling
  // from j - 1 to 0. The swap block comes last.
  const std::vector<GateInstruction> forward = {gate::H{2}, cp(1, 2, kPi / 2), cp(0, 2, kPi / 4), gate::H{1},
                                                cp(0, 1, kPi / 2), gate::H{0}, gate::Swap{0, 2}};
  const std::vector<GateInstruction> inverse = {gate::Swap{0, 2}, gate::H{0},        cp(0, 1, -kPi / 2), gate::H{1},
                                                cp(0, 2, -kPi / 4), cp(1, 2, -kPi / 2), gate::H{2}};
  EXPECT_EQ(qft_with_options(3, false, true).instructions(), forward);
  EXPECT_EQ(qft_with_options(3, true, true).instructions(), inverse);
}

TEST(Qft, DegenerateSizes) {
  for (const bool inverse : {false, true})
    for (const bool swaps : {false, true}) {
      const auto empty = qft_with_options(0, inverse, swaps);
      EXPECT_EQ(empty.num_qubits(), 0u);
      EXPECT_TRUE(empty.instructions().empty());
      // One qubit has no pairs to phase or swap, and H is its own inverse, so the four option
      // combinations agree.
      EXPECT_EQ(qft_with_options(1, inverse, swaps).instructions(), std::vector<GateInstruction>{gate::H{0}});
    }
}

TEST(Qft, SwapsGoAtTheEndForwardAndAtTheStartInverse) {
  const auto plain = qft_with_options(4, false, false);
  EXPECT_EQ(count_kind(plain, GateKind::H), 4u);
  // One phase for each pair of qubits: 4 * 3 / 2 = 6. With 4 H gates and 2 swaps that makes the 12
  // instructions expected below.
  EXPECT_EQ(count_kind(plain, GateKind::Cp), 6u);
  EXPECT_EQ(count_kind(plain, GateKind::Swap), 0u);
  const std::vector<GateInstruction> swaps = {gate::Swap{0, 3}, gate::Swap{1, 2}};
  const auto f = qft_with_options(4, false, true).instructions();
  const auto i = qft_with_options(4, true, true).instructions();
  ASSERT_EQ(f.size(), 12u);
  ASSERT_EQ(i.size(), 12u);
  EXPECT_TRUE(std::equal(swaps.begin(), swaps.end(), f.end() - 2));
  EXPECT_TRUE(std::equal(swaps.begin(), swaps.end(), i.begin()));
  // An odd count leaves the middle qubit alone.
  const auto five = qft_with_options(5, false, true).instructions();
  EXPECT_EQ(std::vector<GateInstruction>(five.end() - 2, five.end()),
            (std::vector<GateInstruction>{gate::Swap{0, 4}, gate::Swap{1, 3}}));
}

// The inverse is the forward transform reversed with every angle negated; its
// swaps (disjoint, so their order is immaterial) keep the order of the block.
TEST(Qft, InverseIsTheExactAdjointSequence) {
  for (std::uint64_t n = 0; n <= 9; ++n)
    for (const bool swaps : {false, true}) {
      auto body = qft_with_options(n, false, false).instructions();
      std::reverse(body.begin(), body.end());
      // H is its own inverse, so after the reversal just the phase angles need a change.
      for (auto& g : body)
        if (auto* c = std::get_if<gate::Cp>(&g)) c->theta.value = -c->theta.value;
      std::vector<GateInstruction> expected;
      if (swaps)
        for (std::uint64_t i = 0; i < n / 2; ++i) expected.push_back(gate::Swap{i, n - 1 - i});
      expected.insert(expected.end(), body.begin(), body.end());
      EXPECT_TRUE(qft_with_options(n, true, swaps).instructions() == expected) << n << " " << swaps;
    }
}

TEST(Qft, ResultComposesLikeAHandBuiltCircuit) {
  auto c = qft_with_options(3, false, true);
  EXPECT_EQ(c.num_params(), 0u);
  EXPECT_EQ(c.num_clbits(), 0u);
  ASSERT_TRUE(c.try_push(gate::Rx{1, GateParam::param(0)}));
  ASSERT_TRUE(c.try_push(gate::MeasureAll{}));
  EXPECT_EQ(c.num_params(), 1u);
  EXPECT_EQ(c.num_clbits(), 3u);
}

// 2^e overflows to infinity from e = 1024 on: the angle becomes a zero of the
// numerator's sign.
TEST(Qft, HugeExponentsGiveSignedZeroAngles) {
  // With j = 1025, k = 2 gives exponent 1023, the last finite power of two, while k = 1 and k = 0
  // give 1024 and 1025.
  const std::uint64_t n = 1026;
  const auto angle_of = [](const ParameterizedCircuit& c, std::uint64_t k, std::uint64_t j) {
    for (const auto& g : c.instructions())
      if (const auto* p = std::get_if<gate::Cp>(&g); p && p->q0 == k && p->q1 == j) return p->theta.value;
    // NaN equals nothing, so a missing gate fails the comparisons instead of passing as a zero
    // angle.
    return std::nan("");
  };
  const auto fwd = qft_with_options(n, false, false), inv = qft_with_options(n, true, false);
  EXPECT_EQ(angle_of(fwd, 2, 1025), kPi / std::exp2(1023.0));
  for (std::uint64_t k : {0u, 1u}) {
    EXPECT_EQ(angle_of(fwd, k, 1025), 0.0);
    // 0.0 and -0.0 compare equal, so the sign needs its own check.
    EXPECT_FALSE(std::signbit(angle_of(fwd, k, 1025)));
    EXPECT_EQ(angle_of(inv, k, 1025), 0.0);
    EXPECT_TRUE(std::signbit(angle_of(inv, k, 1025)));
  }
}
