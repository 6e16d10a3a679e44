#include "observable/cost_observable.hpp"

#include <atomic>
#include <optional>

namespace zelvara_observable {

std::expected<std::vector<double>, ObservableError> evaluate_per_map(
    std::span<const CountsMap> maps,
    zelvara_support::FunctionRef<std::expected<double, ObservableError>(const CountsMap&)> one) {
  std::vector<double> values(maps.size(), 0.0);
  // The batch's only shared state: claimed once by the first failing task, which
  // alone writes `first_error`; parallel_for's return publishes it to this thread.
  std::atomic<bool> failed{false};
  std::optional<ObservableError> first_error;

  zelvara_support::parallel_for(maps.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t m = begin; m < end; ++m) {
      if (failed.load(std::memory_order_relaxed)) return;
      auto value = one(maps[m]);
      if (value) {
        values[m] = *value;
      } else if (!failed.exchange(true, std::memory_order_acq_rel)) {
        first_error.emplace(std::move(value.error()));
      }
    }
  });

  if (first_error) return std::unexpected(std::move(*first_error));
  return values;
}

}  // namespace zelvara_observable
