/*
 * Turns the flow's circuits into one task each and has the planner execute them on the backend.
 */
#include "orchestration/flow.hpp"

namespace zelvara_orchestration {

using zelvara_infrastructure::CircuitTask;

std::expected<zelvara_infrastructure::CountsList, zelvara_infrastructure::InfrastructureError> RunCircuitFlow::run(
    const Resources& resources) && {
  // The tasks refer to elements of this vector, so it must stay alive and unchanged until execute
  // returns.
  const std::vector<zelvara_infrastructure::BoundCircuit> circuits = std::move(circuits_);
  std::vector<CircuitTask> tasks;
  tasks.reserve(circuits.size());
  for (const auto& circuit : circuits) tasks.push_back(CircuitTask{std::cref(circuit), shots_});
  return resources.planner()->execute(*resources.backend(), tasks, *resources.config());
}

}  // namespace zelvara_orchestration
