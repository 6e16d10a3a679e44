/*
 * Exercises the statevector simulator from the outside, together with the throttle that spaces out
 * its cancellation probes. Circuits are run with fusion off and on, and the results are held
 * against dense reference operators, a closed formula or another run of the same circuit. Refusals
 * are compared by their exact text, since the order of the checks decides which message appears.
 * Most throttle tests move a global clock by hand, while the cancellation run measures real time.
 */
#include "sim/driver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "circuit/qft.hpp"
#include "reference.hpp"

using namespace zelvara_sim;
using namespace zelvara_circuit;
using namespace std::chrono_literals;
using sim_test::bit_identical;

namespace {

// As a parallel threshold this lies above any qubit count, which keeps the kernels serial.
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

// Takes the width first, although the ConcreteCircuit constructor wants the gates first.
ConcreteCircuit circuit(std::uint64_t n, std::vector<GateInstruction> gates) { return {std::move(gates), n}; }

// A monotonic clock the tests move by hand.
CancelThrottle::Clock::time_point g_now{};
CancelThrottle::Clock::time_point fake_now() { return g_now; }

}  // namespace

struct RefusalCase {
  const char* name;
  std::uint64_t max_qubits;
  std::uint64_t num_qubits;
  std::vector<GateInstruction> gates;
  const char* text;
};

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

// All of these are refused before a statevector is allocated: the widest would
// need 16 GiB and more.
TEST_P(Refusals, BeforeAnyAllocation) {
  const auto& c = GetParam();
  for (const bool fusion : {false, true}) {
    const auto r = StatevectorSimulator(c.max_qubits, 12, fusion).run(circuit(c.num_qubits, c.gates));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.text);
  }
}

// The first three rows fix the order of the checks. Width against the setting comes first: 31
// exceeds 30, so the bad qubit 40 goes unmentioned. With the setting at 40 the same width passes,
// and the gate range is reported. Only then does the ceiling of 30 apply, which a setting of 40
// cannot raise.
INSTANTIATE_TEST_SUITE_P(
    Table, Refusals,
    ::testing::Values(
        RefusalCase{"wider_than_setting", 30, 31, {gate::H{40}},
                    "circuit requests 31 qubits but the statevector backend supports at most 30 (a statevector needs "
                    "2^n complex amplitudes)"},
        RefusalCase{"range_checked_before_hard_ceiling", 40, 31, {gate::H{0}, gate::Cx{3, 40}},
                    "gate references qubit 40 but the circuit has only 31 qubit(s) (valid indices are 0..31)"},
        RefusalCase{"hard_ceiling", 40, 34, {gate::H{0}},
                    "circuit requests 34 qubits but the statevector backend supports at most 30 (a statevector needs "
                    "2^n complex amplitudes)"},
        RefusalCase{"measured_then_gate", 30, 30, {gate::H{0}, gate::Measure{2, 0}, gate::Cz{1, 2}},
                    "gate acts on qubit 2 after it was measured; Zelvara circuits use terminal measurement (contract "
                    "C-4)"},
        RefusalCase{"zero_qubits", 30, 0, {gate::H{0}},
                    "gate references qubit 0 but the circuit has only 0 qubit(s) (valid indices are 0..0)"}),
    [](const auto& info) { return std::string(info.param.name); });

