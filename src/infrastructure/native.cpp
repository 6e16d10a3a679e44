/*
 * Simulates circuits in process and turns the sampled outcomes into counts keyed by bit strings.
 * concrete_circuit resolves each input to a form the simulator takes, and format_counts writes the
 * result. Between those steps the two entry points differ: run_circuits simulates a batch in
 * passes bounded by the memory budget, while run_shots_distributed simulates one circuit once and
 * samples it repeatedly. Both take their seeds from one atomic counter, so results depend on the
 * order of calls on a backend.
 */
#include "infrastructure/native.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "infrastructure/mem_budget.hpp"
#include "logger/log.hpp"
#include "sim/sampling.hpp"
#include "support/entropy.hpp"
#include "support/pool.hpp"

namespace zelvara_infrastructure {

using zelvara_circuit::ConcreteCircuit;
using zelvara_observable::CountsMap;

namespace {

constexpr const char* kOrigin = "zelvara_infrastructure::native";
// A pass with at least as many circuits as threads keeps each circuit's kernels
// on its own worker.
constexpr std::uint64_t kSerialKernels = std::numeric_limits<std::uint64_t>::max();

// The circuit to simulate: a native form, or the circuit an OpenQASM text read
// as, is used in place; a transpiled one is owned here.
struct Resolved {
  std::optional<ConcreteCircuit> owned;
  const ConcreteCircuit* circuit = nullptr;

