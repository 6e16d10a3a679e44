// Throughput of the native backend on a batch of circuits against simulating the
// same circuits one after another, and its peak memory under ZELVARA_MEM_BUDGET.
//
//   native_backend_bench [circuits] [min_qubits] [max_qubits]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "infrastructure/native.hpp"
#include "support/pool.hpp"

namespace zi = zelvara_infrastructure;
namespace gate = zelvara_circuit::gate;
using Clock = std::chrono::steady_clock;

namespace {

// Reads the process's peak resident size from the VmHWM line. The number starts after the six
// characters of the label; atol skips the padding and stops at the unit. Gives 0 if the line is
// absent.
long peak_rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  long peak = 0;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) peak = std::atol(line.c_str() + 6);
  return peak;
}

// On Linux, writing 5 here sets the peak back to the current resident size. The temporary stream
// is flushed and closed at the end of the statement, so the reset is done before the caller goes
// on.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Layers of rotations and a CX ladder, distinct angles per circuit.
zelvara_circuit::ConcreteCircuit layered(std::uint64_t n, std::uint64_t variant) {
  std::vector<zelvara_circuit::GateInstruction> gates;
  for (std::uint64_t layer = 0; layer < 4; ++layer) {
    // The variant shifts the angles, so circuits of one batch share their gate structure but not
    // their values: qubit 0 in layer 0 gets 0.0 for variant 0 and 0.1 for variant 1.
    for (std::uint64_t q = 0; q < n; ++q)
      gates.push_back(gate::Ry{q, zelvara_circuit::GateParam::fixed(0.1 * double(variant + q + layer))});
    for (std::uint64_t q = 0; q + 1 < n; ++q) gates.push_back(gate::Cx{q, q + 1});
  }
  gates.push_back(gate::MeasureAll{});
  return zelvara_circuit::ConcreteCircuit(std::move(gates), n);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  const std::uint64_t lo = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 8;
  const std::uint64_t hi = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 20;
  std::printf("threads %zu, %llu circuits per batch, 1000 shots each\n", zelvara_support::thread_count(),
              static_cast<unsigned long long>(count));
  std::printf("%6s %12s %12s %8s %14s\n", "qubits", "batch s", "serial s", "ratio", "peak MiB");
  zi::ExecutionConfig config;
  config.shots = 1000;
  config.backend.value = zi::BackendConfig::Native{true};
  // Sizes go up in fours: 8, 12, 16 and 20 by default.
  for (std::uint64_t n = lo; n <= hi; n += 4) {
    std::vector<zi::BoundCircuit> circuits;
    for (std::uint64_t v = 0; v < count; ++v) circuits.push_back(zi::BoundCircuit::native(layered(n, v)));
    zi::NativeStatevectorBackend backend(1, true);
    // Comes after the circuits and the backend are built, so the peak starts from a process that
    // already holds them. It is still the whole process's resident size, not just the batch's
    // extra.
    reset_peak();
    auto start = Clock::now();
    if (!backend.run_circuits(circuits, config)) return 1;
    const double batch = seconds_since(start);
    // Must be read before the serial loop, whose own states could otherwise raise the peak.
    const long peak = peak_rss_kib();

    // One circuit at a time, each free to use the pool inside its kernels.
    const zelvara_sim::StatevectorSimulator sim(30, 12, true);
    start = Clock::now();
    for (std::uint64_t v = 0; v < count; ++v)
      if (!sim.run_and_sample(std::get<zi::BoundCircuit::Native>(circuits[v].form()).circuit, 1000, v)) return 1;
    const double serial = seconds_since(start);
    // Serial time over batch time: 2.0 s one by one against 0.5 s as a batch prints 4.00.
    std::printf("%6llu %12.4f %12.4f %8.2f %14.1f\n", static_cast<unsigned long long>(n), batch, serial,
                serial / batch, peak / 1024.0);
  }
  return 0;
}
