/*
 * Groups the gate list into fewer kernel passes. Dense gates collect in pending components on
 * disjoint qubits, which commute with one another and can therefore be composed separately; a gate
 * that is not dense first forces them all out, which keeps circuit order. Neighbouring diagonal
 * gates are then batched, and other gates go out alone. The scheduler knows only the sink
 * interface, while the statevector sink turns each unit into a pass on a queue that must be
 * flushed at the end.
 */
#include "sim/fusion.hpp"

#include <algorithm>

#include "sim/blocked.hpp"
#include "sim/gates.hpp"
#include "sim/kernels.hpp"
#include "support/fault.hpp"

namespace zelvara_sim {

using zelvara_circuit::GateInstruction;

namespace {

bool is_dense(const GateInstruction& g) {
  const GateClass c = gate_class(zelvara_circuit::kind_of(g));
  return c == GateClass::Dense1q || c == GateClass::Dense2q;
}

bool holds(const std::vector<std::uint64_t>& qubits, std::uint64_t q) {
  return std::find(qubits.begin(), qubits.end(), q) != qubits.end();
}

// Each unit of work becomes one kernel pass on the queue.
class StateSink final : public FusionSink {
 public:
  // The sink keeps a view of the gates and the queue a reference to the state, so both must
  // outlive it.
  StateSink(Statevector& state, std::span<const GateInstruction> gates, Blocking blocking, CancelThrottle& throttle)
      : queue_(state, blocking, throttle), num_qubits_(state.num_qubits()), gates_(gates) {}

  std::expected<void, SimError> single(std::size_t index) override {
    const auto pass = gate_pass(gates_[index], num_qubits_);
    if (!pass) return std::unexpected(pass.error());
    if (*pass) return queue_.push(**pass);
    return {};
  }

  std::expected<void, SimError> composed(std::span<const std::uint64_t> qubits,
                                         std::span<const std::size_t> indices) override {
    // With two qubits, the first is the lower one, because components keep their qubits ascending
    // and the local index of a 4x4 matrix depends on that order.
    const auto pass = qubits.size() == 1 ? composed_pass_1q(qubits[0], indices, gates_)
                                         : composed_pass_2q(qubits[0], qubits[1], indices, gates_);
    if (!pass) return std::unexpected(pass.error());
    return queue_.push(*pass);
  }

  std::expected<void, SimError> diagonal_run(std::span<const DiagonalOp> ops) override {
    return queue_.push(PassDiagonalRun{ops});
  }

  // Until this returns successfully the state may lack passes still in the queue.
  std::expected<void, SimError> finish() { return queue_.flush(); }

 private:
  PassQueue queue_;
  std::uint64_t num_qubits_;
  std::span<const GateInstruction> gates_;
};

// The dense gate at `index` joins, merges or starts a pending component.
std::expected<void, SimError> add_dense(const GateInstruction& g, std::size_t index,
                                        std::vector<DenseComponent>& pending, CancelThrottle& throttle,
                                        FusionSink& sink) {
  std::uint64_t ops[2];
  const std::size_t n = zelvara_circuit::fixed_operands(g, ops);
  std::vector<std::uint64_t> touched_qubits(ops, ops + n);
  std::sort(touched_qubits.begin(), touched_qubits.end());
  // Kept apart from touched_qubits, which grows below: hits are tested against the gate's own
  // operands only, and a component restarted after a flush covers just those.
  const std::vector<std::uint64_t> own = touched_qubits;

  std::vector<std::size_t> touched;  // positions in `pending`, in list order
  for (std::size_t c = 0; c < pending.size(); ++c) {
    const bool hit = std::any_of(own.begin(), own.end(), [&](std::uint64_t q) { return holds(pending[c].qubits, q); });
    if (!hit) continue;
    touched.push_back(c);
    for (std::uint64_t q : pending[c].qubits)
      if (!holds(touched_qubits, q)) touched_qubits.push_back(q);
  }
  // Up to four qubits can gather here: a Cx on 1 and 2 with {0,1} and {2,3} pending touches both
  // components and yields 0, 1, 2, 3.
  std::sort(touched_qubits.begin(), touched_qubits.end());

  // The union no longer fits a 4x4 matrix. With {0,1} pending, a gate on 1 and 2 must act after
  // that component, so everything pending goes out before the gate starts a new one.
  if (touched_qubits.size() > 2) {
    if (auto r = flush_dense(pending, throttle, sink); !r) return r;
    pending.push_back(DenseComponent{own, {index}, index});
    return {};
  }
  // The component may widen from one qubit to two here, as when a Cx on 0 and 1 meets {0}. Its
  // first_gate stays, since the new gate comes later in the circuit.
  if (touched.size() == 1) {
    DenseComponent& c = pending[touched[0]];
    c.qubits = std::move(touched_qubits);
    c.gate_indices.push_back(index);
    return {};
  }
  // Covers both remaining cases: no component touched, which starts a fresh one, and two one-qubit
  // components joined by a two-qubit gate.
  DenseComponent merged{std::move(touched_qubits), {}, index};
  for (std::size_t c : touched) {
    const DenseComponent& t = pending[c];
    merged.gate_indices.insert(merged.gate_indices.end(), t.gate_indices.begin(), t.gate_indices.end());
    merged.first_gate = std::min(merged.first_gate, t.first_gate);
  }
  merged.gate_indices.push_back(index);
  // Positions were collected in ascending order, so erasing from the back keeps the smaller ones
  // valid.
  for (auto it = touched.rbegin(); it != touched.rend(); ++it)
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(*it));
  pending.push_back(std::move(merged));
  return {};
}

}  // namespace