// With no qubits there are 2^0 = 1 amplitudes, and the barrier and measurement leave that one at
// 1.
TEST(Driver, ZeroQubitCircuitIsTheOneAmplitudeState) {
  const auto r = StatevectorSimulator(30, 12, true).run(circuit(0, {gate::Barrier{}, gate::MeasureAll{}}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->amplitudes().size(), 1u);
  EXPECT_EQ(r->amplitudes()[0].re, 1.0);
  EXPECT_EQ(r->amplitudes()[0].im, 0.0);
}

TEST(Driver, UnboundAngleDiscardsTheRun) {
  for (const bool fusion : {false, true}) {
    // The H on qubit 0 is valid and comes first, yet the caller gets the error alone and no partly
    // evolved state.
    const auto r = StatevectorSimulator(30, 12, fusion).run(circuit(2, {gate::H{0}, gate::Ry{1, GateParam::param(7)}}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<sim_error::UnboundParam>());
  }
}

// Fused and gate-by-gate runs agree with the textbook operators; neither depends
// on whether or how the kernels go to the pool.
TEST(Driver, FusedAndUnfusedMatchDenseReference) {
  for (unsigned n = 1; n <= 7; ++n)
    for (std::uint64_t seed = 0; seed < 5; ++seed) {
      const auto c = circuit(n, sim_test::random_circuit(n, 80, 1000 * n + seed));
      const auto expected = sim_test::dense_run(n, c.instructions());
      for (const bool fusion : {false, true}) {
        const auto r = StatevectorSimulator(30, 12, fusion).run(c);
        ASSERT_TRUE(r);
        // A tolerance instead of bit equality, because multiplying matrices together before
        // applying them rounds differently from applying gates one by one.
        EXPECT_LT(sim_test::max_distance(r->amplitudes(), expected), 1e-12) << n << " " << seed << " " << fusion;
      }
    }
}

TEST(Driver, AmplitudesDoNotDependOnParallelThreshold) {
  // The widths lie on either side of the threshold 12, so it keeps 8 qubits serial and lets 15 go
  // parallel; threshold 0 covers both.
  for (unsigned n : {8u, 15u}) {
    const auto c = circuit(n, sim_test::random_circuit(n, 150, n));
    for (const bool fusion : {false, true}) {
      const auto serial = StatevectorSimulator(30, kNever, fusion).run(c);
      for (const std::uint64_t threshold : {std::uint64_t{0}, std::uint64_t{12}}) {
        const auto r = StatevectorSimulator(30, threshold, fusion).run(c);
        // Compared within one fusion setting, since fused and unfused runs may differ in their
        // last bits.
        EXPECT_TRUE(bit_identical(r->amplitudes(), serial->amplitudes())) << n << " " << fusion << " " << threshold;
      }
    }
  }
}

// The interval is 65536 divided by the number of amplitudes, but at least 1: 4 qubits give 65536 /
// 16 = 4096, and from 16 qubits on each poll reads the clock.
TEST(Throttle, ClockIntervalShrinksWithTheState) {
  auto probe = [] { return false; };
  EXPECT_EQ(CancelThrottle(probe, 0).clock_interval, 65536u);
  EXPECT_EQ(CancelThrottle(probe, 4).clock_interval, 4096u);
  EXPECT_EQ(CancelThrottle(probe, 5).clock_interval, 2048u);
  EXPECT_EQ(CancelThrottle(probe, 16).clock_interval, 1u);
  EXPECT_EQ(CancelThrottle(probe, 20).clock_interval, 1u);
}

TEST(Throttle, ReadsTheClockEveryIntervalAndNeverProbesAtTheFirstReading) {
  int clock_reads = 0;
  // The clock lambda captures nothing, so it reaches the local counter through this static
  // pointer.
  static int* reads;
  reads = &clock_reads;
  int probes = 0;
  auto probe = [&] {
    ++probes;
    return false;
  };
  CancelThrottle t(probe, 4, [] {
    ++*reads;
    // Each reading moves time on by a full second, so the second reading is already past the 25 ms
    // gap and probes.
    return g_now += 1s;
  });
  // One poll short of the interval of 4096, so the clock must still be unread; the next poll reads
  // it.
  for (int i = 0; i < 4095; ++i) ASSERT_TRUE(poll_cancel(t));
  EXPECT_EQ(clock_reads, 0);
  ASSERT_TRUE(poll_cancel(t));
  EXPECT_EQ(clock_reads, 1);  // the first reading only starts the gap
  EXPECT_EQ(probes, 0);
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(poll_cancel(t));
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(clock_reads, 3);  // before and after the probe

  CancelThrottle wide(probe, 20, fake_now);
  EXPECT_EQ(wide.clock_interval, 1u);
}

// The gap after a probe call is the larger of 25 ms and 20 times its duration.
TEST(Throttle, SlowProbesSpaceTheCallsOut) {
  // Worked through: 10 ms times 20 is 200 ms; 1 ms times 20 is 20 ms, so the 25 ms floor wins. A
  // quarter of the largest duration times 20 would overflow, and the gap must saturate at the
  // maximum instead.
  struct Case {
    std::chrono::nanoseconds probe_takes, gap;
  };
  for (const Case c : {Case{10ms, 200ms}, Case{1ms, 25ms}, Case{0ns, 25ms},
                       Case{std::chrono::nanoseconds::max() / 4, std::chrono::nanoseconds::max()}}) {
    g_now = CancelThrottle::Clock::time_point{};
    int probes = 0;
    auto probe = [&] {
      ++probes;
      // Moving the clock inside the probe makes the throttle measure exactly this duration between
      // its two readings.
      g_now += c.probe_takes;
      return false;
    };
    // At 16 qubits the interval is 1, so each poll below reads the clock and time alone decides
    // whether the probe runs.
    CancelThrottle t(probe, 16, fake_now);
    ASSERT_TRUE(poll_cancel(t));  // first reading
    g_now += 24ms;
    ASSERT_TRUE(poll_cancel(t));
    EXPECT_EQ(probes, 0);  // less than 25 ms since the first reading
    // This brings the elapsed time to exactly 25 ms, so the gap is inclusive.
    g_now += 1ms;
    ASSERT_TRUE(poll_cancel(t));
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(t.min_gap, c.gap);
    // The next gap counts from the end of the probe, not from its start.
    EXPECT_EQ(t.last_check, g_now);
  }
}

TEST(Throttle, WithoutProbeCheckpointsAreFree) {
  CancelThrottle t;
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(poll_cancel(t));
}

// Real time: the probe is asked only once 25 ms have passed since the first
// clock reading, so the run lasts at least that long.
TEST(Driver, ProbeAnsweringStopCancelsAfterTheFirstGap) {
  std::vector<GateInstruction> gates;
  // The list has to be long enough to keep an 18-qubit state busy past the first gap, or the run
  // would finish uncancelled.
  for (int i = 0; i < 20000; ++i) {
    gates.push_back(gate::H{static_cast<std::uint64_t>(i % 18)});
    gates.push_back(gate::Barrier{});  // one pass per gate, fused or not
  }
  int probes = 0;
  auto stop = [&] {
    ++probes;
    return true;
  };
  for (const bool fusion : {false, true}) {
    probes = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = StatevectorSimulator(30, 12, fusion).run_cancellable(circuit(18, gates), stop);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<sim_error::Cancelled>());
    // The first stop answer ends the run; a second call would mean that work went on after it.
    EXPECT_EQ(probes, 1);
    EXPECT_GE(took, 25ms);
  }
}

// For 3 qubits the interval is 65536 / 8 = 8192 polls, far more than 100 unfused gates need, so a
// stop answer is never asked for.
TEST(Driver, ShortRunNeverCallsTheProbe) {
  int probes = 0;
  auto stop = [&] {
    ++probes;
    return true;
  };
  const auto r = StatevectorSimulator(30, 12, false).run_cancellable(
      circuit(3, sim_test::random_circuit(3, 100, 9)), stop);
  EXPECT_TRUE(r);
  EXPECT_EQ(probes, 0);
}

// The transform of a basis state |x> is sum_k e^(2 pi i x k / N) |k> / sqrt(N).
TEST(Driver, QftOfBasisStatesIsTheDiscreteFourierTransform) {
  // The basis states are 0, 1, the highest one and 5, reduced modulo 2^n to stay in range: 5
  // becomes 1 for two qubits and stays 5 from three on.
  for (unsigned n = 1; n <= 6; ++n)
    for (const std::uint64_t x : {std::uint64_t{0}, std::uint64_t{1}, (std::uint64_t{1} << n) - 1,
                                  std::uint64_t{5} % (std::uint64_t{1} << n)}) {
      auto gates = qft_with_options(n, false, true).instructions();
      std::vector<GateInstruction> prep;
      // Bit q of x maps to qubit q, so x = 5 puts X on qubits 0 and 2. These gates must precede
      // the transform.
      for (std::uint64_t q = 0; q < n; ++q)
        if ((x >> q) & 1) prep.push_back(gate::X{q});
      gates.insert(gates.begin(), prep.begin(), prep.end());
      const double dim = static_cast<double>(std::uint64_t{1} << n);
      for (const bool fusion : {false, true}) {
        const auto r = StatevectorSimulator(30, 12, fusion).run(circuit(n, gates));
        ASSERT_TRUE(r);
        double worst = 0;
        for (std::uint64_t k = 0; k < (std::uint64_t{1} << n); ++k) {
          const auto want = std::polar(1 / std::sqrt(dim), 2 * M_PI * static_cast<double>(x * k) / dim);
          // Comparing complex values, not magnitudes, also catches a wrong phase or a reversed
          // output order.
          worst = std::max(worst, std::abs(sim_test::C(r->amplitudes()[k].re, r->amplitudes()[k].im) - want));
        }
        EXPECT_LT(worst, 1e-12) << n << " " << x;
      }
    }
}
