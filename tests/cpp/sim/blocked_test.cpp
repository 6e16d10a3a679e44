#include "sim/blocked.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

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

std::vector<Complex> simulate(unsigned n, const std::vector<GateInstruction>& gates, bool fusion, bool parallel,
                              std::uint64_t block_qubits) {
  auto state = Statevector::create(n, parallel ? 0 : kNever);
  CancelThrottle none;
  EXPECT_TRUE(apply_gates(*state, gates, none, fusion, block_qubits));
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

// Every block size, fused or not, serial or parallel, gives the amplitudes of
// the pass-by-pass run to the bit.
TEST(Blocked, MatchesPassByPassBitForBit) {
  for (const Case& c : cases())
    for (const bool fusion : {false, true}) {
      const auto expected = simulate(c.n, c.gates, fusion, false, 0);
      for (const std::uint64_t block : {std::uint64_t{8}, std::uint64_t{c.n - 1}, std::uint64_t{c.n}, std::uint64_t{20}})
        for (const bool parallel : {false, true})
          EXPECT_TRUE(bit_identical(simulate(c.n, c.gates, fusion, parallel, block), expected))
              << "n " << c.n << " seed " << c.seed << " fusion " << fusion << " block " << block << " parallel "
              << parallel;
    }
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
