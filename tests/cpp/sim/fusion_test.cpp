/*
 * Pins down how the fusion scheduler turns a gate list into passes and how many cancellation
 * checkpoints it spends on the way. A recording sink takes the place of the kernels:
 * schedule_fused calls it once per pass, and the resulting strings are compared in order. A
 * throttle polled too seldom to read its clock doubles as the checkpoint counter. The last two
 * tests cover the ways out by error: a bad angle met while running on a real state, and a
 * cancellation before anything is applied.
 */
#include "sim/fusion.hpp"

#include <gtest/gtest.h>

#include <string>

#include "reference.hpp"
#include "sim/gates.hpp"

using namespace zelvara_sim;
using namespace zelvara_circuit;

namespace {

// Writes each pass as text: "1" (gate 1 alone), "[0,1]:0,1,2" (product of gates
// 0, 1, 2 on qubits 0 and 1), "diag x2".
class Recorder final : public FusionSink {
 public:
  std::expected<void, SimError> single(std::size_t index) override {
    passes.push_back(std::to_string(index));
    return {};
  }
  std::expected<void, SimError> composed(std::span<const std::uint64_t> qubits,
                                         std::span<const std::size_t> indices) override {
    std::string s = "[";
    for (std::size_t i = 0; i < qubits.size(); ++i) {
      if (i) s.push_back(',');
      s.append(std::to_string(qubits[i]));
    }
    s.append("]:");
    for (std::size_t i = 0; i < indices.size(); ++i) {
      if (i) s.push_back(',');
      s.append(std::to_string(indices[i]));
    }
    passes.push_back(s);
    return {};
  }
  // Keeps the batch size alone, so the table does not check the contents of the diagonal
  // operators.
  std::expected<void, SimError> diagonal_run(std::span<const DiagonalOp> ops) override {
    passes.push_back("diag x" + std::to_string(ops.size()));
    return {};
  }

  std::vector<std::string> passes;
};

// Checkpoints counted through a probe-carrying throttle whose clock is never read.
struct Counted {
  static bool never() { return false; }
  CancelThrottle throttle{&never, 0};
  // The countdown starts at the interval, 65536 for 0 qubits, and drops by one per poll. The
  // difference is the poll count as long as it stays below that.
  std::uint64_t polls() const { return throttle.clock_interval - throttle.countdown; }
};

std::vector<GateInstruction> repeat(const GateInstruction& g, int n) { return std::vector<GateInstruction>(n, g); }

}  // namespace

struct ScheduleCase {
  const char* name;
  std::vector<GateInstruction> gates;
  std::vector<std::string> passes;
  std::uint64_t checkpoints;
};

class Schedule : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(Schedule, GroupsGatesIntoPasses) {
  const auto& c = GetParam();
  Recorder rec;
  Counted count;
  ASSERT_TRUE(schedule_fused(c.gates, count.throttle, rec));
  EXPECT_EQ(rec.passes, c.passes);
  EXPECT_EQ(count.polls(), c.checkpoints);
}

const GateParam kA = GateParam::fixed(0.25);

