// The abstract backend: what executes circuits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "infrastructure/bound_circuit.hpp"
#include "infrastructure/error.hpp"
#include "infrastructure/execution_config.hpp"
#include "observable/counts.hpp"

namespace zelvara_infrastructure {

class Planner;
using SharedPlanner = std::shared_ptr<const Planner>;

// What a backend offers a planner.
struct BackendCapabilities {
  // Circuits the backend takes in one run_circuits call.
  std::size_t max_concurrency = std::numeric_limits<std::size_t>::max();
  bool supports_shot_distribution = true;
};

using CountsList = std::vector<zelvara_observable::CountsMap>;

// Shared as a reference-counted handle; implementations must allow calls from
// any thread.
class QuantumBackend {
 public:
  virtual ~QuantumBackend() = default;

  // Runs each circuit with config.shots; one map per circuit, in input order.
  virtual std::expected<CountsList, BackendError> run_circuits(std::span<const BoundCircuit> circuits,
                                                               const ExecutionConfig& config) = 0;

  // Runs one circuit as replicas, replica i with shots_per_replica[i]; one map
  // per replica, in replica order. The default groups consecutive replicas of
  // equal shot counts into one run_circuits call each; a group of 0 shots
  // yields empty maps without a call.
  virtual std::expected<CountsList, BackendError> run_shots_distributed(
      const BoundCircuit& circuit, std::span<const std::uint32_t> shots_per_replica, const ExecutionConfig& config);

  // Releases whatever the backend holds; callable more than once.
  virtual void close() {}

  virtual BackendCapabilities capabilities() const { return {}; }

  // The planner to use when the caller names none: a new SequentialPlanner.
  virtual SharedPlanner default_planner() const;
};

using SharedBackend = std::shared_ptr<QuantumBackend>;

}  // namespace zelvara_infrastructure
