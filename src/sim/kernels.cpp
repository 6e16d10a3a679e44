/*
 * Applies gates to a state vector by checking the request, choosing a range-kernel set and cutting
 * the pass's counters into ranges that run serially or on the thread pool. The public functions
 * pass the widest supported set to their namesakes in detail, which derive the qubit count from
 * the buffer size, check the qubits and swap in the baseline for small states. Diagonal runs are
 * first split into one-qubit and two-qubit lists, then applied chunk by chunk. The list of
 * supported sets, built once, is the only state kept between calls.
 */
#include "sim/kernels.hpp"

#include <algorithm>
#include <vector>

#include "sim/kernel_select.hpp"
#include "support/fault.hpp"
#include "support/pool.hpp"
#include "support/text.hpp"

namespace zelvara_sim {
namespace detail {
namespace {

// Smallest unit of parallel work, in amplitudes touched: below this a pool
// hand-off costs more than the pass.
constexpr std::uint64_t kMinGrainAmplitudes = std::uint64_t{1} << 14;
// Range boundaries stay multiples of this many counters, as the wide sets need.
constexpr std::uint64_t kAlign = 16;
// Amplitudes of a diagonal-run chunk that all ops pass over before the next (16 KiB).
constexpr std::uint64_t kDiagonalTile = 1024;
// The wide sets need at least this many qubits (64 amplitudes).
constexpr std::uint64_t kMinWideQubits = 6;

// Runs body over [0, count) in counters of the caller's kernel, so min_grain must be in the same
// unit. Bodies may run concurrently and must write disjoint amplitudes for disjoint ranges.
template <typename Body>
void for_range(std::uint64_t count, std::uint64_t min_grain, bool parallel, Body&& body) {
  if (count == 0) return;
  if (!parallel || count <= min_grain) {
    body(std::uint64_t{0}, count);
    return;
  }
  const std::uint64_t threads = zelvara_support::thread_count();
  // Aims at four pieces per thread, so uneven threads can balance, but never below min_grain. With
  // 2^20 counters, 12 threads and a min_grain of 8192, the division gives 21846, which the next
  // line rounds up to 21856, a multiple of 16.
  std::uint64_t grain = std::max(min_grain, (count + threads * 4 - 1) / (threads * 4));
  grain = (grain + kAlign - 1) / kAlign * kAlign;
  zelvara_support::parallel_for(count, grain, [&](std::size_t begin, std::size_t end) { body(begin, end); });
}

std::uint64_t qubits_of(std::span<Complex> amps) {
  const std::uint64_t size = amps.size();
  // Zero needs its own test: the power-of-two check alone would accept it, and __builtin_ctzll(0)
  // is undefined.
  if (size == 0 || (size & (size - 1)) != 0)
    zelvara_support::fault(zelvara_support::fill("kernel called on a buffer of {} amplitudes", size));
  return static_cast<std::uint64_t>(__builtin_ctzll(size));
}

void check_qubit(std::uint64_t qubit, std::uint64_t n) {
  // The limit of 64 keeps shifts such as 1 << qubit defined even when n comes from a caller of
  // split_diagonal_ops and not from a buffer size.
  if (qubit >= n || qubit >= 64)
    zelvara_support::fault(zelvara_support::fill("kernel qubit {} outside a state of {} qubits", qubit, n));
}

void check_pair(std::uint64_t a, std::uint64_t b, std::uint64_t n) {
  check_qubit(a, n);
  check_qubit(b, n);
  // The pair kernels insert a zero bit at two distinct positions, lo below hi; equal qubits would
  // address amplitudes outside the intended group.
  if (a == b) zelvara_support::fault(zelvara_support::fill("two-qubit kernel on one qubit {}", a));
}

// The qubit of a one-bit mask.
std::uint64_t bit_of_mask(std::uint64_t mask, std::uint64_t n) {
  if (mask == 0 || (mask & (mask - 1)) != 0)
    zelvara_support::fault(zelvara_support::fill("diagonal op with mask {} is not one qubit", mask));
  // The index of the single set bit is the qubit, so mask 8 gives qubit 3.
  const auto q = static_cast<std::uint64_t>(__builtin_ctzll(mask));
  check_qubit(q, n);
  return q;
}

// The wide sets need a state of 64 amplitudes; smaller ones use the baseline.
const KernelTable& usable(const KernelTable& t, std::uint64_t n) {
  // A two-qubit pass over 64 amplitudes has 16 quads, exactly one aligned block; 32 amplitudes
  // would leave only 8.
  return n < kMinWideQubits ? kKernelsWidth1 : t;
}

// Views the amplitudes as interleaved doubles, which relies on im directly following re with no
// padding.
double* raw(std::span<Complex> amps) { return &amps.data()->re; }
const double* raw(const Complex* c) { return &c->re; }

std::vector<const KernelTable*> detect() {
  // Tables are added from narrowest to widest because preferred_kernel_table takes the last one;
  // the unconditional baseline keeps the list from being empty.
  std::vector<const KernelTable*> out{&kKernelsWidth1};
#if defined(__x86_64__)
  // Makes the feature queries valid even if the first kernel call comes from a static constructor.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) out.push_back(&kKernelsAvx2);
  if (__builtin_cpu_supports("avx512f")) out.push_back(&kKernelsAvx512);
#endif
  return out;
}

const std::vector<const KernelTable*>& supported() {
  // Detection runs once, on first use, and the vector lives until program exit, so the span handed
  // out by supported_kernel_tables stays valid.
  static const std::vector<const KernelTable*> tables = detect();
  return tables;
}

}  // namespace

std::span<const KernelTable* const> supported_kernel_tables() { return supported(); }

const KernelTable& preferred_kernel_table() { return *supported().back(); }

void apply_1q(const KernelTable& t, std::span<Complex> amps, std::uint64_t qubit, const Mat2& m, bool parallel) {
  const std::uint64_t n = qubits_of(amps);
  check_qubit(qubit, n);
  const KernelTable& k = usable(t, n);
  // Counters are pairs of two amplitudes, so both the count and the grain are halved: 8192 pairs
  // touch 16384 amplitudes.
  for_range(amps.size() / 2, kMinGrainAmplitudes / 2, parallel, [&](std::uint64_t b, std::uint64_t e) {
    k.apply_1q(raw(amps), qubit, raw(m.data()), b, e);
  });
}

void apply_controlled_1q(const KernelTable& t, std::span<Complex> amps, std::uint64_t control, std::uint64_t target,
                         const Mat2& m, bool parallel) {
  const std::uint64_t n = qubits_of(amps);
  check_pair(control, target, n);
  const KernelTable& k = usable(t, n);
  // The count must match how the chosen kernel enumerates its work, so it reads log_width from k,
  // after the small-state fallback, and not from t. For 2^20 amplitudes and log_width 2, control 1
  // gives 524288 target pairs, while control 5 gives 262144 pairs with the control bit set.
  const std::uint64_t count = control < k.log_width ? amps.size() / 2 : amps.size() / 4;
  for_range(count, kMinGrainAmplitudes / 4, parallel, [&](std::uint64_t b, std::uint64_t e) {
    k.apply_controlled_1q(raw(amps), control, target, raw(m.data()), b, e);
  });
}

void apply_2q(const KernelTable& t, std::span<Complex> amps, std::uint64_t first, std::uint64_t second, const Mat4& m,
              bool parallel) {
  const std::uint64_t n = qubits_of(amps);
  check_pair(first, second, n);
  const KernelTable& k = usable(t, n);
  for_range(amps.size() / 4, kMinGrainAmplitudes / 4, parallel, [&](std::uint64_t b, std::uint64_t e) {
    k.apply_2q(raw(amps), first, second, raw(m.data()), b, e);
  });
}

void apply_diagonal_1q(const KernelTable& t, std::span<Complex> amps, std::uint64_t qubit, Complex phase0,
                       Complex phase1, bool parallel) {
  const std::uint64_t n = qubits_of(amps);
  check_qubit(qubit, n);
  const KernelTable& k = usable(t, n);
  // The kernel reads both phases as four consecutive doubles. The lambda captures this local array
  // by reference, so the ranges must finish before the function returns.
  const Complex phases[2] = {phase0, phase1};
  for_range(amps.size(), kMinGrainAmplitudes, parallel, [&](std::uint64_t b, std::uint64_t e) {
    k.diagonal_1q(raw(amps), qubit, raw(phases), b, e);
  });
}

void apply_diagonal_2q(const KernelTable& t, std::span<Complex> amps, std::uint64_t first, std::uint64_t second,
                       const std::array<Complex, 4>& phases, bool parallel) {
  const std::uint64_t n = qubits_of(amps);
  check_pair(first, second, n);
  const KernelTable& k = usable(t, n);
  for_range(amps.size(), kMinGrainAmplitudes, parallel, [&](std::uint64_t b, std::uint64_t e) {
    k.diagonal_2q(raw(amps), first, second, raw(phases.data()), b, e);
  });
}

void split_diagonal_ops(std::span<const DiagonalOp> ops, std::uint64_t n, std::vector<DiagonalOne>& ones,
                        std::vector<DiagonalTwo>& twos) {
  for (const DiagonalOp& op : ops) {
    if (const auto* o = std::get_if<DiagonalOp1q>(&op)) {
      ones.push_back({bit_of_mask(o->mask, n), {o->phase0, o->phase1}});
    } else {
      const auto& d = std::get<DiagonalOp2q>(op);
      // mask_a becomes first and mask_b second, keeping the phase index bit(first) + 2*bit(second)
      // intact; sorting the qubits would swap the two middle phases.
      const std::uint64_t qa = bit_of_mask(d.mask_a, n), qb = bit_of_mask(d.mask_b, n);
      check_pair(qa, qb, n);
      twos.push_back({qa, qb, d.phases});
    }
  }
}

void diagonal_lists_range(const KernelTable& k, double* a, std::span<const DiagonalOne> ones,
                          std::span<const DiagonalTwo> twos, std::uint64_t begin, std::uint64_t end) {
  // Tiling keeps the ops' passes in L1; each amplitude still receives its
  // phases in the same order.
  for (std::uint64_t b = begin; b < end; b += kDiagonalTile) {
    // Only the last tile can be short: a range from 0 to 2560 gives tiles of 1024, 1024 and 512.
    // The tile size is a multiple of 16, so tiles keep the alignment of begin.
    const std::uint64_t e = std::min(end, b + kDiagonalTile);
    for (const DiagonalOne& o : ones) k.diagonal_1q(a, o.qubit, raw(o.phases), b, e);
    for (const DiagonalTwo& w : twos) k.diagonal_2q(a, w.first, w.second, raw(w.phases.data()), b, e);
  }
}

void apply_diagonal_lists(const KernelTable& t, std::span<Complex> amps, std::span<const DiagonalOne> ones,
                          std::span<const DiagonalTwo> twos, bool parallel) {
  // With nothing to apply, the call returns before the buffer size is checked.
  if (ones.empty() && twos.empty()) return;
  const std::uint64_t n = qubits_of(amps);
  const KernelTable& k = usable(t, n);
  double* a = raw(amps);
  const std::uint64_t size = amps.size();
  const std::uint64_t chunks = (size + kDiagonalChunk - 1) / kDiagonalChunk;
  // Here a counter is a whole chunk, and the lower bound of 1 covers chunks larger than the
  // minimum grain. Since for_range also rounds the grain up to 16, parallel pieces span at least
  // 16 chunks, and a state of 16 chunks or fewer stays in one piece.
  const std::uint64_t min_chunks = std::max<std::uint64_t>(1, kMinGrainAmplitudes / kDiagonalChunk);
  for_range(chunks, min_chunks, parallel, [&](std::uint64_t first_chunk, std::uint64_t end_chunk) {
    for (std::uint64_t c = first_chunk; c < end_chunk; ++c)
      diagonal_lists_range(k, a, ones, twos, c * kDiagonalChunk, std::min(size, (c + 1) * kDiagonalChunk));
  });
}

void apply_diagonal_run(const KernelTable& t, std::span<Complex> amps, std::span<const DiagonalOp> ops,
                        bool parallel) {
  std::vector<DiagonalOne> ones;
  std::vector<DiagonalTwo> twos;
  // Every op is checked here before the first amplitude is written.
  split_diagonal_ops(ops, qubits_of(amps), ones, twos);
  apply_diagonal_lists(t, amps, ones, twos, parallel);
}

const KernelTable& usable_kernel_table(const KernelTable& t, std::uint64_t n) { return usable(t, n); }

}  // namespace detail

void apply_1q(std::span<Complex> amps, std::uint64_t qubit, const Mat2& m, bool parallel) {
  // The qualified call selects the overload that takes a table; tests of one particular set can
  // call that overload directly.
  detail::apply_1q(detail::preferred_kernel_table(), amps, qubit, m, parallel);
}

void apply_controlled_1q(std::span<Complex> amps, std::uint64_t control, std::uint64_t target, const Mat2& m,
                         bool parallel) {
  detail::apply_controlled_1q(detail::preferred_kernel_table(), amps, control, target, m, parallel);
}

void apply_2q(std::span<Complex> amps, std::uint64_t first, std::uint64_t second, const Mat4& m, bool parallel) {
  detail::apply_2q(detail::preferred_kernel_table(), amps, first, second, m, parallel);
}

void apply_diagonal_1q(std::span<Complex> amps, std::uint64_t qubit, Complex phase0, Complex phase1, bool parallel) {
  detail::apply_diagonal_1q(detail::preferred_kernel_table(), amps, qubit, phase0, phase1, parallel);
}

void apply_diagonal_2q(std::span<Complex> amps, std::uint64_t first, std::uint64_t second,
                       const std::array<Complex, 4>& phases, bool parallel) {
  detail::apply_diagonal_2q(detail::preferred_kernel_table(), amps, first, second, phases, parallel);
}

void apply_diagonal_run(std::span<Complex> amps, std::span<const DiagonalOp> ops, bool parallel) {
  detail::apply_diagonal_run(detail::preferred_kernel_table(), amps, ops, parallel);
}

}  // namespace zelvara_sim
