#include "sim/blocked.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "sim/gates.hpp"
#include "support/fault.hpp"
#include "support/overloaded.hpp"
#include "support/pool.hpp"

namespace zelvara_sim {
namespace {

using detail::DiagonalOne;
using detail::DiagonalTwo;
using detail::KernelTable;
using u64 = std::uint64_t;

// Work per thread, in one-qubit phase updates (about a nanosecond each on one
// core): of a group, long enough that its trip through memory is a small part
// of it; of a slice, the longest a cancellation waits (about 0.1 s).
constexpr u64 kGroupCostPerThread = u64{1} << 31;
constexpr u64 kSliceCostPerThread = u64{1} << 26;
// Passes per group, whatever their cost: keeps the queued passes, which every
// block reads through, small beside the block itself.
constexpr std::size_t kMaxGroupPasses = 256;
// Kernel time per amplitude of the state, against a one-qubit phase's.
constexpr u64 kWeightDense1q = 2, kWeightControlled = 1, kWeightDense2q = 3, kWeightPhase1q = 1, kWeightPhase2q = 2;
// Qubits of a block beyond those of the contiguous low run: more lets a group
// span more high qubits, fewer keeps the runs that a block copies long.
constexpr u64 kHighSlots = 8;
// The shortest contiguous run worth copying (1 KiB) and the smallest block.
constexpr u64 kMinRunQubits = 6;
constexpr u64 kMinBlockQubits = 8;
// The smallest block handed to a worker: its work must outlast the hand-off.
constexpr u64 kMinParallelBlockQubits = 9;
// What a call on the pool pays beside its kernels, in the same units (measured
// on 2, 4 and 15 processors): each fork-join's hand-out of the blocks and wait
// for the last of them, and, where the workers sleep, waking them at its first
// fork-join (their spin after each fork-join carries them to the next).
constexpr u64 kJoinCost = u64{1} << 18;
constexpr u64 kWakeCost = u64{1} << 21;
// Where other processes contend for the processors: the least work a fork-join
// must hold on average, about 0.25 ms of one core's kernels where the workers
// sleep, about 20 µs where they are all still awake (measured beside busy
// processes).
constexpr u64 kMinJoinCostContendedAsleep = u64{3} << 20;
constexpr u64 kMinJoinCostContendedAwake = u64{1} << 18;
// log2 of the fewest blocks worth a run on the pool when a state is too small to
// give a large pool the two blocks per thread it wants.
constexpr u64 kMinParallelSpread = 4;

u64 ones_below(u64 bits) { return bits >= 64 ? ~u64{0} : (u64{1} << bits) - 1; }

// Scatters the low bits of x onto the set bits of mask, lowest first.
u64 deposit(u64 x, u64 mask) {
  u64 out = 0;
  for (u64 m = mask; m != 0 && x != 0; m &= m - 1, x >>= 1)
    if (x & 1) out |= m & (~m + 1);
  return out;
}

// The qubits of a block that holds `dense_mask`: those, then the lowest others.
u64 block_set_of(u64 dense_mask, u64 num_qubits, u64 block_qubits) {
  u64 set = dense_mask;
  for (u64 q = 0; q < num_qubits && static_cast<u64>(__builtin_popcountll(set)) < block_qubits; ++q)
    set |= u64{1} << q;
  return set;
}

// Whether passes on `dense_mask` fit one block with a long enough contiguous run.
// The block's other slots take the lowest qubits, so its low run is long enough
// exactly when the gaps below that length are no more than the slots left: no
// walk over the qubits, as this is asked for every pass.
bool fits_block(u64 dense_mask, u64 block_qubits, u64 min_contiguous) {
  const u64 dense = static_cast<u64>(__builtin_popcountll(dense_mask));
  if (dense > block_qubits) return false;
  const u64 low_run = ones_below(std::min(min_contiguous, block_qubits));
  const u64 gaps = static_cast<u64>(__builtin_popcountll(~dense_mask & low_run));
  return gaps <= block_qubits - dense;
}

u64 min_contiguous_for(u64 block_qubits) {
  return std::max(kMinRunQubits, block_qubits > kHighSlots ? block_qubits - kHighSlots : 0);
}

u64 dense_qubits(const KernelPass& pass) {
  return std::visit(zelvara_support::overloaded{
                        [](const Pass1q& p) { return u64{1} << p.qubit; },
                        [](const PassControlled1q& p) { return (u64{1} << p.control) | (u64{1} << p.target); },
                        [](const Pass2q& p) { return (u64{1} << p.first) | (u64{1} << p.second); },
                        [](const auto&) { return u64{0}; },
                    },
                    pass);
}

double* raw(Complex* c) { return &c->re; }
const double* raw(const Complex* c) { return &c->re; }

// One thread's copy of a block whose qubits are not the lowest ones.
struct Scratch {
  struct Free {
    void operator()(Complex* p) const { std::free(p); }
  };
  std::unique_ptr<Complex[], Free> data;
  std::size_t capacity = 0;

