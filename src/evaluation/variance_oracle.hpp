// The natural gradient's metric diagonal from the user's variance_function.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "infrastructure/py_object.hpp"
#include "optimizers/objective.hpp"
#include "orchestration/dispatch.hpp"

namespace zelvara_evaluation {

// Calls variance_function(params, index). Never fails towards the optimizer: a
// raised exception or a value that is not finite and non-negative is recorded
// in the slot and answered with 0.0, as is every call once the slot has failed.
class PyVarianceOracle final : public zelvara_optimizers::VarianceOracle {
 public:
  PyVarianceOracle(std::string run_id, zelvara_infrastructure::PyObjectRef variance_function,
                   zelvara_orchestration::OracleErrorSlot slot);

  // The caller holds the interpreter lock.
  double call(std::span<const double> params, std::size_t index);

  // Each takes the interpreter lock once.
  double variance(std::span<const double> params, std::size_t index) override;
  std::vector<double> variance_diagonal(std::span<const double> params, std::size_t n) override;

 private:
  std::string run_id_;
  zelvara_infrastructure::PyObjectRef variance_function_;
  zelvara_orchestration::OracleErrorSlot slot_;
};

}  // namespace zelvara_evaluation
