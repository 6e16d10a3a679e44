// The simulator's block-by-block application of kernel passes against applying
// each pass on its own (today's gate-by-gate path), on the circuit families of
// the Python benchmarks, serial and on the pool, fused and not, in one run.
//
//   blocked_passes [min_qubits] [max_qubits] [repetitions] [family]
//
// Prints seconds per run and the ratio pass-by-pass / blocked (above 1: blocks
// are faster), and checks that both give the same amplitudes to the bit.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "circuit/qft.hpp"
#include "sim/blocked.hpp"
#include "sim/driver.hpp"
#include "support/pool.hpp"
#include "timing.hpp"

using namespace zelvara_sim;
using namespace zelvara_circuit;
using Clock = std::chrono::steady_clock;

namespace {

GateParam fixed(double v) { return GateParam::fixed(v); }

// Puts an H on each qubit, then four layers of Rzz around a ring followed by an Rx on each qubit.
// That makes n + 8n gates: 108 for 12 qubits.
std::vector<GateInstruction> qaoa(std::uint64_t n) {
  std::vector<GateInstruction> g;
  for (std::uint64_t q = 0; q < n; ++q) g.push_back(gate::H{q});
  for (int layer = 0; layer < 4; ++layer) {
    // The angles move in steps from layer to layer: layer 2 uses gamma 0.5 and beta 0.6.
    const double gamma = 0.3 + 0.1 * layer, beta = 0.7 - 0.05 * layer;
    // The modulo closes the ring: with 12 qubits, q = 11 is paired with qubit 0. It needs at least
    // two qubits, or a qubit would be paired with itself.
    for (std::uint64_t q = 0; q < n; ++q) g.push_back(gate::Rzz{q, (q + 1) % n, fixed(gamma)});
    for (std::uint64_t q = 0; q < n; ++q) g.push_back(gate::Rx{q, fixed(beta)});
  }
  return g;
}

// Four layers, each an Ry per qubit and then an open ladder of Cx from qubit 0 upwards. Each Cx
// takes as control the target of the one before it, so the order within a ladder matters.
std::vector<GateInstruction> hea(std::uint64_t n) {
  std::vector<GateInstruction> g;
  for (int layer = 0; layer < 4; ++layer) {
    // The angle differs between neighbouring qubits and between layers: qubit 2 in layer 1 gets
    // 0.3 + 1 = 1.3.
    for (std::uint64_t q = 0; q < n; ++q) g.push_back(gate::Ry{q, fixed(0.1 * double(q + 1) + layer)});
    // Testing q + 1 < n rather than q < n - 1 keeps the unsigned arithmetic from wrapping when n
    // is 0.
    for (std::uint64_t q = 0; q + 1 < n; ++q) g.push_back(gate::Cx{q, q + 1});
  }
  return g;
}

// Draws 20 gates per qubit from eight kinds. The seed depends on n alone, so a given size yields
// the same circuit for both fusion settings and on each run of the same build. Needs n of at least
// 2, because b is redrawn until it differs from a.
std::vector<GateInstruction> random_family(std::uint64_t n) {
  std::mt19937_64 rng(7 + n);
  std::uniform_real_distribution<double> angle(-3, 3);
  std::vector<GateInstruction> g;
  for (std::uint64_t i = 0; i < 20 * n; ++i) {
    const std::uint64_t a = rng() % n;
    std::uint64_t b = rng() % n;
    while (b == a) b = rng() % n;
    // The angle is drawn even for gates that take none, so the choice of gate does not change how
    // many draws follow it.
    const double t = angle(rng);
    switch (rng() % 8) {
      case 0: g.push_back(gate::H{a}); break;
      case 1: g.push_back(gate::Rx{a, fixed(t)}); break;
      case 2: g.push_back(gate::Ry{a, fixed(t)}); break;
      case 3: g.push_back(gate::Rz{a, fixed(t)}); break;
      case 4: g.push_back(gate::Cx{a, b}); break;
      case 5: g.push_back(gate::Cz{a, b}); break;
      case 6: g.push_back(gate::Rzz{a, b, fixed(t)}); break;
      default: g.push_back(gate::Cp{a, b, fixed(t)}); break;
    }
  }
  return g;
}

std::vector<GateInstruction> qft_family(std::uint64_t n) {
  return qft_with_options(n, false, true).assign_parameters({})->instructions();
}

double seconds(int reps, const std::function<void()>& f) { return zelvara_bench::best_of(reps, f); }

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t lo = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 12;
  const std::uint64_t hi = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 24;
  const int reps = argc > 3 ? std::atoi(argv[3]) : 3;
  const std::string only = argc > 4 ? argv[4] : "";
  // Statevector::create gets this largest value in the serial runs and 0 in the pool runs.
  const std::uint64_t never = std::numeric_limits<std::uint64_t>::max();
  // Line buffering shows each row as soon as it is measured, also when the output goes to a pipe
  // or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("pool threads %zu\n", zelvara_support::thread_count());
  const std::pair<const char*, std::vector<GateInstruction> (*)(std::uint64_t)> families[] = {
      {"qft", qft_family}, {"qaoa", qaoa}, {"hea", hea}, {"random", random_family}};
  for (const auto& [name, make] : families) {
    if (!only.empty() && only != name) continue;
    std::printf("\n%s\n%6s %6s %5s %12s %12s %7s %12s %7s\n", name, "qubits", "fusion", "block", "serial s",
                "per pass s", "ratio", "pool s", "pool/serial");
    for (std::uint64_t n = lo; n <= hi; ++n) {
      const auto gates = make(n);
      for (const bool fusion : {true, false}) {
        // Builds a new state for each call, so creating it is part of the timed work in all four
        // variants. A block of 0 selects pass-by-pass application. The state is returned so that
        // the check below can read its amplitudes.
        auto run = [&](bool parallel, std::uint64_t block) {
          auto state = Statevector::create(n, parallel ? 0 : never);
          CancelThrottle none;
          if (!apply_gates(*state, gates, none, fusion, {block, group_cost_limit(n, block, parallel), slice_cost_limit(n, block, parallel), parallel})) std::abort();
          return state;
        };
        // Serial and pool runs each get their own block size, but the "block" column prints only
        // the pool's.
        const std::uint64_t bs = block_qubits_for(n, false), bp = block_qubits_for(n, true);
        const auto a = run(false, 0), b = run(true, bp);
        // Compares the two most distant variants, serial pass by pass and blocked on the pool,
        // before anything is timed. The comparison is of raw bytes, so even 0.0 against -0.0
        // counts as a difference and ends the program with status 1.
        if (std::memcmp(a->amplitudes().data(), b->amplitudes().data(), a->amplitudes().size_bytes()) != 0) {
          std::printf("amplitudes differ at %llu qubits\n", static_cast<unsigned long long>(n));
          return 1;
        }
        const double serial_pass = seconds(reps, [&] { run(false, 0); });
        const double serial_blocked = seconds(reps, [&] { run(false, bs); });
        const double pool_pass = seconds(reps, [&] { run(true, 0); });
        const double pool_blocked = seconds(reps, [&] { run(true, bp); });
        // Ratios divide the slower candidate's time by the blocked one's: 0.30 s per pass against
        // 0.20 s blocked prints 1.50. The pool/serial column is serial blocked over pool blocked,
        // so it is above 1 when the pool helps.
        std::printf("%6llu %6s %5llu %12.5f %12.5f %7.2f %12.5f %7.2f   pool per pass %.5f (ratio %.2f)\n",
                    static_cast<unsigned long long>(n), fusion ? "on" : "off", static_cast<unsigned long long>(bp),
                    serial_blocked, serial_pass, serial_pass / serial_blocked, pool_blocked,
                    serial_blocked / pool_blocked, pool_pass, pool_pass / pool_blocked);
      }
    }
  }
  return 0;
}