  Complex* get(std::size_t amps) {
    if (amps > capacity) {
      void* p = std::aligned_alloc(64, amps * sizeof(Complex));
      if (p == nullptr) zelvara_support::fault("cannot allocate a block buffer");
      data.reset(static_cast<Complex*>(p));
      capacity = amps;
    }
    return data.get();
  }
};

thread_local Scratch tls_scratch;
thread_local std::vector<DiagonalOne> tls_ones;
thread_local std::vector<DiagonalTwo> tls_twos;

// A block's view of the state: its qubit set in rank order, the index bits it
// fixes, and how its amplitudes lie in the buffer.
struct BlockLayout {
  u64 set;             // S
  u64 qubits;          // |S|
  u64 outside;         // qubits of the state not in S
  u64 contiguous;      // S holds qubits 0 .. contiguous-1
  u64 virtual_of[64];  // rank of each qubit of S

  u64 v(u64 q) const { return virtual_of[q]; }
  bool holds(u64 q) const { return (set >> q) & 1; }
};

// A diagonal op in the block's own numbering. A qubit outside S has one value
// across the block, so its phase choice is made once; a two-qubit op keeps its
// place among the two-qubit ops, with phases that ignore what it no longer reads.
DiagonalOne local_one(const BlockLayout& b, u64 base, u64 qubit, const Complex* phases) {
  if (b.holds(qubit)) return {b.v(qubit), {phases[0], phases[1]}};
  const Complex p = phases[(base >> qubit) & 1];
  return {0, {p, p}};
}

DiagonalTwo local_two(const BlockLayout& b, u64 base, u64 first, u64 second, const std::array<Complex, 4>& ph) {
  const bool hf = b.holds(first), hs = b.holds(second);
  if (hf && hs) return {b.v(first), b.v(second), ph};
  const u64 bf = (base >> first) & 1, bs = (base >> second) & 1;
  if (hf) {
    const Complex p0 = ph[0 + 2 * bs], p1 = ph[1 + 2 * bs];
    const u64 f = b.v(first), other = f == 0 ? 1 : 0;
    return {f, other, {p0, p1, p0, p1}};
  }
  if (hs) {
    const Complex p0 = ph[bf], p1 = ph[bf + 2];
    const u64 s = b.v(second), other = s == 0 ? 1 : 0;
    return {other, s, {p0, p0, p1, p1}};
  }
  const Complex p = ph[bf + 2 * bs];
  return {0, 1, {p, p, p, p}};
}

}  // namespace

std::uint64_t pass_cost(const KernelPass& pass, std::uint64_t num_qubits) {
  const u64 weight = std::visit(zelvara_support::overloaded{
                                    [](const Pass1q&) { return kWeightDense1q; },
                                    [](const PassControlled1q&) { return kWeightControlled; },
                                    [](const Pass2q&) { return kWeightDense2q; },
                                    [](const PassDiagonal1q&) { return kWeightPhase1q; },
                                    [](const PassDiagonal2q&) { return kWeightPhase2q; },
                                    [](const PassDiagonalRun& r) {
                                      u64 w = 0;
                                      for (const DiagonalOp& op : r.ops)
                                        w += std::holds_alternative<DiagonalOp1q>(op) ? kWeightPhase1q : kWeightPhase2q;
                                      return w;
                                    },
                                },
                                pass);
  return weight << num_qubits;
}

PassQueue::PassQueue(Statevector& state, Blocking blocking, CancelThrottle& throttle)
    : state_(state),
      num_qubits_(state.num_qubits()),
      block_qubits_(std::min(blocking.qubits, state.num_qubits())),
      min_contiguous_(min_contiguous_for(block_qubits_)),
      max_cost_(blocking.max_cost),
      slice_cost_(std::max<u64>(1, blocking.slice_cost)),
      kernels_parallel_(blocking.pool && state.parallel()),
      throttle_(throttle) {
  // Blocks too small for the kernels' widest registers are not worth it.
  if (block_qubits_ < kMinBlockQubits && block_qubits_ < num_qubits_) block_qubits_ = 0;
  if (block_qubits_ != 0) passes_.reserve(kMaxGroupPasses);
}

std::uint64_t PassQueue::block_set(std::uint64_t dense_mask) const {
  return block_set_of(dense_mask, num_qubits_, block_qubits_);
}

bool PassQueue::fits(std::uint64_t dense_mask) const {
  return fits_block(dense_mask, block_qubits_, min_contiguous_);
}

std::expected<void, SimError> PassQueue::push(const KernelPass& pass) {
  if (block_qubits_ == 0) {
    apply_pass(state_.amplitudes(), pass, kernels_parallel_);
    return {};
  }
  const u64 mask = dense_mask_ | dense_qubits(pass);
  const u64 cost = pass_cost(pass, num_qubits_);
  // A pass dearer than the bound on its own still runs, as a group of one.
  if (passes_.size() >= kMaxGroupPasses || cost > max_cost_ - std::min(cost_, max_cost_) || !fits(mask)) {
    if (auto r = flush(); !r) return r;
    dense_mask_ = dense_qubits(pass);
  } else {
    dense_mask_ = mask;
  }
  cost_ += cost;
  std::visit(zelvara_support::overloaded{
                 [&](const PassDiagonalRun& r) {
                   const std::size_t ones = ones_.size(), twos = twos_.size();
                   detail::split_diagonal_ops(r.ops, num_qubits_, ones_, twos_);
                   passes_.push_back(Run{static_cast<std::uint32_t>(ones), static_cast<std::uint32_t>(ones_.size() - ones),
                                         static_cast<std::uint32_t>(twos), static_cast<std::uint32_t>(twos_.size() - twos)});
                 },
                 [&](const auto& p) { passes_.push_back(p); },
             },
             pass);
  return {};
}

std::expected<void, SimError> PassQueue::flush() {
  if (passes_.empty()) return {};
  std::expected<void, SimError> r;
  // One pass of at most a slice needs no blocks; a dearer one is sliced too.
  if (passes_.size() == 1 && (cost_ <= slice_cost_ || !fits(dense_mask_))) apply_alone(passes_.front());
  else r = apply_blocked();
  passes_.clear();
  ones_.clear();
  twos_.clear();
  dense_mask_ = 0;
  cost_ = 0;
  return r;
}

// A pass with no neighbour to share a block with takes the plain kernel.
void PassQueue::apply_alone(const Queued& pass) {
  const auto amps = state_.amplitudes();
  const bool parallel = kernels_parallel_;
  std::visit(zelvara_support::overloaded{
                 [&](const Run& r) {
                   detail::apply_diagonal_lists(detail::preferred_kernel_table(), amps,
                                                std::span(ones_).subspan(r.ones_begin, r.ones_count),
                                                std::span(twos_).subspan(r.twos_begin, r.twos_count), parallel);
                 },
                 [&](const auto& p) { apply_pass(amps, KernelPass(p), parallel); },
             },
             pass);
}

std::expected<void, SimError> PassQueue::apply_blocked() {
  const u64 n = num_qubits_;
  BlockLayout b{};
  b.set = block_set(dense_mask_);
  b.qubits = block_qubits_;
  b.outside = ones_below(n) & ~b.set;
  b.contiguous = static_cast<u64>(__builtin_ctzll(~b.set));
  for (u64 q = 0, rank = 0; q < n; ++q)
    if (b.holds(q)) b.virtual_of[q] = rank++;
  const u64 size = u64{1} << b.qubits;
  const bool in_place = b.contiguous >= b.qubits;
  const u64 run = u64{1} << std::min(b.contiguous, b.qubits);
  // Offsets of the contiguous runs that make up a block, relative to its base.
  std::vector<u64> runs;
  if (!in_place) {
    const u64 high = b.set & ~ones_below(b.contiguous);
    runs.resize(size / run);
    for (u64 j = 0; j < runs.size(); ++j) runs[j] = deposit(j, high);
  }
  const KernelTable& k = detail::usable_kernel_table(detail::preferred_kernel_table(), b.qubits);
  Complex* const amps = state_.amplitudes().data();

  auto one_block = [&](u64 block) {
    const u64 base = deposit(block, b.outside);
    Complex* buf = in_place ? amps + base : tls_scratch.get(size);
    if (!in_place)
      for (u64 j = 0; j < runs.size(); ++j)
        std::memcpy(buf + j * run, amps + (base | runs[j]), run * sizeof(Complex));
    double* a = raw(buf);
    for (const Queued& pass : passes_) {
      std::visit(
          zelvara_support::overloaded{
              [&](const Pass1q& p) { k.apply_1q(a, b.v(p.qubit), raw(p.m.data()), 0, size / 2); },
              [&](const PassControlled1q& p) {
                const u64 c = b.v(p.control);
                k.apply_controlled_1q(a, c, b.v(p.target), raw(p.m.data()), 0, c < k.log_width ? size / 2 : size / 4);
              },
              [&](const Pass2q& p) { k.apply_2q(a, b.v(p.first), b.v(p.second), raw(p.m.data()), 0, size / 4); },
              [&](const PassDiagonal1q& p) {
                const Complex phases[2] = {p.phase0, p.phase1};
                const DiagonalOne o = local_one(b, base, p.qubit, phases);
                k.diagonal_1q(a, o.qubit, raw(o.phases), 0, size);
              },
              [&](const PassDiagonal2q& p) {
                const DiagonalTwo w = local_two(b, base, p.first, p.second, p.phases);
                k.diagonal_2q(a, w.first, w.second, raw(w.phases.data()), 0, size);
              },
              [&](const Run& r) {
                tls_ones.clear();
                tls_twos.clear();
                for (u64 i = r.ones_begin; i < r.ones_begin + r.ones_count; ++i)
                  tls_ones.push_back(local_one(b, base, ones_[i].qubit, ones_[i].phases));
                for (u64 i = r.twos_begin; i < r.twos_begin + r.twos_count; ++i)
                  tls_twos.push_back(local_two(b, base, twos_[i].first, twos_[i].second, twos_[i].phases));
                detail::diagonal_lists_range(k, a, tls_ones, tls_twos, 0, size);
              },
          },
          pass);
    }
    if (!in_place)
      for (u64 j = 0; j < runs.size(); ++j)
        std::memcpy(amps + (base | runs[j]), buf + j * run, run * sizeof(Complex));
  };

  const u64 blocks = u64{1} << (n - b.qubits);
  const u64 per_block = std::max<u64>(1, cost_ >> (n - b.qubits));
  const u64 slice = std::clamp<u64>(slice_cost_ / per_block, 1, blocks);
  const bool parallel = kernels_parallel_ && blocks > 1;
  const u64 threads = parallel ? zelvara_support::thread_count() : 1;
  for (u64 first = 0; first < blocks; first += slice) {
    if (first != 0)
      if (auto r = poll_cancel(throttle_); !r) return r;
    const u64 count = std::min(slice, blocks - first);
    if (!parallel || count == 1) {
      for (u64 block = first; block < first + count; ++block) one_block(block);
      continue;
    }
    const u64 grain = std::max<u64>(1, count / (threads * 4));
    zelvara_support::parallel_for(count, grain, [&](std::size_t begin, std::size_t end) {
      for (std::size_t block = begin; block < end; ++block) one_block(first + block);
    });
  }
  return {};
}

namespace {

u64 cache_qubits() {
  static const u64 qubits = [] {
    long l2 = ::sysconf(_SC_LEVEL2_CACHE_SIZE);
    if (l2 <= 0) l2 = 512 * 1024;
    // Half the cache for the block, the rest for whatever else runs.
    const u64 amps = static_cast<u64>(l2) / (2 * sizeof(Complex));
    u64 q = 63 - static_cast<u64>(__builtin_clzll(amps | 1));
    return std::clamp<u64>(q, 10, 20);
  }();
  return qubits;
}

// log2 of the blocks wanted per parallel run: two per thread.
u64 wanted_spread() {
  const u64 threads = zelvara_support::thread_count();
  u64 s = 0;
  while ((u64{1} << s) < 2 * threads) ++s;
  return s;
}

bool blocks_on_pool(u64 num_qubits) {
  return zelvara_support::thread_count() > 1 &&
         num_qubits >= kMinParallelBlockQubits + std::min(kMinParallelSpread, wanted_spread());
}

// log2 of the blocks a parallel run cuts the state into: as many as wanted,
// fewer where that would make them smaller than a worker's share must be.
u64 spread(u64 num_qubits) { return std::min(wanted_spread(), num_qubits - kMinParallelBlockQubits); }

}  // namespace

std::uint64_t block_qubits_for(std::uint64_t num_qubits, bool parallel) {
  if (!parallel) return std::min(cache_qubits(), num_qubits);
  // Below this a block's work does not pay for handing it to a worker: the
  // whole state is then one block, on the calling thread.
  if (!blocks_on_pool(num_qubits)) return num_qubits;
  return std::min(cache_qubits(), num_qubits - spread(num_qubits));
}

namespace {

// Threads that a group's blocks keep busy.
u64 workers(u64 num_qubits, u64 block_qubits, bool parallel) {
  if (!parallel || block_qubits >= num_qubits) return 1;
  const u64 spread = num_qubits - block_qubits;
  return std::min<u64>(zelvara_support::thread_count(), spread >= 63 ? ~u64{0} : u64{1} << spread);
}

}  // namespace

std::uint64_t group_cost_limit(std::uint64_t num_qubits, std::uint64_t block_qubits, bool parallel) {
  return kGroupCostPerThread * workers(num_qubits, block_qubits, parallel);
}

std::uint64_t slice_cost_limit(std::uint64_t num_qubits, std::uint64_t block_qubits, bool parallel) {
  return kSliceCostPerThread * workers(num_qubits, block_qubits, parallel);
}

Blocking blocking_for(std::uint64_t num_qubits, bool parallel) {
  const bool pool = parallel && blocks_on_pool(num_qubits);
  const u64 qubits = block_qubits_for(num_qubits, pool);
  return {qubits, group_cost_limit(num_qubits, qubits, pool), slice_cost_limit(num_qubits, qubits, pool), pool};
}

PoolWork pool_work(std::span<const zelvara_circuit::GateInstruction> gates, std::uint64_t num_qubits,
                   const Blocking& pool_layout) {
  const u64 n = num_qubits;
  u64 block = std::min(pool_layout.qubits, n);
  if (block < kMinBlockQubits && block < n) block = 0;
  const u64 min_contiguous = min_contiguous_for(block);
  // The queue's own cuts, on the gates as they come: fusion merges passes but
  // keeps their qubits and, by the weights, their work.
  u64 total = 0, group_cost = 0, mask = 0, joins = 0;
  std::size_t passes = 0;
  for (const auto& g : gates) {
    u64 ops[2] = {0, 0};
    u64 dense = 0, weight = 0;
    switch (gate_class(zelvara_circuit::kind_of(g))) {
      case GateClass::NoEffect:
        continue;
      case GateClass::Dense1q:
        zelvara_circuit::fixed_operands(g, ops);
        dense = u64{1} << ops[0], weight = kWeightDense1q;
        break;
      case GateClass::Dense2q:
        zelvara_circuit::fixed_operands(g, ops);
        dense = (u64{1} << ops[0]) | (u64{1} << ops[1]);
        weight = std::holds_alternative<zelvara_circuit::gate::Cx>(g) ? kWeightControlled : kWeightDense2q;
        break;
      case GateClass::Diagonal1q:
        weight = kWeightPhase1q;
        break;
      case GateClass::Diagonal2q:
        weight = kWeightPhase2q;
        break;
    }
    const u64 cost = weight << n;
    total += cost;
    const u64 joined = mask | dense;
    if (block == 0 || passes >= kMaxGroupPasses ||
        cost > pool_layout.max_cost - std::min(group_cost, pool_layout.max_cost) ||
        !fits_block(joined, block, min_contiguous)) {
      if (passes != 0) ++joins;
      mask = dense, group_cost = 0, passes = 0;
    } else {
      mask = joined;
    }
    group_cost += cost;
    ++passes;
  }
  if (passes != 0) ++joins;
  return {total, joins, workers(n, block, pool_layout.pool)};
}

bool pool_pays(const PoolWork& work, bool workers_awake, bool contended) {
  if (contended)
    return work.total >= work.joins * (workers_awake ? kMinJoinCostContendedAwake : kMinJoinCostContendedAsleep);
  // The other threads save the call their share of its kernels.
  const u64 saved = work.total - work.total / std::max<u64>(1, work.threads);
  const u64 overhead = work.joins * kJoinCost + (workers_awake ? 0 : kWakeCost);
  return saved >= overhead;
}

bool pool_pays(std::span<const zelvara_circuit::GateInstruction> gates, std::uint64_t num_qubits,
               const Blocking& pool_layout, bool workers_awake, bool contended) {
  return pool_pays(pool_work(gates, num_qubits, pool_layout), workers_awake, contended);
}

}  // namespace zelvara_sim
