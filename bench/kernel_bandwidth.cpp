// Effective bandwidth of each gate kernel as a ratio to an in-place streaming pass
// (read and write every amplitude once) over the same buffer, in the same run.
//
//   kernel_bandwidth [min_qubits] [max_qubits] [repetitions] [kernel set]
//
// The kernel set (width1, avx2, avx512) defaults to the one the simulator uses.
// "1 thread" runs the serial kernels on the calling thread; "all" runs the
// parallel path on the process-wide pool (taskset limits it).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "sim/kernel_select.hpp"
#include "sim/kernels.hpp"
#include "timing.hpp"
#include "sim/statevector.hpp"
#include "support/pool.hpp"

using namespace zelvara_sim;
using Clock = std::chrono::steady_clock;

namespace {

// Calls f reps + 1 times and leaves the first call out of the result, so first-touch page faults
// don't count against whichever case runs first.
double best_seconds(int reps, const std::function<void()>& f) {
  f();  // touch the pages and warm caches
  return zelvara_bench::best_of(reps, f);
}

// The yardstick for the kernels: it flips the sign of each amplitude in place, so magnitudes stay
// as they were however often it runs.
void stream_pass(std::span<Complex> amps, bool parallel) {
  auto body = [&](std::size_t begin, std::size_t end) {
    // Views the amplitudes as a flat run of doubles, two per amplitude, which is why the bounds
    // are doubled: amplitudes 4 to 8 are doubles 8 to 16.
    double* p = &amps[0].re;
    for (std::size_t i = 2 * begin; i < 2 * end; ++i) p[i] = p[i] * -1.0;
  };
  if (!parallel) {
    body(0, amps.size());
    return;
  }
  const std::size_t threads = zelvara_support::thread_count();
  // Aims at four chunks per thread but never goes below 16384 amplitudes a chunk. With 2^20
  // amplitudes and 8 threads, 1048576 / 32 gives chunks of 32768.
  zelvara_support::parallel_for(amps.size(), std::max<std::size_t>(1 << 14, amps.size() / (threads * 4)), body);
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned lo = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 20;
  const unsigned hi = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 28;
  const int reps = argc > 3 ? std::atoi(argv[3]) : 5;
  const detail::KernelTable* table = &detail::preferred_kernel_table();
  if (argc > 4) {
    // Cleared first so that a name matching no supported table is noticed below and ends with
    // status 2, instead of silently measuring the default set.
    table = nullptr;
    for (const auto* t : detail::supported_kernel_tables())
      if (std::string(t->name) == argv[4]) table = t;
    if (table == nullptr) {
      std::fprintf(stderr, "kernel set %s is not supported here\n", argv[4]);
      return 2;
    }
  }
  const detail::KernelTable& k = *table;
  std::printf("pool threads: %zu, kernel set: %s\n", zelvara_support::thread_count(), k.name);

  const double h = 0.7071067811865476;
  // A Hadamard matrix. It is unitary, so applying it over and over does not make the amplitudes
  // grow or fade.
  const Mat2 hm{Complex{h, 0}, Complex{h, 0}, Complex{h, 0}, Complex{-h, 0}};
  const Mat2 xm{Complex{0, 0}, Complex{1, 0}, Complex{1, 0}, Complex{0, 0}};
  Mat4 m4{};
  // Fills the diagonal and the anti-diagonal and leaves the rest zero: row 1 has h in columns 1
  // and 2.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) m4[r * 4 + c] = Complex{(r == c || r + c == 3) ? h : 0.0, 0.0};
  // Both phases have modulus 1 (0.36 + 0.64), so the diagonal kernels can be repeated without
  // changing any magnitude.
  const Complex p0{0.6, 0.8}, p1{0.8, -0.6};
  const std::array<Complex, 4> ph{p0, p1, p1, p0};

  for (unsigned n = lo; n <= hi; n += 2) {
    auto state = Statevector::create(n, 0);
    // A size that cannot be created is reported and skipped, and the loop goes on to the next one.
    if (!state) {
      std::printf("n=%u: %s\n", n, state.error().display().c_str());
      continue;
    }
    auto amps = state->amplitudes();
    // Gives a uniform state of norm 1: for n = 20 each amplitude is 1/1024.
    const double h2 = 1.0 / std::sqrt(static_cast<double>(amps.size()));
    for (auto& a : amps) a = Complex{h2, 0.0};
    // The operations name their qubits by bit mask, not by index. Steps of 5 modulo n spread the
    // sixteen over the register: n = 22 gives sixteen different qubits, while n = 20 cycles
    // through 0, 5, 10 and 15.
    std::vector<DiagonalOp> run2, run16;
    for (unsigned g = 0; g < 16; ++g) run16.push_back(DiagonalOp1q{1ull << ((g * 5) % n), p0, p1});
    run2.push_back(DiagonalOp1q{1ull << 3, p0, p1});
    run2.push_back(DiagonalOp2q{1ull << 1, 1ull << (n - 2), ph});

    struct Case {
      std::string name;
      std::function<void(bool)> f;
    };
    const unsigned mid = n / 2, top = n - 1;
    // The lambdas hold references to this round's amps, runs and matrices, so the list must not
    // outlive the loop body. Positions cover low, middle and high qubits because the distance
    // between paired amplitudes grows as 2^q.
    const std::vector<Case> cases = {
        {"1q q0", [&](bool p) { detail::apply_1q(k, amps, 0, hm, p); }},
        {"1q mid", [&](bool p) { detail::apply_1q(k, amps, mid, hm, p); }},
        {"1q top", [&](bool p) { detail::apply_1q(k, amps, top, hm, p); }},
        {"cx (0,top)", [&](bool p) { detail::apply_controlled_1q(k, amps, 0, top, xm, p); }},
        {"cx (mid,1)", [&](bool p) { detail::apply_controlled_1q(k, amps, mid, 1, xm, p); }},
        {"2q (0,1)", [&](bool p) { detail::apply_2q(k, amps, 0, 1, m4, p); }},
        {"2q (1,mid)", [&](bool p) { detail::apply_2q(k, amps, 1, mid, m4, p); }},
        {"2q (mid,top)", [&](bool p) { detail::apply_2q(k, amps, mid, top, m4, p); }},
        {"diag1q q0", [&](bool p) { detail::apply_diagonal_1q(k, amps, 0, p0, p1, p); }},
        {"diag1q mid", [&](bool p) { detail::apply_diagonal_1q(k, amps, mid, p0, p1, p); }},
        {"diag2q (0,top)", [&](bool p) { detail::apply_diagonal_2q(k, amps, 0, top, ph, p); }},
        {"diag run x2", [&](bool p) { detail::apply_diagonal_run(k, amps, run2, p); }},
        {"diag run x16", [&](bool p) { detail::apply_diagonal_run(k, amps, run16, p); }},
    };
    // One read and one write of 16 bytes per amplitude: 33554432 bytes for n = 20. The same figure
    // is charged to each kernel, whatever it really touches, so the results compare time rather
    // than memory traffic.
    const double bytes = 2.0 * 16.0 * static_cast<double>(amps.size());
    for (const bool parallel : {false, true}) {
      // Timed again for each thread setting, so that a kernel is set against a stream pass with
      // the same parallelism.
      const double ts = best_seconds(reps, [&] { stream_pass(amps, parallel); });
      std::printf("\nn=%u threads=%s  stream pass %.2f GB/s\n", n, parallel ? "all" : "1", bytes / ts / 1e9);
      for (const auto& c : cases) {
        const double tk = best_seconds(reps, [&] { c.f(parallel); });
        // The ratio is stream time over kernel time: a kernel taking twice as long as the stream
        // pass prints 0.50.
        std::printf("  %-16s %7.2f GB/s  ratio %.2f\n", c.name.c_str(), bytes / tk / 1e9, ts / tk);
      }
    }
  }
  return 0;
}