  // The choice is made on each call, not stored as a pointer to owned, because such a pointer
  // would dangle once a Resolved is moved. When owned is empty, the circuit referred to must
  // outlive this object.
  const ConcreteCircuit& get() const { return owned ? *owned : *circuit; }
};

std::expected<Resolved, BackendError> concrete_circuit(const BoundCircuit& circuit, const Transpiler& transpiler,
                                                       const bool& option) {
  Resolved resolved;
  if (circuit.is<BoundCircuit::Qiskit>()) {
    return std::unexpected(BackendError(backend_error::UnsupportedCircuit{
        "the native statevector backend cannot execute a Qiskit QuantumCircuit; pass a zelvara.Circuit or an "
        "OpenQASM 2.0 string, or select backend=\"aer\""}));
  }
  if (const auto* qasm = circuit.get_if<BoundCircuit::Qasm>()) {
    const auto& read = qasm->circuit();
    if (!read) {
      std::string text = read.error().display();
      ZELVARA_LOG_ERROR(kOrigin, "native backend could not parse OpenQASM 2.0: {}", text);
      return std::unexpected(
          BackendError(backend_error::NativeCircuit{"native backend could not parse OpenQASM 2.0: " + text}));
    }
    resolved.circuit = &*read;
  } else {
    // Qiskit and OpenQASM forms are dealt with above, so the form must be Native here; std::get
    // throws on any other.
    resolved.circuit = &std::get<BoundCircuit::Native>(circuit.form()).circuit;
  }
  // owned is still empty while the argument is evaluated, so transpile reads the source circuit;
  // afterwards get() returns the transpiled one. An identity transpiler skips this step and the
  // copy it would make.
  if (!transpiler.is_identity()) resolved.owned = transpiler.transpile(resolved.get(), option);
  return resolved;
}

BackendError simulation_failed(const zelvara_sim::SimError& error) {
  std::string text = error.display();
  ZELVARA_LOG_ERROR(kOrigin, "native statevector simulation failed: {}", text);
  return BackendError(backend_error::NativeCircuit{"native statevector simulation failed: " + text});
}

// Keys are w binary digits, most significant first, where w is the number of
// classical bits, or of qubits when nothing is measured; "0" when both are 0.
// The simulator keeps outcomes within 64 bits, so w never exceeds 64.
// Entries go in ascending outcome order, so a map's order never depends on hashing.
CountsMap format_counts(const zelvara_sim::OutcomeCounts& outcomes, const ConcreteCircuit& circuit) {
  const std::uint64_t clbits = circuit.num_clbits();
  // With 2 classical bits on 5 qubits the keys have 2 digits; with no classical bits they have 5.
  const std::uint64_t width = std::max<std::uint64_t>(clbits != 0 ? clbits : circuit.num_qubits(), 1);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sorted(outcomes.begin(), outcomes.end());
  std::sort(sorted.begin(), sorted.end());
  CountsMap map;
  map.reserve(sorted.size());
  // One buffer serves every entry, since the inner loop rewrites all its positions.
  std::string key(width, '0');
  for (const auto& [outcome, count] : sorted) {
    // Bit 0 lands in the last character: outcome 6 at width 4 gives "0110". The test against 64
    // comes before the shift because shifting a 64-bit value by 64 or more is undefined.
    for (std::uint64_t bit = 0; bit < width; ++bit)
      key[width - 1 - bit] = bit < 64 && ((outcome >> bit) & 1) ? '1' : '0';
    map.add(key, count);
  }
  return map;
}

}  // namespace

NativeStatevectorBackend::NativeStatevectorBackend(std::uint64_t seed, bool fusion,
                                                   std::unique_ptr<Transpiler> transpiler)
    : transpiler_(std::move(transpiler)),
      seed_(seed),
      sim_(zelvara_sim::kMaxQubits, zelvara_sim::kDefaultParallelThreshold, fusion) {}

std::shared_ptr<NativeStatevectorBackend> NativeStatevectorBackend::from_config(const ExecutionConfig& config,
                                                                                const BackendConfig::Native& native) {
  // The presence of a seed decides, not its value, so a configured 0 is used as it is.
  const std::uint64_t seed = config.seed ? *config.seed : zelvara_support::entropy_u64();
  return std::make_shared<NativeStatevectorBackend>(seed, native.fusion);
}

std::expected<CountsList, BackendError> NativeStatevectorBackend::run_circuits(std::span<const BoundCircuit> circuits,
                                                                               const ExecutionConfig& config) {
  const std::size_t n = circuits.size();
  std::uint64_t widest = 0;
  // The widest circuit sets the memory estimate for the whole batch; one whose width cannot be
  // told counts as 0.
  for (const auto& circuit : circuits) widest = std::max(widest, circuit.representative_qubits().value_or(0));
  const std::size_t threads = zelvara_support::thread_count();
  const std::size_t window = std::max<std::size_t>(1, max_statevector_concurrency(widest, threads));
  // The whole block is taken up front, so a failed call still consumes it.
  const std::uint64_t base = counter_.fetch_add(n, std::memory_order_relaxed);
  // The batch is split only when the window is smaller than both the batch and the thread count.
  // Ten circuits with a window of 4 on 8 threads go in passes of 4, 4 and 2; with a window of 8
  // they go in a single pass.
  const std::size_t step = window < n && window < threads ? window : std::max<std::size_t>(n, 1);

  // Sized in advance so that each task writes only its own slot, which needs no lock and keeps the
  // results in input order.
  std::vector<CountsMap> maps(n);
  for (std::size_t start = 0; start < n; start += step) {
    const std::size_t count = std::min(step, n - start);
    // Three circuits on 8 threads keep the usual threshold, so kernels may split their work too; 8
    // circuits get the serial setting.
    const zelvara_sim::StatevectorSimulator pass_sim(
        sim_.max_qubits, count < threads ? sim_.parallel_threshold : kSerialKernels, sim_.fusion);
    std::mutex failure_mutex;
    std::optional<BackendError> failure;
    std::atomic<bool> failed{false};
    zelvara_support::parallel_for(count, 1, [&](std::size_t begin, std::size_t end) {
      // The flag is read before each circuit, so a failure stops new ones from starting while
      // those under way finish. Relaxed order is enough because the flag only cuts work short; the
      // mutex guards the error itself.
      for (std::size_t k = begin; k < end && !failed.load(std::memory_order_relaxed); ++k) {
        const std::size_t i = start + k;
        auto outcome = [&]() -> std::expected<CountsMap, BackendError> {
          auto resolved = concrete_circuit(circuits[i], *transpiler_, config.transpile_option);
          if (!resolved) return std::unexpected(std::move(resolved.error()));
          const ConcreteCircuit& circuit = resolved->get();
          // The seed follows from the position in the batch, not from the thread or the pass, so
          // scheduling cannot change the counts. Seed 100, base 5 and index 2 give 107.
          auto sampled = pass_sim.run_and_sample(circuit, config.shots, seed_ + base + i);
          if (!sampled) return std::unexpected(simulation_failed(sampled.error()));
          return format_counts(*sampled, circuit);
        }();
        if (outcome) {
          maps[i] = std::move(*outcome);
        } else {
          std::lock_guard lock(failure_mutex);
          // The first failure to get the lock is kept, which need not be that of the lowest index.
          if (!failure) failure = std::move(outcome.error());
          failed.store(true, std::memory_order_relaxed);
        }
      }
    });
    // A failure ends the call before the next pass and discards the maps already filled.
    if (failure) return std::unexpected(std::move(*failure));
  }
  return maps;
}

std::expected<CountsList, BackendError> NativeStatevectorBackend::run_shots_distributed(
    const BoundCircuit& circuit, std::span<const std::uint32_t> shots_per_replica, const ExecutionConfig& config) {
  auto resolved = concrete_circuit(circuit, *transpiler_, config.transpile_option);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const ConcreteCircuit& concrete = resolved->get();
  // Refused before simulating, in the order run_and_sample refuses them.
  if (auto qubits = sim_.check_qubits(concrete); !qubits) return std::unexpected(simulation_failed(qubits.error()));
  if (auto width = zelvara_sim::check_outcome_width(concrete); !width)
    return std::unexpected(simulation_failed(width.error()));
  auto state = sim_.run(concrete);
  if (!state) return std::unexpected(simulation_failed(state.error()));
  // Taken only after the simulation has succeeded, unlike in run_circuits, so a call that fails
  // earlier uses up no seeds.
  const std::uint64_t base = counter_.fetch_add(shots_per_replica.size(), std::memory_order_relaxed);

  CountsList maps;
  maps.reserve(shots_per_replica.size());
  for (std::size_t i = 0; i < shots_per_replica.size(); ++i) {
    // Replicas share the state and differ only in shots and seed: with seed 100 and base 0, three
    // replicas use 100, 101 and 102.
    auto sampled = zelvara_sim::sample_projected(concrete, *state, shots_per_replica[i], seed_ + base + i);
    if (!sampled) return std::unexpected(simulation_failed(sampled.error()));
    maps.push_back(format_counts(*sampled, concrete));
  }
  return maps;
}

}  // namespace zelvara_infrastructure