// Checkpoints follow one rule: a dense gate costs one on arrival and its component one more when
// applied, while a diagonal, barrier or measurement costs one in all. Three dense gates merged
// into one pass give 3 + 1 = 4; H, Z, H gives 2 + 1 + 2 = 5. A batch closes at 64 diagonals, and a
// lone leftover is passed on as a single gate.
INSTANTIATE_TEST_SUITE_P(
    Table, Schedule,
    ::testing::Values(
        ScheduleCase{"same_qubit_twice", {gate::H{0}, gate::H{0}}, {"[0]:0,1"}, 3},
        ScheduleCase{"cx_merges_two_components", {gate::H{0}, gate::H{1}, gate::Cx{0, 1}}, {"[0,1]:0,1,2"}, 4},
        // At the second Cx the union has three qubits: {0,1} goes first (its
        // first gate is 0), then {2}; the Cx starts a component of its own.
        ScheduleCase{"three_qubit_union_flushes",
                     {gate::H{0}, gate::Cx{0, 1}, gate::H{2}, gate::Cx{1, 2}},
                     {"[0,1]:0,1", "2", "3"},
                     7},
        ScheduleCase{"diagonal_pair_is_one_batch", {gate::Rz{0, kA}, gate::Rz{1, kA}}, {"diag x2"}, 2},
        ScheduleCase{"lone_diagonal_between_dense", {gate::H{0}, gate::Z{0}, gate::H{0}}, {"0", "1", "2"}, 5},
        ScheduleCase{"sixty_five_diagonals", repeat(gate::Z{0}, 65), {"diag x64", "64"}, 65},
        ScheduleCase{"sixty_six_diagonals", repeat(gate::Z{1}, 66), {"diag x64", "diag x2"}, 66},
        ScheduleCase{"barrier_flushes", {gate::H{0}, gate::Barrier{}, gate::H{0}}, {"0", "1", "2"}, 5},
        ScheduleCase{"measure_flushes", {gate::H{0}, gate::Measure{1, 0}, gate::Ry{0, kA}}, {"0", "1", "2"}, 5},
        ScheduleCase{"disjoint_components_in_first_gate_order",
                     {gate::H{3}, gate::X{1}, gate::Rx{3, kA}, gate::Y{1}, gate::Cz{0, 1}},
                     {"[3]:0,2", "[1]:1,3", "4"},
                     7},
        ScheduleCase{"mixed_batch_then_dense",
                     {gate::Cz{0, 1}, gate::T{2}, gate::Cp{2, 0, kA}, gate::Swap{0, 2}},
                     {"diag x3", "3"},
                     5}),
    [](const auto& info) { return std::string(info.param.name); });

// An unbound angle inside a component surfaces when the component is applied;
// one in a diagonal batch right after its op's checkpoint.
TEST(Fusion, AngleErrorsSurfaceWhereTheGateIsApplied) {
  // The barrier forces the component out, and the error comes before the barrier's own checkpoint.
  const std::vector<GateInstruction> dense = {gate::Rx{0, GateParam::param(0)}, gate::H{0}, gate::Barrier{}};
  // The bad angle sits second, so the count of 2 shows that the S gate after it is never reached.
  const std::vector<GateInstruction> diag = {gate::Z{0}, gate::Rz{1, GateParam::fixed(NAN)}, gate::S{0}};
  for (const auto* gates : {&dense, &diag}) {
    auto sv = Statevector::create(2, 12);
    Counted count;
    const auto r = run_fused(*sv, *gates, count.throttle, {});
    ASSERT_FALSE(r);
    if (gates == &dense) {
      EXPECT_TRUE(r.error().is<sim_error::UnboundParam>());
      EXPECT_EQ(count.polls(), 3u);  // two arrivals and the component
    } else {
      EXPECT_TRUE(r.error().is<sim_error::NonFiniteAngle>());
      EXPECT_EQ(count.polls(), 2u);
    }
  }
}

TEST(Fusion, CancelledCheckpointStopsBeforeTheNextPass) {
  Recorder rec;
  int calls = 0;
  // Answers stop from the first call on.
  auto stop = [&] { return ++calls > 0; };
  // Width 16 gives an interval of 1, so the very first poll reads the clock.
  CancelThrottle t(stop, 16);
  // Without this the first reading would only start the gap, and the short gate list would end
  // before any probe.
  t.last_check = CancelThrottle::Clock::time_point{};  // long ago: the next poll probes
  const std::vector<GateInstruction> gates = {gate::H{0}, gate::H{1}};
  const auto r = schedule_fused(gates, t, rec);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<sim_error::Cancelled>());
  // Even the first H is missing, because the checkpoint on its arrival comes before any pass is
  // emitted.
  EXPECT_TRUE(rec.passes.empty());
}
