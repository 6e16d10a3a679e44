/*
 * Checks that sampling a statevector gives exactly the counts, and the same final generator state,
 * as a direct search in a stored cumulative list. Both sides get the same amplitudes and the same
 * start value, so the expected results are exact, not statistical; one test alone compares a
 * frequency with a probability. Later tests go through sample_projected, which turns basis indices
 * into classical-bit keys, and through run_and_sample, which simulates first. There the write
 * order of measurements, the limit on classical bits and reproducibility from the seed are
 * checked.
 */
#include "sim/sampling.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "reference.hpp"
#include "sim/driver.hpp"

using namespace zelvara_sim;
using namespace zelvara_circuit;

namespace {

// Sampling as first defined: a stored cumulative list and a branch-free search
// per draw, straight from the definition.
OutcomeCounts reference_sample(std::span<const Complex> amps, std::uint64_t shots, std::uint64_t& state) {
  OutcomeCounts counts;
  // Returns before the generator moves, so zero shots leave the caller's stream where it was.
  if (shots == 0 || amps.empty()) return counts;
  std::vector<double> cdf(amps.size());
  double running = +0.0;
  for (std::size_t k = 0; k < amps.size(); ++k) {
    // A plain left-to-right sum. Its rounding decides which index a borderline draw lands on, so
    // the order of addition matters.
    running = running + (amps[k].re * amps[k].re + amps[k].im * amps[k].im);
    cdf[k] = running;
  }
  // Targets are scaled by the sum actually reached, which need not be exactly 1 after rounding.
  const double total = cdf.back();
  for (std::uint64_t s = 0; s < shots; ++s) {
    // Each shot adds one constant and mixes the result, so the state after s shots depends only on
    // the start value and s. That is why a later call can continue the stream.
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z = z ^ (z >> 31);
    // The top 53 bits fit a double exactly, giving a fraction in [0, 1). For z = 2^63 the shift
    // leaves 2^52, and the fraction is 0.5.
    const double target = total * (static_cast<double>(z >> 11) * std::ldexp(1.0, -53));
    // Finds the first running sum that reaches the target. With sums 0.1, 0.3, 0.6, 1.0 and target
    // 0.5, the probe at 2 fails, the probe at 1 moves base to 1, and the last comparison steps on
    // to index 2.
    std::size_t base = 0, size = cdf.size();
    while (size > 1) {
      const std::size_t half = size / 2;
      if (cdf[base + half] < target) base += half;
      size -= half;
    }
    std::size_t idx = cdf[base] < target ? base + 1 : base;
    // Keeps the index in range should no running sum reach the target.
    idx = std::min(idx, cdf.size() - 1);
    ++counts[idx];
  }
  return counts;
}

// Replaces the initial amplitudes, so amps must hold 2^n entries.
Statevector filled(unsigned n, const std::vector<Complex>& amps) {
  auto sv = Statevector::create(n, 12);
  std::copy(amps.begin(), amps.end(), sv->amplitudes().begin());
  return std::move(*sv);
}

// Probabilities 0, 1/4 and 1/2 with exact ties in the running sum.
std::vector<Complex> dyadic_state(unsigned n) {
  // With three qubits the running sum stays at exactly 1/4 from index 1 to 4 and at 1/2 for 5 and
  // 6, so a target equal to such a sum must go to the first index of the stretch. The modulo keeps
  // the middle index in range for small states.
  std::vector<Complex> v(std::size_t{1} << n, Complex{0, 0});
  v[1] = {0.5, 0.0};
  v[5 % v.size()] = {0.0, -0.5};
  v[v.size() - 1] = {std::sqrt(0.5), 0.0};
  return v;
}

}  // namespace

