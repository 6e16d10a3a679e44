// The interface through which runs and trainings turn counts into expectation values.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "observable/counts.hpp"
#include "observable/error.hpp"
#include "support/pool.hpp"

namespace zelvara_observable {

// Shared between the Python objects, a training's oracles and the planners, and
// called from several threads at once: implementations are immutable after
// construction or guard their own state.
class CostObservable {
 public:
  virtual ~CostObservable() = default;

  // One value per map, in the order of the maps; no partial list on failure.
  virtual std::expected<std::vector<double>, ObservableError> expectation_batch(
      std::span<const CountsMap> maps) const = 0;
};

using SharedCostObservable = std::shared_ptr<const CostObservable>;

// Evaluates `one` for every map on the process-wide pool, one task per map, and
// collects the values in map order. The first error found wins and maps not yet
// started are then skipped; which error wins when several maps fail is not fixed.
// Blocks until every task has ended; a caller that is a pool worker takes part.
std::expected<std::vector<double>, ObservableError> evaluate_per_map(
    std::span<const CountsMap> maps,
    zelvara_support::FunctionRef<std::expected<double, ObservableError>(const CountsMap&)> one);

}  // namespace zelvara_observable
