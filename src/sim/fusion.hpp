// Gate fusion: runs of dense gates on at most two qubits become one 2x2 or 4x4
// product and one pass; runs of diagonal gates become one chunked pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "circuit/gate.hpp"
#include "sim/blocked.hpp"
#include "sim/error.hpp"
#include "sim/kernels.hpp"
#include "sim/statevector.hpp"
#include "sim/throttle.hpp"

namespace zelvara_sim {

// A pending group of dense gates; groups in the pending list have disjoint qubits.
struct DenseComponent {
  std::vector<std::uint64_t> qubits;       // one or two, ascending
  std::vector<std::size_t> gate_indices;   // positions in the instruction list
  std::size_t first_gate;
};

// Diagonal gates applied together in one pass, at most.
inline constexpr std::size_t kMaxDiagonalBatch = 64;

// Where the scheduler sends its units of work; the statevector in a run, a
// recorder in tests. Each call is one pass over the amplitudes.
class FusionSink {
 public:
  virtual ~FusionSink() = default;
  // gates[index] alone, through Statevector::apply.
  virtual std::expected<void, SimError> single(std::size_t index) = 0;
  // The product of gates[indices] (ascending, two or more) on one or two qubits.
  virtual std::expected<void, SimError> composed(std::span<const std::uint64_t> qubits,
                                                 std::span<const std::size_t> indices) = 0;
  // Diagonal ops of consecutive gates, in circuit order.
  virtual std::expected<void, SimError> diagonal_run(std::span<const DiagonalOp> ops) = 0;
};

// Walks the instructions, grouping them into the sink's passes, with the
// checkpoints of a fused run. The circuit must already have passed the driver's
// range and measurement checks.
std::expected<void, SimError> schedule_fused(std::span<const zelvara_circuit::GateInstruction> gates,
                                             CancelThrottle& throttle, FusionSink& sink);

// schedule_fused applied to a statevector, its passes grouped as `blocking` says.
std::expected<void, SimError> run_fused(Statevector& state, std::span<const zelvara_circuit::GateInstruction> gates,
                                        CancelThrottle& throttle, Blocking blocking);

// Sends every pending component to the sink in order of its first gate and
// empties the list.
std::expected<void, SimError> flush_dense(std::vector<DenseComponent>& pending, CancelThrottle& throttle,
                                          FusionSink& sink);

}  // namespace zelvara_sim
