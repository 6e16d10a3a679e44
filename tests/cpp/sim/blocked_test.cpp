#include "sim/blocked.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <limits>

#include "reference.hpp"
#include "sim/driver.hpp"
#include "support/pool.hpp"

using namespace zelvara_sim;
using namespace zelvara_circuit;
using sim_test::bit_identical;

namespace {

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

// Renames the qubits of a circuit, so that a run of gates touches chosen qubits.
std::vector<GateInstruction> on_qubits(std::vector<GateInstruction> gates, const std::vector<std::uint64_t>& to) {
  for (auto& g : gates)
    std::visit(
        [&](auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (requires { v.qubit; }) v.qubit = to[v.qubit];
          if constexpr (requires { v.q0; }) v.q0 = to[v.q0];
          if constexpr (requires { v.q1; }) v.q1 = to[v.q1];
          if constexpr (std::is_same_v<T, gate::Barrier>)
            for (auto& q : v.qubits) q = to[q];
        },
        g);
  return gates;
}

// Runs of gates on the low qubits only (blocks processed in place), on a few
// high qubits among low ones (blocks gathered from strided runs), and anywhere
// (passes that no block holds), in turn.
std::vector<GateInstruction> crossing_circuit(unsigned n, std::uint64_t seed) {
  std::vector<GateInstruction> out;
  auto append = [&](std::vector<GateInstruction> part) { out.insert(out.end(), part.begin(), part.end()); };
  for (std::uint64_t round = 0; round < 3; ++round) {
    const std::uint64_t s = seed * 10 + round;
    append(sim_test::random_circuit(6, 60, s));
    append(on_qubits(sim_test::random_circuit(7, 60, s + 100), {0, 1, 2, 3, 4, n - 3, n - 1}));
    append(on_qubits(sim_test::random_circuit(4, 30, s + 200), {n - 1, 5, n - 2, 6}));
    append(sim_test::random_circuit(n, 40, s + 300));
  }
  return out;
}

// max_cost 0: the simulator's own bounds for that block size.
std::vector<Complex> simulate(unsigned n, const std::vector<GateInstruction>& gates, bool fusion, bool parallel,
                              std::uint64_t block_qubits, std::uint64_t max_cost = 0, std::uint64_t slice_cost = 0) {
  auto state = Statevector::create(n, parallel ? 0 : kNever);
  CancelThrottle none;
  if (max_cost == 0) max_cost = group_cost_limit(n, block_qubits, parallel);
  if (slice_cost == 0) slice_cost = slice_cost_limit(n, block_qubits, parallel);
  EXPECT_TRUE(apply_gates(*state, gates, none, fusion, {block_qubits, max_cost, slice_cost, parallel}));
  const auto a = state->amplitudes();
  return {a.begin(), a.end()};
}

struct Case {
  unsigned n;
  std::uint64_t seed;
  std::vector<GateInstruction> gates;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  for (unsigned n : {9u, 12u, 14u})
    for (std::uint64_t seed = 0; seed < 3; ++seed) out.push_back({n, seed, crossing_circuit(n, 31 * n + seed)});
  return out;
}

// Whether f holds in a child process limited to the first `processors` CPUs of
// this one; its worker pool is built there for that many threads.
bool holds_with_processors(int processors, const std::function<bool()>& f) {
  const pid_t pid = fork();
  if (pid == 0) {
    cpu_set_t mine, want;
    CPU_ZERO(&want);
    sched_getaffinity(0, sizeof mine, &mine);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < processors; ++cpu)
      if (CPU_ISSET(cpu, &mine)) CPU_SET(cpu, &want), ++taken;
    sched_setaffinity(0, sizeof want, &want);
    const bool ok = zelvara_support::thread_count() == static_cast<std::size_t>(CPU_COUNT(&want)) && f();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Every block size and group bound, fused or not, serial or parallel, gives the
// amplitudes of the pass-by-pass run to the bit.
TEST(Blocked, MatchesPassByPassBitForBit) {
  for (const Case& c : cases())
    for (const bool fusion : {false, true}) {
      const auto expected = simulate(c.n, c.gates, fusion, false, 0);
      // A bound of a few diagonal gates ends groups after two or three passes,
      // and a slice of one amplitude update applies each block on its own.
      for (const std::uint64_t small : {0, 1})
        for (const std::uint64_t block :
             {std::uint64_t{8}, std::uint64_t{c.n - 1}, std::uint64_t{c.n}, std::uint64_t{20}})
          for (const bool parallel : {false, true})
            EXPECT_TRUE(bit_identical(simulate(c.n, c.gates, fusion, parallel, block, small * (5 << c.n), small),
                                      expected))
                << "n " << c.n << " seed " << c.seed << " fusion " << fusion << " block " << block << " parallel "
                << parallel << " small bounds " << small;
    }
}

// A queued pass waits for its group, and a group is applied as soon as the next
// pass would take its cost past the bound: that cost is all the work done
// between two cancellation checkpoints.
TEST(Blocked, GroupsEndWhenTheirCostWouldPassTheBound) {
  constexpr unsigned n = 10;
  const double c = std::cos(0.3), s = std::sin(0.3);
  const Mat2 ry{Complex{c, 0}, Complex{-s, 0}, Complex{s, 0}, Complex{c, 0}};
  Mat4 dense{};
  for (std::size_t i = 0; i < 16; ++i) dense[i] = Complex{0.1 * double(i % 5), 0.05 * double(i % 3)};
  const std::vector<DiagonalOp> batch(64, DiagonalOp1q{1 << 3, Complex{1, 0}, Complex{c, s}});
  const std::vector<DiagonalOp> short_batch(3, DiagonalOp1q{1 << 7, Complex{1, 0}, Complex{c, s}});
  struct Row {
    const char* name;
    KernelPass pass;
    std::uint64_t bound_num, bound_den;  // the bound, in passes of this kind
    std::size_t per_group;
  };
  const Row rows[] = {
      {"batch of 64 diagonals", PassDiagonalRun{batch}, 5, 1, 5},
      {"batch of 3 diagonals", PassDiagonalRun{short_batch}, 5, 2, 2},
      {"batch dearer than the bound", PassDiagonalRun{batch}, 1, 2, 1},
      {"dense one-qubit", Pass1q{2, ry}, 4, 1, 4},
      {"controlled", PassControlled1q{1, 9, ry}, 3, 1, 3},
      {"dense two-qubit", Pass2q{0, 8, dense}, 3, 1, 3},
  };
  for (const Row& row : rows) {
    const std::uint64_t bound = pass_cost(row.pass, n) * row.bound_num / row.bound_den;
    const std::size_t per_group = row.per_group;
    auto state = Statevector::create(n, kNever);
    for (Complex& a : state->amplitudes()) a = Complex{1.0 / 32, 0};
    CancelThrottle none;
    PassQueue queue(*state, {n, bound}, none);
    std::vector<Complex> last(state->amplitudes().begin(), state->amplitudes().end());
    std::vector<std::size_t> applied_at;  // the pushes at which a group was applied
    for (std::size_t k = 0; k < 3 * per_group + 1; ++k) {
      ASSERT_TRUE(queue.push(row.pass));
      if (!bit_identical(state->amplitudes(), last)) {
        applied_at.push_back(k);
        last.assign(state->amplitudes().begin(), state->amplitudes().end());
      }
    }
    EXPECT_EQ(applied_at, (std::vector<std::size_t>{per_group, 2 * per_group, 3 * per_group})) << row.name;
  }
}

// A group is applied a slice of blocks at a time, with a checkpoint between
// two slices: one dear pass, or many, is no longer one unbroken stretch of work.
TEST(Blocked, SlicesOfAGroupAreSeparatedByCheckpoints) {
  constexpr unsigned n = 14, block = 10;  // 16 blocks
  const std::vector<DiagonalOp> batch(64, DiagonalOp1q{1 << 10, Complex{1, 0}, Complex{0.6, 0.8}});
  const std::uint64_t group = 2 * pass_cost(PassDiagonalRun{batch}, n);
  struct Row {
    std::uint64_t slice_cost;
    std::uint64_t checkpoints;
  };
  for (const Row row : {Row{group / 4, 3}, Row{group / 16, 15}, Row{group / 5, 5}, Row{group, 0}}) {
    auto state = Statevector::create(n, kNever);
    static bool (*const never)() = [] { return false; };
    CancelThrottle counted(never, 0);  // 65536 polls before the first clock reading
    PassQueue queue(*state, {block, ~std::uint64_t{0}, row.slice_cost}, counted);
    ASSERT_TRUE(queue.push(PassDiagonalRun{batch}));
    ASSERT_TRUE(queue.push(PassDiagonalRun{batch}));
    ASSERT_TRUE(queue.flush());
    EXPECT_EQ(counted.clock_interval - counted.countdown, row.checkpoints) << row.slice_cost;
  }
  // A cancellation between two slices ends the flush; the blocks of later
  // slices are left as they were.
  auto state = Statevector::create(n, kNever);
  for (Complex& a : state->amplitudes()) a = Complex{1.0 / 128, 0};
  static CancelThrottle::Clock::time_point now{};
  auto stop = [] { return true; };
  CancelThrottle throttle(stop, 16, [] { return now += std::chrono::seconds(1); });
  ASSERT_TRUE(poll_cancel(throttle));  // the first clock reading
  PassQueue queue(*state, {block, ~std::uint64_t{0}, group / 4}, throttle);
  ASSERT_TRUE(queue.push(PassDiagonalRun{batch}));
  ASSERT_TRUE(queue.push(PassDiagonalRun{batch}));
  const auto r = queue.flush();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<sim_error::Cancelled>());
  const auto amps = state->amplitudes();
  // Blocks are numbered by qubits 10 to 13; qubit 10 carries the phase.
  EXPECT_NE(amps[std::size_t{1} << 10].re, 1.0 / 128);  // block 1: in the first slice
  EXPECT_EQ(amps[(std::size_t{1} << 10) | (std::size_t{1} << 13)].re, 1.0 / 128);  // block 9: not reached
}

// States smaller than a block are one block, on the narrow kernels below 64 amplitudes.
TEST(Blocked, SmallStatesAreOneBlock) {
  for (unsigned n = 1; n <= 7; ++n) {
    const auto gates = sim_test::random_circuit(n, 200, 500 + n);
    for (const bool fusion : {false, true})
      for (const bool parallel : {false, true})
        EXPECT_TRUE(bit_identical(simulate(n, gates, fusion, parallel, block_qubits_for(n, parallel)),
                                  simulate(n, gates, fusion, parallel, 0)))
            << n << " " << fusion << " " << parallel;
  }
}

TEST(Blocked, MatchesPassByPassWithOneTwoAndAllProcessors) {
  const auto all = cases();
  std::vector<std::vector<Complex>> expected[2];
  for (const Case& c : all)
    for (const bool fusion : {false, true}) expected[fusion].push_back(simulate(c.n, c.gates, fusion, false, 0));
  auto check = [&] {
    bool ok = true;
    for (std::size_t i = 0; i < all.size(); ++i)
      for (const bool fusion : {false, true}) {
        const unsigned n = all[i].n;
        // The block size a run of this width picks here, and a small one.
        for (const std::uint64_t block : {block_qubits_for(n, true), std::uint64_t{8}})
          ok = ok && bit_identical(simulate(n, all[i].gates, fusion, true, block), expected[fusion][i]);
      }
    return ok;
  };
  EXPECT_TRUE(holds_with_processors(1, check));
  EXPECT_TRUE(holds_with_processors(2, check));
  EXPECT_TRUE(check()) << zelvara_support::thread_count() << " processors";
}

// The simulator's own choice of blocks, at sizes where blocks are smaller than
// the state, against the pass-by-pass run.
TEST(Blocked, DriverRunsAreBitIdenticalToPassByPass) {
  for (unsigned n : {16u, 18u}) {
    const auto gates = crossing_circuit(n, n);
    const ConcreteCircuit circuit(gates, n);
    for (const bool fusion : {false, true}) {
      const auto expected = simulate(n, gates, fusion, false, 0);
      for (const std::uint64_t threshold : {std::uint64_t{0}, kNever}) {
        const auto r = StatevectorSimulator(30, threshold, fusion).run(circuit);
        ASSERT_TRUE(r);
        EXPECT_TRUE(bit_identical(r->amplitudes(), expected)) << n << " " << fusion << " " << threshold;
      }
    }
  }
}

TEST(Blocked, BlockSizesFitTheState) {
  for (std::uint64_t n : {0u, 1u, 7u, 12u, 16u, 24u, 30u})
    for (const bool parallel : {false, true}) {
      const std::uint64_t b = block_qubits_for(n, parallel);
      EXPECT_LE(b, n);
      if (n >= 24) {
        EXPECT_GE(b, 10u);
      }
    }
}

// The pool is judged by the whole call: what the other threads take over
// against its fork-joins and, where the workers sleep, waking them once. Small
// states never pay; a long run of gates on the low qubits is one large group;
// wide states pay whatever the circuit; one layer at 16 qubits pays its
// fork-joins but not a wake-up as well.
TEST(Blocked, PoolIsTakenWhereTheWholeCallGains) {
  auto hea = [](std::uint64_t n, int layers) {
    std::vector<GateInstruction> g;
    for (int layer = 0; layer < layers; ++layer) {
      for (std::uint64_t q = 0; q < n; ++q) g.push_back(gate::Ry{q, GateParam::fixed(0.1 * double(q + 1) + layer)});
      for (std::uint64_t q = 0; q + 1 < n; ++q) g.push_back(gate::Cx{q, q + 1});
    }
    return g;
  };
  std::vector<GateInstruction> low_run;
  for (int k = 0; k < 200; ++k) {
    low_run.push_back(gate::Ry{std::uint64_t(k % 6), GateParam::fixed(0.01 * k)});
    low_run.push_back(gate::Rzz{std::uint64_t(k % 15), std::uint64_t(k % 15 + 1), GateParam::fixed(0.02 * k)});
  }
  auto check = [&] {
    const auto judged = [](const std::vector<GateInstruction>& gates, std::uint64_t n, bool awake,
                           bool contended = false) {
      return pool_pays(gates, n, blocking_for(n, true), awake, contended);
    };
    const bool quiet = judged(low_run, 16, false) && judged(hea(22, 4), 22, false) && judged(hea(17, 4), 17, false) &&
                       judged(sim_test::random_circuit(20, 400, 3), 20, false) && !judged(hea(13, 4), 13, true) &&
                       judged(hea(16, 1), 16, true) && !judged(hea(16, 1), 16, false);
    // Beside busy processes each fork-join must hold work enough by itself:
    // a few layers at 16 qubits, cut into many small groups, stay on the caller.
    const bool contended = !judged(hea(16, 4), 16, false, true) && judged(low_run, 16, false, true) &&
                           judged(hea(22, 4), 22, false, true) && judged(hea(16, 4), 16, true, true) &&
                           judged(sim_test::random_circuit(20, 400, 3), 20, false, true) &&
                           !judged(hea(13, 4), 13, true, true);
    return quiet && contended;
  };
  EXPECT_TRUE(holds_with_processors(2, check));
  EXPECT_TRUE(holds_with_processors(4, check));
  if (zelvara_support::thread_count() > 1) {
    EXPECT_TRUE(check()) << zelvara_support::thread_count() << " processors";
  }
}
