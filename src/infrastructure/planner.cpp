/*
 * Places circuit tasks on a backend and accepts the returned counts only after checking them. The
 * sequential path sends tasks in waves and validates each wave before appending its maps; the
 * distributing path splits one task's shots, merges the replica maps and validates the merged one.
 * Both then poll Python for a pending signal, and the first error ends the execution without a
 * partial result. evaluate works on top of whichever execute the concrete planner supplies.
 */
#include "infrastructure/planner.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "py/gil.hpp"
#include "support/text.hpp"

namespace zelvara_infrastructure {

using zelvara_observable::CountsMap;
using zelvara_support::fill;

namespace {

constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();

// Lets Python deliver a pending signal (Ctrl+C) between backend calls.
std::expected<void, InfrastructureError> check_signals() {
  // PyErr_CheckSignals needs the lock, and the exception a signal handler raises must be fetched
  // under it too, so one Gil spans both.
  zelvara_py::Gil gil;
  if (PyErr_CheckSignals() < 0) return std::unexpected(infrastructure_error::Python{fetch_py_exception()});
  return {};
}

std::unexpected<BackendError> invalid_results(std::string message) {
  return std::unexpected(BackendError(backend_error::InvalidResults{std::move(message)}));
}

// `sum` is text rather than a number so that an overflowed total can be passed as "more than ...".
std::string sum_mismatch(std::size_t index, std::string_view sum, std::uint32_t shots) {
  return fill("counts for circuit {} sum to {} shot(s) but {} were requested (contract C-3 shot conservation)",
              std::uint64_t{index}, sum, shots);
}

bool is_bitstring(std::string_view key) {
  // all_of is true for an empty range, so the empty key has to be refused separately.
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c == '0' || c == '1'; });
}

}  // namespace

std::expected<void, InfrastructureError> PlannerRequirements::check(const BackendCapabilities& capabilities) const {
  // When the backend falls short on both points, only the missing shot distribution is reported.
  if (needs_shot_distribution && !capabilities.supports_shot_distribution)
    return std::unexpected(infrastructure_error::Incompatible{
        "this planner distributes a circuit's shots across replicas, which the backend does not support"});
  if (capabilities.max_concurrency < min_concurrency)
    return std::unexpected(infrastructure_error::Incompatible{
        fill("this planner needs a concurrency of at least {}, but the backend offers {}",
             std::uint64_t{min_concurrency}, std::uint64_t{capabilities.max_concurrency})});
  return {};
}

BackendError counts_overflow(std::size_t index, std::uint32_t shots) {
  return BackendError(backend_error::InvalidResults{sum_mismatch(index, fill("more than {}", kMaxCount), shots)});
}

std::expected<void, BackendError> validate_run_results(std::span<const CountsMap> maps, std::size_t expected,
                                                       std::uint32_t shots) {
  if (maps.size() != expected)
    return invalid_results(fill("expected one counts map per circuit ({}), got {}", std::uint64_t{expected},
                                std::uint64_t{maps.size()}));
  for (std::size_t i = 0; i < maps.size(); ++i) {
    const CountsMap& map = maps[i];
    // Checked apart from the sum because with 0 shots requested an empty map would add up
    // correctly and pass.
    if (map.empty())
      return invalid_results(fill("empty counts map for circuit {} ({} shot(s) requested); an empty result has no "
                                  "measurement outcomes and cannot be reduced to a fitness",
                                  std::uint64_t{i}, shots));
    std::uint64_t sum = 0;
    bool overflow = false;
    // Once overflow is set the short circuit stops further additions; the wrapped sum is not used
    // after that.
    for (const auto& entry : map) overflow = overflow || __builtin_add_overflow(sum, entry.count, &sum);
    // A sum past 2^64 - 1 cannot match any request; say so rather than wrap.
    if (overflow) return std::unexpected(counts_overflow(i, shots));
    // Both too few and too many counts are refused: 600 + 423 against 1024 shots fails with a sum
    // of 1023.
    if (sum != shots) return invalid_results(sum_mismatch(i, zelvara_support::format_uint(sum), shots));
    for (const auto& entry : map) {
      if (!is_bitstring(entry.key))
        return invalid_results(fill("counts for circuit {} contain a non-bitstring key {} (expected a string of 0/1 "
                                    "outcomes)",
                                    std::uint64_t{i}, zelvara_support::quote(entry.key)));
    }
  }
  return {};
}