std::expected<void, SimError> flush_dense(std::vector<DenseComponent>& pending, CancelThrottle& throttle,
                                          FusionSink& sink) {
  if (pending.empty()) return {};
  // A merge appends its result at the end of the list even when it holds the oldest gate. After H
  // on 0, 1 and 2 and a Cx on 0 and 1, the list is {2}, {0,1} with first gates 2 and 0, and
  // sorting puts {0,1} first.
  std::stable_sort(pending.begin(), pending.end(),
                   [](const DenseComponent& a, const DenseComponent& b) { return a.first_gate < b.first_gate; });
  std::vector<DenseComponent> components = std::move(pending);
  // A moved-from vector has no guaranteed content, and callers go on to add to this list.
  pending.clear();
  for (DenseComponent& c : components) {
    if (auto r = poll_cancel(throttle); !r) return r;
    if (c.gate_indices.size() == 1) {
      if (auto r = sink.single(c.gate_indices[0]); !r) return r;
      continue;
    }
    if (c.qubits.empty() || c.qubits.size() > 2)
      zelvara_support::fault("internal error: entered unreachable code: a dense component spans one or two qubits");
    // Merging concatenates whole lists: gates 0 and 2 on one qubit, gate 1 on the other and gate 3
    // joining them arrive as 0, 2, 1, 3, while the sink expects ascending positions.
    std::sort(c.gate_indices.begin(), c.gate_indices.end());
    if (auto r = sink.composed(c.qubits, c.gate_indices); !r) return r;
  }
  return {};
}

std::expected<void, SimError> schedule_fused(std::span<const GateInstruction> gates, CancelThrottle& throttle,
                                             FusionSink& sink) {
  std::vector<DenseComponent> pending;
  std::vector<DiagonalOp> batch;
  batch.reserve(kMaxDiagonalBatch);
  const std::size_t count = gates.size();
  std::size_t i = 0;
  while (i < count) {
    const GateInstruction& g = gates[i];
    if (is_dense(g)) {
      if (auto r = poll_cancel(throttle); !r) return r;
      if (auto r = add_dense(g, i, pending, throttle, sink); !r) return r;
      ++i;
      continue;
    }
    // Pending gates precede this one and may share its qubits, so they must reach the sink first.
    // A barrier or measurement also ends fusion this way.
    if (auto r = flush_dense(pending, throttle, sink); !r) return r;
    // has_value is also true for a diagonal gate whose angle is bad; the loop below reports that
    // error. A diagonal gate with no diagonal neighbour after it skips the batch.
    if (diagonal_op(g).has_value() && i + 1 < count && diagonal_op(gates[i + 1]).has_value()) {
      batch.clear();
      std::size_t j = i;
      // A run of 65 diagonal gates becomes a batch of 64, and the last one goes out alone if no
      // diagonal gate follows it.
      while (j < count && batch.size() < kMaxDiagonalBatch) {
        auto d = diagonal_op(gates[j]);
        if (!d) break;
        if (auto r = poll_cancel(throttle); !r) return r;
        if (!*d) return std::unexpected(d->error());
        batch.push_back(**d);
        ++j;
      }
      // The sink sees a view of batch, which the next run overwrites, so the view is good only
      // during this call.
      if (auto r = sink.diagonal_run(batch); !r) return r;
      i = j;
      continue;
    }
    if (auto r = poll_cancel(throttle); !r) return r;
    if (auto r = sink.single(i); !r) return r;
    ++i;
  }
  return flush_dense(pending, throttle, sink);
}

std::expected<void, SimError> run_fused(Statevector& state, std::span<const GateInstruction> gates,
                                        CancelThrottle& throttle, Blocking blocking) {
  StateSink sink(state, gates, blocking, throttle);
  if (auto r = schedule_fused(gates, throttle, sink); !r) return r;
  return sink.finish();
}

}  // namespace zelvara_sim
