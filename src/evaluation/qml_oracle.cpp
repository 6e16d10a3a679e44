/*
 * Scores candidates for a training over several circuits by running every candidate against every
 * circuit and averaging. The batch is cut into chunks sized from the thread's CPU affinity; each
 * chunk is bound, turned into tasks, handed to the planner and reduced to one mean per candidate
 * before the next starts. The error slot is the state that outlives a batch: it is read first, and
 * the failure paths go through one local handler that ends the batch early.
 */
#include "evaluation/qml_oracle.hpp"

#include <sched.h>

#include <algorithm>
#include <limits>

#include "evaluation/assign_parameters.hpp"
#include "evaluation/oracle_checks.hpp"

namespace zelvara_evaluation {

using zelvara_infrastructure::BoundCircuit;
using zelvara_infrastructure::CircuitTask;

std::size_t qml_chunk_size() {
  // The kernel rejects a mask smaller than its own CPU set, so room is made for 65536 CPUs instead
  // of the 1024 of a plain cpu_set_t.
  constexpr std::size_t kMaxCpus = 1 << 16;
  cpu_set_t* set = CPU_ALLOC(kMaxCpus);
  if (!set) return 2;
  const std::size_t bytes = CPU_ALLOC_SIZE(kMaxCpus);
  CPU_ZERO_S(bytes, set);
  std::size_t processors = 0;
  // Pid 0 means the calling thread, so a restricted affinity lowers the count.
  const bool known = sched_getaffinity(0, bytes, set) == 0;
  if (known) processors = static_cast<std::size_t>(CPU_COUNT_S(bytes, set));
  CPU_FREE(set);
  if (!known) return 2;
  const std::size_t doubled =
      processors > std::numeric_limits<std::size_t>::max() / 2 ? std::numeric_limits<std::size_t>::max() : 2 * processors;
  // A chunk of 0 would keep the loop in evaluate_batch from ever advancing.
  return std::max<std::size_t>(doubled, 1);
}

QmlOracle::QmlOracle(std::vector<zelvara_infrastructure::PyObjectRef> circuits,
                     zelvara_observable::SharedCostObservable observable,
                     const zelvara_orchestration::Resources& resources, zelvara_orchestration::OracleErrorSlot slot)
    : circuits_(std::move(circuits)),
      observable_(std::move(observable)),
      config_(resources.config()),
      backend_(resources.backend()),
      planner_(resources.planner()),
      slot_(std::move(slot)) {}

std::vector<double> QmlOracle::evaluate_batch(std::span<const std::vector<double>> candidates) {
  const std::size_t n = candidates.size();
  if (slot_.failed()) return std::vector<double>(n, 0.0);
  auto fail = [&](EvaluationError error) { return detail::fail_batch(slot_, config_->id, std::move(error), n); };

  const std::size_t samples = circuits_.size();
  const std::size_t chunk = qml_chunk_size();
  std::vector<double> fitness;
  fitness.reserve(n);
  // The step is the size of the part just taken, so start lands exactly on n and cannot overflow
  // even with a saturated chunk size. With n = 10 and a chunk of 4 the parts hold 4, 4 and 2
  // candidates.
  for (std::size_t start = 0; start < n; start += std::min(chunk, n - start)) {
    const auto part = candidates.subspan(start, std::min(chunk, n - start));
    const std::size_t expected = part.size() * samples;

    // Candidate-major: the circuits of candidate k are k*S .. k*S+S-1.
    std::vector<BoundCircuit> bound;
    bound.reserve(expected);
    for (const auto& candidate : part) {
      for (const auto& circuit : circuits_) {
        auto object = assign_parameters_qiskit(circuit.borrowed(), candidate);
        if (!object) return fail(std::move(object.error()));
        bound.push_back(BoundCircuit::qiskit(std::move(*object)));
      }
    }
    // Tasks refer to the elements of bound, so they are built only once that vector has stopped
    // growing, and it must outlive the planner call.
    std::vector<CircuitTask> tasks;
    tasks.reserve(expected);
    for (const auto& circuit : bound) tasks.push_back(CircuitTask{circuit, config_->shots});

    auto values = planner_->evaluate(*backend_, tasks, *observable_, *config_);
    if (!values) return fail(from_infrastructure_error(std::move(values.error())));
    // The sums below index by position, so the length has to be right before they run.
    if (values->size() != expected) return fail(evaluation_error::WrongLength{expected, values->size()});
    for (std::size_t k = 0; k < part.size(); ++k) {
      // Starting from -0.0 keeps the mean of all-negative-zero values negative.
      double sum = -0.0;
      // With 3 circuits, candidate 1 of the part averages values 3 to 5.
      for (std::size_t s = 0; s < samples; ++s) sum += (*values)[k * samples + s];
      fitness.push_back(sum / static_cast<double>(samples));
    }
  }
  // Checking the means is enough: an infinite or NaN value carries through the sum into its mean,
  // and a sum that overflows shows up too.
  if (auto non_finite = detail::first_non_finite(fitness)) return fail(std::move(*non_finite));
  return fitness;
}

// Callable only on an rvalue, because it moves the circuits and the observable out of the factory.
std::unique_ptr<zelvara_optimizers::EvaluationOracle> QmlOracleFactory::build(
    const zelvara_orchestration::Resources& resources, const zelvara_orchestration::OracleErrorSlot& slot) && {
  return std::make_unique<QmlOracle>(std::move(circuits_), std::move(observable_), resources, slot);
}

}  // namespace zelvara_evaluation
