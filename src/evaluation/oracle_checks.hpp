// What both evaluation oracles do with a batch's values and with a failure.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "evaluation/error.hpp"
#include "orchestration/dispatch.hpp"

namespace zelvara_evaluation::detail {

// NonFinite for the first NaN or infinite value, in index order.
std::optional<EvaluationError> first_non_finite(std::span<const double> values);

// Records `error` in the slot with the run id as context and answers the
// batch: `n` zeros.
std::vector<double> fail_batch(const zelvara_orchestration::OracleErrorSlot& slot, std::string_view run_id,
                               EvaluationError error, std::size_t n);

}  // namespace zelvara_evaluation::detail
