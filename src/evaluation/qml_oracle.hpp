// The oracle of a QML training: every candidate is bound into each training
// circuit, and its fitness is the mean of their expectation values.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "infrastructure/py_object.hpp"
#include "observable/cost_observable.hpp"
#include "optimizers/objective.hpp"
#include "orchestration/dispatch.hpp"
#include "orchestration/flow.hpp"
#include "orchestration/scheduler.hpp"

namespace zelvara_evaluation {

// Candidates per planner call: twice the logical processors the calling thread
// may run on (saturating), 2 when that cannot be found out.
std::size_t qml_chunk_size();

// Never fails towards the optimizer: a failure is recorded in the slot and the
// batch, like every later one, is answered with zeros.
class QmlOracle final : public zelvara_optimizers::EvaluationOracle {
 public:
  QmlOracle(std::vector<zelvara_infrastructure::PyObjectRef> circuits,
            zelvara_observable::SharedCostObservable observable, const zelvara_orchestration::Resources& resources,
            zelvara_orchestration::OracleErrorSlot slot);

  // One planner call per chunk of candidates, with chunk x training circuits;
  // a chunk's bound circuits exist only while it is evaluated.
  std::vector<double> evaluate_batch(std::span<const std::vector<double>> candidates) override;

 private:
  std::vector<zelvara_infrastructure::PyObjectRef> circuits_;
  zelvara_observable::SharedCostObservable observable_;
  zelvara_infrastructure::SharedExecutionConfig config_;
  zelvara_infrastructure::SharedBackend backend_;
  zelvara_infrastructure::SharedPlanner planner_;
  zelvara_orchestration::OracleErrorSlot slot_;
};

class QmlOracleFactory final : public zelvara_orchestration::OracleFactory {
 public:
  // One training circuit per training sample, in sample order.
  QmlOracleFactory(std::vector<zelvara_infrastructure::PyObjectRef> circuits,
                   zelvara_observable::SharedCostObservable observable)
      : circuits_(std::move(circuits)), observable_(std::move(observable)) {}

  std::unique_ptr<zelvara_optimizers::EvaluationOracle> build(
      const zelvara_orchestration::Resources& resources, const zelvara_orchestration::OracleErrorSlot& slot) &&
      override;

 private:
  std::vector<zelvara_infrastructure::PyObjectRef> circuits_;
  zelvara_observable::SharedCostObservable observable_;
};

}  // namespace zelvara_evaluation
