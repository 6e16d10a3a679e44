/*
 * Supplies the default behaviour a backend inherits: replica runs expressed through run_circuits,
 * and a sequential planner.
 */
#include "infrastructure/backend.hpp"

#include "infrastructure/planner.hpp"

namespace zelvara_infrastructure {

std::expected<CountsList, BackendError> QuantumBackend::run_shots_distributed(
    const BoundCircuit& circuit, std::span<const std::uint32_t> shots_per_replica, const ExecutionConfig& config) {
  CountsList maps;
  maps.reserve(shots_per_replica.size());
  // Shots of 100, 100, 0, 50 give a call with two copies at 100, one empty map, then a call with
  // one copy at 50.
  for (std::size_t start = 0; start < shots_per_replica.size();) {
    const std::uint32_t shots = shots_per_replica[start];
    std::size_t end = start + 1;
    while (end < shots_per_replica.size() && shots_per_replica[end] == shots) ++end;
    const std::size_t group = end - start;
    if (shots == 0) {
      maps.resize(maps.size() + group);
    } else {
      std::vector<BoundCircuit> copies(group, circuit);
      auto result = run_circuits(copies, config.with_shots(shots));
      // A failing group discards the maps of the groups before it.
      if (!result) return std::unexpected(std::move(result.error()));
      for (auto& map : *result) maps.push_back(std::move(map));
    }
    start = end;
  }
  return maps;
}

SharedPlanner QuantumBackend::default_planner() const { return std::make_shared<const SequentialPlanner>(); }

}  // namespace zelvara_infrastructure
