/*
 * Runs the chosen optimizer over an oracle and merges two sources of failure into one result.
 * Oracles record evaluation errors through copies of the slot handle while the optimizer runs.
 * Once it has returned, the slot is emptied first, and the optimizer's own result counts only if
 * the slot held nothing. The slot's mutex guards each access, so recording and querying may come
 * from different threads.
 */
#include "orchestration/dispatch.hpp"

#include "logger/log.hpp"
#include "optimizers/differential_evolution.hpp"
#include "optimizers/pso.hpp"
#include "optimizers/quantum_natural_gradient.hpp"
#include "support/overloaded.hpp"

namespace zelvara_orchestration {

using zelvara_optimizers::EvaluationOracle;
using zelvara_optimizers::OptimizeResult;

OracleErrorSlot::OracleErrorSlot() : state_(std::make_shared<State>()) {}

void OracleErrorSlot::record(std::unique_ptr<RecordedError> error, std::string_view context) const {
  if (!error) return;
  std::unique_ptr<RecordedError> dropped;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->error) {
      dropped = std::move(error);
    } else {
      // Logged under the slot's lock: the slot's lock always comes before the sink's.
      ZELVARA_LOG_ERROR("zelvara_orchestration::dispatch", "run {}: oracle evaluation failed: {}", context,
                        error->display());
      // The move comes after the logging because it leaves `error` null, and display() still needs
      // it.
      state_->error = std::move(error);
    }
  }
  // A dropped error is destroyed outside the lock; it may hold a Python reference.
}

bool OracleErrorSlot::failed() const {
  std::lock_guard lock(state_->mutex);
  return state_->error != nullptr;
}

std::unique_ptr<RecordedError> OracleErrorSlot::take() const {
  std::lock_guard lock(state_->mutex);
  // Moving out of the pointer leaves it null, which is what empties the slot; a second take
  // returns null.
  return std::move(state_->error);
}

std::string OracleError::display() const {
  return std::visit(zelvara_support::overloaded{
                        [](const oracle_error::Optimizer& e) { return e.error.display(); },
                        [](const oracle_error::Oracle& e) { return e.error->display(); },
                    },
                    value());
}

namespace {

// The visitors take the settings by non-const reference so that the variance oracle can be moved
// out of them. Just one alternative runs, so `oracle` is moved once.
OptimizeResult run_method(Method method, std::unique_ptr<EvaluationOracle> oracle, std::uint32_t dimensions,
                          std::uint64_t seed) {
  return std::visit(
      zelvara_support::overloaded{
          [&](method::DE& m) {
            return zelvara_optimizers::AlgorithmDifferentialEvolution::optimize({m, seed, std::move(oracle), dimensions});
          },
          [&](method::PSO& m) {
            return zelvara_optimizers::AlgorithmPSO::optimize({m, seed, std::move(oracle), dimensions});
          },
          [&](method::QNG& m) {
            return zelvara_optimizers::AlgorithmQNG::optimize(
                {m, seed, std::move(oracle), std::move(m.variance), dimensions});
          },
      },
      method);
}

}  // namespace

TrainOutcome dispatch_optimizer(Method method, std::unique_ptr<EvaluationOracle> oracle, std::uint32_t dimensions,
                                const OracleErrorSlot& slot, std::uint64_t seed) {
  OptimizeResult result = run_method(std::move(method), std::move(oracle), dimensions, seed);
  // The slot must be read after the optimizer has returned, since it fills during the run. A
  // successful result is discarded here too if an evaluation failed.
  if (std::unique_ptr<RecordedError> error = slot.take())
    return std::unexpected(OracleError(oracle_error::Oracle{std::move(error)}));
  if (!result) return std::unexpected(OracleError(oracle_error::Optimizer{std::move(result.error())}));
  return std::move(*result);
}

}  // namespace zelvara_orchestration