std::vector<std::uint32_t> split_shots(std::uint32_t shots, std::uint32_t replicas) {
  std::vector<std::uint32_t> out;
  // Returning early keeps the division below from dividing by zero.
  if (replicas == 0) return out;
  out.reserve(replicas);
  // 10 shots over 4 replicas give base 2 and extra 2, hence 3, 3, 2, 2. With fewer shots than
  // replicas the tail gets 0: 2 over 3 is 1, 1, 0.
  const std::uint32_t base = shots / replicas, extra = shots % replicas;
  for (std::uint32_t i = 0; i < replicas; ++i) out.push_back(base + (i < extra ? 1 : 0));
  return out;
}

std::expected<std::vector<double>, InfrastructureError> Planner::evaluate(
    QuantumBackend& backend, std::span<const CircuitTask> tasks, const zelvara_observable::CostObservable& observable,
    const ExecutionConfig& config) const {
  auto maps = execute(backend, tasks, config);
  if (!maps) return std::unexpected(std::move(maps.error()));
  auto values = observable.expectation_batch(*maps);
  if (!values) return std::unexpected(infrastructure_error::Observable{std::move(values.error())});
  return std::move(*values);
}

std::expected<CountsList, InfrastructureError> SequentialPlanner::execute(QuantumBackend& backend,
                                                                          std::span<const CircuitTask> tasks,
                                                                          const ExecutionConfig& config) const {
  CountsList result;
  // With no tasks the backend is not touched at all, not even for its capabilities.
  if (tasks.empty()) return result;
  // A reported concurrency of 0 must become 1; otherwise count would be 0 and the loop would never
  // advance.
  const std::size_t width = std::max<std::size_t>(backend.capabilities().max_concurrency, 1);
  result.reserve(tasks.size());
  for (std::size_t start = 0; start < tasks.size();) {
    // 7 tasks at width 3 run as waves of 3, 3 and 1.
    const std::size_t count = std::min(width, tasks.size() - start);
    const auto wave = tasks.subspan(start, count);
    std::vector<BoundCircuit> circuits;
    circuits.reserve(count);
    for (const auto& task : wave) circuits.push_back(task.circuit.get());
    // The wave runs with its first task's shots; the others are not consulted.
    const std::uint32_t shots = wave.front().shots;
    auto maps = backend.run_circuits(circuits, config.with_shots(shots));
    if (!maps) return std::unexpected(std::move(maps.error()));
    // Requiring exactly `count` maps per wave keeps map k of the result paired with task k.
    if (auto valid = validate_run_results(*maps, count, shots); !valid) return std::unexpected(std::move(valid.error()));
    // Polling after each wave lets Ctrl+C stop a long run before the next wave is sent.
    if (auto signals = check_signals(); !signals) return std::unexpected(std::move(signals.error()));
    for (auto& map : *maps) result.push_back(std::move(map));
    start += count;
  }
  return result;
}

std::expected<CountsList, InfrastructureError> ShotDistributingPlanner::execute(QuantumBackend& backend,
                                                                                std::span<const CircuitTask> tasks,
                                                                                const ExecutionConfig& config) const {
  // Zero tasks are an error here, unlike in the sequential planner, because the result is one
  // merged map.
  if (tasks.size() != 1) return std::unexpected(BackendError(backend_error::InvalidCircuitCount{1, tasks.size()}));
  const CircuitTask& task = tasks.front();
  // n_qpus of 0 counts as 1, since split_shots would otherwise return no replicas and the shots
  // would be lost.
  const auto shots = split_shots(task.shots, std::max<std::uint32_t>(config.n_qpus, 1));
  auto replicas = backend.run_shots_distributed(task.circuit.get(), shots, config);
  if (!replicas) return std::unexpected(std::move(replicas.error()));

  CountsMap merged;
  for (const auto& replica : *replicas) {
    for (const auto& entry : replica) {
      const std::uint64_t have = merged.get(entry.key).value_or(0);
      std::uint64_t total;
      // The addition is tried before the merge so that an overflowing total is reported instead of
      // stored; total itself is not needed further.
      if (__builtin_add_overflow(have, entry.count, &total)) return std::unexpected(counts_overflow(0, task.shots));
      merged.add(entry.key, entry.count);
    }
  }
  CountsList result;
  result.push_back(std::move(merged));
  // Only the merged map is validated, so a replica that was given 0 shots may return an empty map.
  if (auto valid = validate_run_results(result, 1, task.shots); !valid) return std::unexpected(std::move(valid.error()));
  if (auto signals = check_signals(); !signals) return std::unexpected(std::move(signals.error()));
  return result;
}

}  // namespace zelvara_infrastructure
