// Time and peak memory of sampling 10^3..10^6 shots from states of 20..28 qubits.
//
//   sampling_bench [min_qubits] [max_qubits]
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "sim/statevector.hpp"

using namespace zelvara_sim;
using Clock = std::chrono::steady_clock;

namespace {

// Resident set now and at its peak, from /proc.
std::pair<long, long> rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  long now = 0, peak = 0;
  // A field that is not found leaves its value at 0. Both labels are six characters long, hence
  // the same offset for both.
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) now = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) peak = std::atol(line.c_str() + 6);
  }
  return {now, peak};
}

// On Linux, writing 5 brings the recorded peak down to the current resident size, so that a later
// peak belongs to what ran in between.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main(int argc, char** argv) {
  const unsigned lo = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 20;
  const unsigned hi = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 28;
  for (unsigned n = lo; n <= hi; n += 2) {
    auto state = Statevector::create(n, 0);
    if (!state) {
      std::printf("n=%u: %s\n", n, state.error().display().c_str());
      continue;
    }
    auto amps = state->amplitudes();
    // A non-uniform distribution: amplitude ~ 1 + (i mod 7).
    double norm = 0;
    // The weights repeat 1 to 7, so each full group of seven adds 140 to norm.
    for (std::size_t i = 0; i < amps.size(); ++i) {
      const double a = 1.0 + static_cast<double>(i % 7);
      amps[i] = Complex{a, 0.0};
      norm += a * a;
    }
    // Scales the squares to sum to 1, which makes them probabilities.
    const double s = 1.0 / std::sqrt(norm);
    for (auto& a : amps) a = Complex{a.re * s, 0.0};
    // 16 bytes per amplitude: 16 MiB for n = 20 and 4096 MiB for n = 28.
    const double state_mib = static_cast<double>(amps.size()) * 16.0 / (1 << 20);
    for (std::uint64_t shots : {1000ull, 10000ull, 100000ull, 1000000ull}) {
      // The reset has to come before the sampling, or the peak of an earlier, larger run would
      // hide this one's.
      reset_peak();
      const long base = rss_kib().first;
      // Starts from 42 again for each shot count, so a row does not depend on the rows before it.
      std::uint64_t stream = 42;
      const auto t0 = Clock::now();
      const auto counts = state->sample(shots, stream);
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      // Peak during sampling less the resident size just before it, which leaves out the state
      // itself.
      const long extra = rss_kib().second - base;
      std::printf("n=%2u shots=%8llu  %9.3f ms  %8zu outcomes  state %8.0f MiB  peak extra %7.1f MiB\n", n,
                  static_cast<unsigned long long>(shots), secs * 1e3, counts.size(), state_mib, extra / 1024.0);
    }
  }
  return 0;
}
