/*
 * Finds the first unusable value in a batch and turns a failure into a recorded error plus
 * placeholder values.
 */
#include "evaluation/oracle_checks.hpp"

#include <cmath>

namespace zelvara_evaluation::detail {

std::optional<EvaluationError> first_non_finite(std::span<const double> values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) return EvaluationError(evaluation_error::NonFinite{i, values[i]});
  }
  return std::nullopt;
}

std::vector<double> fail_batch(const zelvara_orchestration::OracleErrorSlot& slot, std::string_view run_id,
                               EvaluationError error, std::size_t n) {
  // The zeros look like real results, so only the slot tells the caller that the batch failed.
  slot.record(zelvara_orchestration::recorded(std::move(error)), run_id);
  return std::vector<double>(n, 0.0);
}

}  // namespace zelvara_evaluation::detail
