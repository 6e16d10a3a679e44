// Kernel passes applied block by block: consecutive passes whose dense qubits
// all fit in one cache-sized block of amplitudes are applied to each block in
// turn, so that many passes cost one trip through memory and one pool job.
//
// A block is the set of amplitudes that agree on every qubit outside the
// block's qubit set S. Each amplitude group of a dense pass on qubits in S lies
// inside one block, and a diagonal phase depends on the amplitude's own index
// only, so every amplitude receives exactly the operations of the pass-by-pass
// run, in the same order: the results are identical to the bit.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "circuit/gate.hpp"
#include "sim/kernel_pass.hpp"
#include "sim/kernel_select.hpp"
#include "sim/statevector.hpp"
#include "sim/throttle.hpp"

namespace zelvara_sim {

// How passes are grouped: blocks of 2^qubits amplitudes (at most the whole
// state; 0 applies every pass as it arrives), at most max_cost of work per
// group, and a group applied in slices of blocks of at most slice_cost each,
// with a cancellation checkpoint between two slices. Whatever the passes, that
// bounds how late a cancellation is seen. With `pool`, the blocks of a state
// whose kernels run in parallel are shared out among the pool's threads, and a
// pass applied alone uses them too; without, everything runs on the caller.
struct Blocking {
  std::uint64_t qubits = 0;
  std::uint64_t max_cost = 0;
  std::uint64_t slice_cost = ~std::uint64_t{0};
  bool pool = true;
};

// Work of one pass on a state of n qubits, in one-qubit phase updates: its
// kernel's weight times the amplitudes, a diagonal batch counting each of its ops.
std::uint64_t pass_cost(const KernelPass& pass, std::uint64_t num_qubits);

class PassQueue {
 public:
  // Polls `throttle` between the slices of a group.
  PassQueue(Statevector& state, Blocking blocking, CancelThrottle& throttle);
  PassQueue(const PassQueue&) = delete;
  PassQueue& operator=(const PassQueue&) = delete;

  // Either may apply the queued group; a cancellation seen meanwhile leaves
  // the state partly updated, for the caller to discard.
  std::expected<void, SimError> push(const KernelPass& pass);
  // Applies everything queued; the state is up to date afterwards.
  std::expected<void, SimError> flush();

 private:
  struct Run {
    std::uint32_t ones_begin, ones_count, twos_begin, twos_count;
  };
  using Queued = std::variant<Pass1q, PassControlled1q, Pass2q, PassDiagonal1q, PassDiagonal2q, Run>;

  bool fits(std::uint64_t dense_mask) const;
  std::uint64_t block_set(std::uint64_t dense_mask) const;
  void apply_alone(const Queued& pass);
  std::expected<void, SimError> apply_blocked();

  Statevector& state_;
  std::uint64_t num_qubits_;
  std::uint64_t block_qubits_;  // 0, or at most num_qubits_
  std::uint64_t min_contiguous_;
  std::uint64_t max_cost_;
  std::uint64_t slice_cost_;
  bool kernels_parallel_;  // the blocking's pool, for a state whose kernels may use it
  CancelThrottle& throttle_;
  std::uint64_t cost_ = 0;
  std::uint64_t dense_mask_ = 0;
  std::vector<Queued> passes_;
  std::vector<detail::DiagonalOne> ones_;
  std::vector<detail::DiagonalTwo> twos_;
};

// Qubits per block for a state of n qubits: a block fills about half the
// per-core cache, and in a parallel run the blocks outnumber the threads
// enough to share the work out. Never more than n.
std::uint64_t block_qubits_for(std::uint64_t num_qubits, bool parallel);

// The most work a group, and a slice of it, of blocks of 2^block_qubits
// amplitudes may hold: a fixed amount per thread that the blocks keep busy, so
// that they take about the same time on one processor as on many.
std::uint64_t group_cost_limit(std::uint64_t num_qubits, std::uint64_t block_qubits, bool parallel);
std::uint64_t slice_cost_limit(std::uint64_t num_qubits, std::uint64_t block_qubits, bool parallel);

// The blocks and bounds the driver uses for a state of n qubits. Blocks go to
// the pool only where that is faster than one thread: below that size the
// hand-offs between groups cost more than the groups.
Blocking blocking_for(std::uint64_t num_qubits, bool parallel);

// Whether running `gates` on a state of n qubits in the pool's layout
// (blocking_for with parallel set) is faster than on the calling thread alone:
// the work the other threads take over outweighs the call's fork-joins and,
// where the workers sleep, their one wake-up. On processors that other
// processes contend for, each fork-join must instead hold work enough to
// outlast its wait for workers that are not running. Cheap: one walk over the
// gates, no allocation.
bool pool_pays(std::span<const zelvara_circuit::GateInstruction> gates, std::uint64_t num_qubits,
               const Blocking& pool_layout, bool workers_awake, bool contended = false);

// The same decision in two steps, for a caller that asks the machine whether
// its processors are contended only where the answer matters.
struct PoolWork {
  std::uint64_t total = 0;    // the call's kernel work, in cost units
  std::uint64_t joins = 0;    // its fork-joins
  std::uint64_t threads = 1;  // the threads its groups keep busy
};
PoolWork pool_work(std::span<const zelvara_circuit::GateInstruction> gates, std::uint64_t num_qubits,
                   const Blocking& pool_layout);
bool pool_pays(const PoolWork& work, bool workers_awake, bool contended);

}  // namespace zelvara_sim
