// The optimizer choice of a training, the slot that keeps a training's first
// evaluation failure, and the dispatch from the one to a run of the optimizer.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "optimizers/error.hpp"
#include "optimizers/objective.hpp"
#include "optimizers/outcome.hpp"
#include "support/tagged_error.hpp"

namespace zelvara_orchestration {

// An error recorded by an oracle. The slot holds errors of any component; the
// code that reports them recovers the concrete type with dynamic_cast.
class RecordedError {
 public:
  virtual ~RecordedError() = default;
  virtual std::string display() const = 0;
};

// An error value of type E (anything with display()) held as a RecordedError.
template <typename E>
class RecordedErrorOf final : public RecordedError {
 public:
  explicit RecordedErrorOf(E error) : error_(std::move(error)) {}
  const E& error() const { return error_; }
  E& error() { return error_; }
  std::string display() const override { return error_.display(); }

 private:
  E error_;
};

template <typename E>
std::unique_ptr<RecordedError> recorded(E error) {
  return std::make_unique<RecordedErrorOf<E>>(std::move(error));
}

// A shared handle: every copy refers to the same slot, which keeps at most one
// error, the first recorded.
class OracleErrorSlot {
 public:
  OracleErrorSlot();

  // Keeps `error` when the slot is empty, logging it at error level with
  // `context` (the run id); otherwise drops it silently.
  void record(std::unique_ptr<RecordedError> error, std::string_view context) const;
  // True from a record until the next take.
  bool failed() const;
  // Removes and returns the recorded error; the slot is empty afterwards.
  std::unique_ptr<RecordedError> take() const;

 private:
  struct State {
    std::mutex mutex;
    std::unique_ptr<RecordedError> error;
  };
  std::shared_ptr<State> state_;
};

namespace method {
using DE = zelvara_optimizers::DifferentialEvolutionSettings;
using PSO = zelvara_optimizers::PSOSettings;
struct QNG : zelvara_optimizers::QNGSettings {
  std::unique_ptr<zelvara_optimizers::VarianceOracle> variance;
};
}  // namespace method

// The optimizer with its settings; it carries no seed, and nothing is validated
// here (the optimizers check their own settings).
using Method = std::variant<method::DE, method::PSO, method::QNG>;

namespace oracle_error {
// The optimizer's own failure, when no evaluation failure was recorded.
struct Optimizer {
  zelvara_optimizers::OptimizerError error;
};
// The first evaluation failure, taken from the slot. Never null.
struct Oracle {
  std::unique_ptr<RecordedError> error;
};
}  // namespace oracle_error

// The failure of a training flow.
class OracleError : public zelvara_support::TaggedError<oracle_error::Optimizer, oracle_error::Oracle> {
 public:
  using TaggedError::TaggedError;
  std::string display() const;
};

using TrainOutcome = std::expected<zelvara_optimizers::OptimizationOutcome, OracleError>;

// Runs the method's optimizer over `oracle`; a failure recorded in `slot` while
// it ran wins over whatever the optimizer returned.
TrainOutcome dispatch_optimizer(Method method, std::unique_ptr<zelvara_optimizers::EvaluationOracle> oracle,
                                std::uint32_t dimensions, const OracleErrorSlot& slot, std::uint64_t seed);

}  // namespace zelvara_orchestration