// Small states (a running sum per amplitude), larger ones (block sums), several
// draw batches, and states with exact zero-probability stretches.
TEST(Sampling, DrawsEqualTheCumulativeSearchDefinition) {
  struct Case {
    unsigned n;
    std::uint64_t shots, seed;
    bool dyadic;
  };
  for (const Case c : {Case{0, 10, 1, false}, Case{1, 1000, 2, false}, Case{3, 5000, 3, true},
                       Case{10, 100000, 4, false}, Case{21, 3000, 5, false}, Case{22, 40000, 6, true},
                       Case{4, (1u << 20) + 4567, 7, false}}) {
    const auto amps = c.dyadic ? dyadic_state(c.n) : sim_test::random_state(c.n, c.seed);
    const auto sv = filled(c.n, amps);
    // Each side advances its own copy. Equal end values show that both consumed the same number of
    // draws.
    std::uint64_t mine = c.seed, theirs = c.seed;
    const auto got = sv.sample(c.shots, mine);
    const auto expected = reference_sample(amps, c.shots, theirs);
    EXPECT_EQ(got, expected) << "n=" << c.n << " shots=" << c.shots;
    EXPECT_EQ(mine, theirs);
  }
}

// Splitting 1000 shots into 700 and 300 must give the same merged counts and the same final state
// as one call.
TEST(Sampling, SecondCallContinuesTheStream) {
  const auto sv = filled(6, sim_test::random_state(6, 8));
  std::uint64_t split = 99, whole = 99;
  auto first = sv.sample(700, split);
  const auto second = sv.sample(300, split);
  for (const auto& [k, v] : second) first[k] += v;
  EXPECT_EQ(first, sv.sample(1000, whole));
  EXPECT_EQ(split, whole);
}

TEST(Sampling, EdgeDraws) {
  const auto sv = filled(3, dyadic_state(3));
  std::uint64_t state = 5;
  EXPECT_TRUE(sv.sample(0, state).empty());
  EXPECT_EQ(state, 5u);

  std::vector<Complex> on_five(8, Complex{0, 0});
  // The running sum is 0 before index 5 and 1 from there on, so any positive target lands on 5
  // whatever the seed.
  on_five[5] = {0.0, 1.0};
  for (std::uint64_t seed : {0ull, 1ull, 0xFFFFFFFFFFFFFFFFull}) {
    std::uint64_t s = seed;
    EXPECT_EQ(filled(3, on_five).sample(1234, s), (OutcomeCounts{{5, 1234}}));
  }

  // A first output of 0 draws target 0.0, which the zero-probability index 0 meets.
  std::uint64_t zero_draw = 0 - 0x9E3779B97F4A7C15ull;
  // The start value wraps to 0 when the increment is added, and mixing 0 gives 0 again.
  EXPECT_EQ(sv.sample(1, zero_draw), (OutcomeCounts{{0, 1}}));
}

TEST(Sampling, FrequenciesFollowTheProbabilities) {
  // Ry gives outcome 0 the probability cos^2(theta/2), which is solved here for theta.
  const GateParam theta = GateParam::fixed(2.0 * std::acos(std::sqrt(0.8)));  // P(0) = 0.8
  auto sv = StatevectorSimulator(30, 12, true).run(ConcreteCircuit({gate::Ry{0, theta}}, 1));
  std::uint64_t s = 3;
  const auto counts = sv->sample(100000, s);
  // The standard deviation of the frequency is about 0.0013 for 100000 shots, so the tolerance is
  // roughly four of them. The fixed seed makes the outcome repeatable.
  EXPECT_NEAR(static_cast<double>(counts.at(0)) / 100000, 0.8, 0.005);
}

struct ProjectionCase {
  const char* name;
  unsigned n;
  std::vector<GateInstruction> measures;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> index_to_key;  // basis index -> key
};

class Projection : public ::testing::TestWithParam<ProjectionCase> {};

// Puts all probability on each listed basis index in turn and checks its key.
TEST_P(Projection, MapsBasisIndicesToClassicalBits) {
  const auto& c = GetParam();
  const ConcreteCircuit circuit(c.measures, c.n);
  for (const auto& [index, key] : c.index_to_key) {
    std::vector<Complex> amps(std::size_t{1} << c.n, Complex{0, 0});
    // With the whole probability on one index, the ten shots must share a single key.
    amps[index] = {1, 0};
    const auto counts = sample_projected(circuit, filled(c.n, amps), 10, 1);
    ASSERT_TRUE(counts);
    EXPECT_EQ(*counts, (OutcomeCounts{{key, 10}})) << "index " << index;
  }
}

// Bit c of a key holds the qubit last measured into classical bit c. In
// measure_all_plus_extra_bit, index 7 gives 7 from the full measurement plus 32 for qubit 0 in bit
// 5, so 39. Without any measurement the key is the basis index.
INSTANTIATE_TEST_SUITE_P(
    Table, Projection,
    ::testing::Values(
        ProjectionCase{"no_measurement_keeps_basis_index", 3, {gate::H{0}}, {{6, 6}, {1, 1}}},
        ProjectionCase{"qubit1_into_bit0", 2, {gate::Measure{1, 0}}, {{2, 1}, {1, 0}, {3, 1}, {0, 0}}},
        ProjectionCase{"measure_all_is_identity", 3, {gate::MeasureAll{}}, {{5, 5}, {2, 2}}},
        ProjectionCase{"measure_all_plus_extra_bit", 3, {gate::MeasureAll{}, gate::Measure{0, 5}},
                       {{1, 33}, {6, 6}, {7, 39}}},
        ProjectionCase{"one_qubit_into_several_bits", 2, {gate::Measure{0, 0}, gate::Measure{0, 2}}, {{1, 5}, {2, 0}}},
        // The later write to a classical bit wins, as in OpenQASM.
        ProjectionCase{"last_write_wins", 2, {gate::Measure{0, 0}, gate::Measure{1, 0}},
                       {{1, 0}, {2, 1}, {3, 1}}},
        ProjectionCase{"measure_all_overwrites_earlier_measure", 2, {gate::Measure{1, 0}, gate::MeasureAll{}},
                       {{2, 2}, {1, 1}}},
        ProjectionCase{"measure_after_measure_all_overwrites", 2, {gate::MeasureAll{}, gate::Measure{1, 0}},
                       {{2, 3}, {1, 0}}},
        ProjectionCase{"highest_representable_bit", 1, {gate::Measure{0, 63}}, {{1, 1ull << 63}, {0, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Indices 0 and 1 share key 0, and indices 2 and 3 share key 1, so four equally likely states must
// collapse into two entries without losing shots.
TEST(Sampling, ProjectionMergesStatesDifferingInUnmeasuredQubits) {
  std::vector<Complex> amps(4, Complex{0.5, 0});
  const auto counts = sample_projected(ConcreteCircuit({gate::Measure{1, 0}}, 2), filled(2, amps), 4000, 11);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->size(), 2u);
  EXPECT_EQ(counts->at(0) + counts->at(1), 4000u);
}

TEST(Sampling, ClassicalBitBeyondTheKeyIsRefusedBeforeSimulating) {
  // The out-of-range qubit would be reported first if the circuit were simulated.
  const ConcreteCircuit c({gate::H{0}, gate::Measure{0, 64}, gate::X{9}}, 2);
  const auto r = StatevectorSimulator(30, 12, true).run_and_sample(c, 10, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "circuit measures into classical bit 64 but sampled outcomes hold at most 64 classical bits (valid "
            "indices are 0..63)");
  const auto sv = Statevector::create(2, 12);
  // The projection makes the same check itself, so a ready-made state does not get around the
  // limit.
  EXPECT_FALSE(sample_projected(ConcreteCircuit({gate::Measure{1, 1000}}, 2), *sv, 5, 1));
}

TEST(Sampling, RunAndSampleIsReproducibleFromTheSeed) {
  const ConcreteCircuit bell({gate::H{0}, gate::Cx{0, 1}, gate::MeasureAll{}}, 2);
  const StatevectorSimulator sim(30, 12, true);
  const auto a = sim.run_and_sample(bell, 2000, 42), b = sim.run_and_sample(bell, 2000, 42),
             c = sim.run_and_sample(bell, 2000, 43);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  // Holds for these two fixed seeds; different seeds do not in general guarantee different counts.
  EXPECT_NE(*a, *c);
  EXPECT_EQ(a->size(), 2u);
  EXPECT_EQ(a->at(0) + a->at(3), 2000u);
  // An error from the simulation step comes out unchanged, before any sampling.
  const auto unbound = sim.run_and_sample(ConcreteCircuit({gate::Rx{0, GateParam::param(0)}}, 1), 5, 1);
  ASSERT_FALSE(unbound);
  EXPECT_TRUE(unbound.error().is<sim_error::UnboundParam>());
}
