// The range kernels, written once for W complex lanes per vector register.
// Included by exactly one translation unit per width, after it defines
// ZELVARA_KERNEL_LOG_WIDTH; everything here has internal linkage and uses only
// compiler builtins, so the copies built for different instruction sets never
// meet at link time.
//
// Every lane performs exactly the separately rounded operations of the scalar
// formulas: a product m*a is (m.re*a.re + (-m.im)*a.im, m.re*a.im + m.im*a.re),
// which equals (m.re*a.re - m.im*a.im, ...) bit for bit, and row sums are added
// left to right. Qubits whose bit lies inside one register are handled by lane
// permutations and blends, which move values without rounding them.
#pragma once

#include <cstdint>

#include "sim/kernel_table.hpp"

#ifndef ZELVARA_KERNEL_LOG_WIDTH
#error "define ZELVARA_KERNEL_LOG_WIDTH before including kernel_body.hpp"
#endif

namespace zelvara_sim::detail {
namespace {

using u64 = std::uint64_t;

constexpr unsigned kLogW = ZELVARA_KERNEL_LOG_WIDTH;
constexpr unsigned kW = 1u << kLogW;  // complex lanes per register
constexpr unsigned kD = 2 * kW;       // doubles per register

typedef double V __attribute__((vector_size(8 * kD)));
typedef long long VI __attribute__((vector_size(8 * kD)));

inline V load(const double* p) {
  V v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

inline void store(double* p, V v) { __builtin_memcpy(p, &v, sizeof v); }

// A shuffle mask from the source position of each double x in [0, kD).
template <long long (*Src)(int)>
inline VI mask() {
  if constexpr (kD == 2) return VI{Src(0), Src(1)};
  else if constexpr (kD == 4) return VI{Src(0), Src(1), Src(2), Src(3)};
  else return VI{Src(0), Src(1), Src(2), Src(3), Src(4), Src(5), Src(6), Src(7)};
}

constexpr long long swap_src(int x) { return x ^ 1; }

// Lane l reads lane (l with the bits of B replaced by Val).
template <int B, int Val>
constexpr long long perm_src(int x) {
  return 2 * (((x >> 1) & ~B) | Val) + (x & 1);
}

// Lanes whose bit C is set come from the first operand, the others from the second.
template <int C>
constexpr long long blend_src(int x) {
  return ((x >> 1) >> C) & 1 ? x : static_cast<long long>(kD) + x;
}

template <int B, int Val>
inline V permute(V x) {
  return __builtin_shuffle(x, mask<perm_src<B, Val>>());
}

template <int C>
inline V blend(V computed, V original) {
  return __builtin_shuffle(computed, original, mask<blend_src<C>>());
}

// A complex coefficient per lane: r = (re, re), i = (-im, im).
struct Coef {
  V r, i;
};

template <typename EntryOf>
inline Coef lanes(EntryOf&& entry_of) {
  Coef c;
  for (unsigned l = 0; l < kW; ++l) {
    const double* e = entry_of(l);
    c.r[2 * l] = e[0];
    c.r[2 * l + 1] = e[0];
    c.i[2 * l] = -e[1];
    c.i[2 * l + 1] = e[1];
  }
  return c;
}

inline Coef uniform(const double* e) {
  return lanes([e](unsigned) { return e; });
}

inline V mul(const Coef& c, V a) { return c.r * a + c.i * __builtin_shuffle(a, mask<swap_src>()); }

inline u64 insert_zero(u64 k, u64 bit) {
  const u64 low = (u64{1} << bit) - 1;
  return (k & low) | ((k & ~low) << 1);
}

// Counters [begin, end) in runs over which the bits below run_bits map straight
// onto the amplitude index.
template <typename Run>
inline void for_runs(u64 begin, u64 end, u64 run_bits, Run&& run) {
  const u64 run_len = run_bits >= 63 ? u64{1} << 63 : u64{1} << run_bits;
  u64 k = begin;
  while (k < end) {
    const u64 rest = run_len - (k & (run_len - 1));
    const u64 len = end - k < rest ? end - k : rest;
    run(k, len);
    k += len;
  }
}

// A pair kernel on register blocks whose qubit Q lies inside the register:
// lane l is i0 when its bit Q is 0 and i1 otherwise.
template <int Q>
struct InRegister1q {
  Coef c0, c1;
  explicit InRegister1q(const double* m)
      : c0(lanes([m](unsigned l) { return ((l >> Q) & 1) ? m + 4 : m; })),
        c1(lanes([m](unsigned l) { return ((l >> Q) & 1) ? m + 6 : m + 2; })) {}
  V operator()(V x) const { return mul(c0, permute<1 << Q, 0>(x)) + mul(c1, permute<1 << Q, 1 << Q>(x)); }
};

// The four entries of a 2x2 matrix, the same in every lane.
struct PairMatrix {
  Coef c00, c01, c10, c11;
  explicit PairMatrix(const double* m)
      : c00(uniform(m)), c01(uniform(m + 2)), c10(uniform(m + 4)), c11(uniform(m + 6)) {}
};

// Updates `len` pairs (p0[j], p1[j]); keep(new, old) picks each lane's result.
template <typename Keep>
inline void pair_run(double* p0, double* p1, u64 len, const PairMatrix& m, Keep&& keep) {
  for (u64 j = 0; j < 2 * len; j += kD) {
    const V a0 = load(p0 + j), a1 = load(p1 + j);
    store(p0 + j, keep(mul(m.c00, a0) + mul(m.c01, a1), a0));
    store(p1 + j, keep(mul(m.c10, a0) + mul(m.c11, a1), a1));
  }
}

inline V updated(V computed, V) { return computed; }

template <typename Block>
inline void for_blocks(double* a, u64 first_amp, u64 end_amp, const Block& block) {
  for (u64 i = first_amp; i < end_amp; i += kW) store(a + 2 * i, block(load(a + 2 * i)));
}

// Calls f(std::integral_constant-like tag) for the in-register bit q (< kLogW).
template <typename F>
inline void with_lane_bit(u64 q, F&& f) {
  if constexpr (kLogW >= 1) {
    if (q == 0) return f.template operator()<0>();
  }
  if constexpr (kLogW >= 2) {
    if (q == 1) return f.template operator()<1>();
  }
}

// Pairs [begin, end) of `qubit`.
void range_1q(double* a, u64 q, const double* m, u64 begin, u64 end) {
  if (q < kLogW) {
    with_lane_bit(q, [&]<int Q>() { for_blocks(a, 2 * begin, 2 * end, InRegister1q<Q>(m)); });
    return;
  }
  const PairMatrix pm(m);
  const u64 stride = 2 * (u64{1} << q);
  for_runs(begin, end, q, [&](u64 k, u64 len) {
    double* p0 = a + 2 * insert_zero(k, q);
    pair_run(p0, p0 + stride, len, pm, updated);
  });
}

void range_controlled_1q(double* a, u64 c, u64 t, const double* m, u64 begin, u64 end) {
  const u64 lo = c < t ? c : t, hi = c < t ? t : c;
  if (c >= kLogW) {
    // Counters are the pairs whose control bit is set.
    const u64 cbit = u64{1} << c;
    if (t < kLogW) {
      with_lane_bit(t, [&]<int T>() {
        const InRegister1q<T> f(m);
        for (u64 k = begin; k < end; k += kW / 2) {
          double* p = a + 2 * (insert_zero(insert_zero(k, lo), hi) | cbit);
          store(p, f(load(p)));
        }
      });
      return;
    }
    const PairMatrix pm(m);
    const u64 stride = 2 * (u64{1} << t);
    for_runs(begin, end, lo, [&](u64 k, u64 len) {
      double* p0 = a + 2 * (insert_zero(insert_zero(k, lo), hi) | cbit);
      pair_run(p0, p0 + stride, len, pm, updated);
    });
    return;
  }
  // The control bit lies inside the register: every target pair is computed and
  // the lanes whose control bit is 0 keep their old values.
  with_lane_bit(c, [&]<int C>() {
    if (t < kLogW) {
      with_lane_bit(t, [&]<int T>() {
        const InRegister1q<T> f(m);
        for_blocks(a, 2 * begin, 2 * end, [&](V x) { return blend<C>(f(x), x); });
      });
      return;
    }
    const PairMatrix pm(m);
    const u64 stride = 2 * (u64{1} << t);
    for_runs(begin, end, t, [&](u64 k, u64 len) {
      double* p0 = a + 2 * insert_zero(k, t);
      pair_run(p0, p0 + stride, len, pm, blend<C>);
    });
  });
}

// Local index t = bit(first) + 2*bit(second) in terms of (lo, hi) bit values.
constexpr int lo_value(bool swapped, int t) { return swapped ? t >> 1 : t & 1; }
constexpr int hi_value(bool swapped, int t) { return swapped ? t & 1 : t >> 1; }
constexpr int local_index(bool swapped, int lo_bit, int hi_bit) {
  return swapped ? hi_bit + 2 * lo_bit : lo_bit + 2 * hi_bit;
}

inline V row(const Coef* c, V s0, V s1, V s2, V s3) {
  return ((mul(c[0], s0) + mul(c[1], s1)) + mul(c[2], s2)) + mul(c[3], s3);
}

// lo inside the register, hi outside: two registers per group (hi bit 0 and 1).
template <int Lo, bool Swapped>
void range_2q_mixed(double* a, u64 lo, u64 hi, const double* m, u64 begin, u64 end) {
  Coef c[2][4];
  for (int j = 0; j < 2; ++j)
    for (int t = 0; t < 4; ++t)
      c[j][t] = lanes([&](unsigned l) {
        const int r = local_index(Swapped, static_cast<int>((l >> Lo) & 1), j);
        return m + 2 * (4 * r + t);
      });
  const u64 hs = 2 * (u64{1} << hi);
  for (u64 k = begin; k < end; k += kW / 2) {
    double* p = a + 2 * insert_zero(insert_zero(k, lo), hi);
    const V r0 = load(p), r1 = load(p + hs);
    const V s0 = permute<1 << Lo, lo_value(Swapped, 0) << Lo>(hi_value(Swapped, 0) ? r1 : r0);
    const V s1 = permute<1 << Lo, lo_value(Swapped, 1) << Lo>(hi_value(Swapped, 1) ? r1 : r0);
    const V s2 = permute<1 << Lo, lo_value(Swapped, 2) << Lo>(hi_value(Swapped, 2) ? r1 : r0);
    const V s3 = permute<1 << Lo, lo_value(Swapped, 3) << Lo>(hi_value(Swapped, 3) ? r1 : r0);
    store(p, row(c[0], s0, s1, s2, s3));
    store(p + hs, row(c[1], s0, s1, s2, s3));
  }
}

// Both qubits inside the register (qubits 0 and 1, four lanes): one quad per block.
template <bool Swapped>
void range_2q_in_register(double* a, const double* m, u64 begin, u64 end) {
  if constexpr (kLogW >= 2) {
    Coef c[4];
    for (int t = 0; t < 4; ++t)
      c[t] = lanes([&](unsigned l) {
        const int r = local_index(Swapped, static_cast<int>(l & 1), static_cast<int>((l >> 1) & 1));
        return m + 2 * (4 * r + t);
      });
    constexpr int s0 = lo_value(Swapped, 0) | hi_value(Swapped, 0) << 1;
    constexpr int s1 = lo_value(Swapped, 1) | hi_value(Swapped, 1) << 1;
    constexpr int s2 = lo_value(Swapped, 2) | hi_value(Swapped, 2) << 1;
    constexpr int s3 = lo_value(Swapped, 3) | hi_value(Swapped, 3) << 1;
    for_blocks(a, 4 * begin, 4 * end, [&](V x) {
      return row(c, permute<3, s0>(x), permute<3, s1>(x), permute<3, s2>(x), permute<3, s3>(x));
    });
  }
}

// Quads [begin, end) of (first, second).
void range_2q(double* a, u64 f, u64 s, const double* m, u64 begin, u64 end) {
  const u64 lo = f < s ? f : s, hi = f < s ? s : f;
  const bool swapped = f != lo;
  if (lo >= kLogW) {
    Coef c[16];
    for (int e = 0; e < 16; ++e) c[e] = uniform(m + 2 * e);
    const u64 o1 = 2 * (u64{1} << f), o2 = 2 * (u64{1} << s), o3 = o1 + o2;
    for_runs(begin, end, lo, [&](u64 k, u64 len) {
      double* p = a + 2 * insert_zero(insert_zero(k, lo), hi);
      for (u64 j = 0; j < 2 * len; j += kD) {
        double* q = p + j;
        const V a0 = load(q), a1 = load(q + o1), a2 = load(q + o2), a3 = load(q + o3);
        store(q, row(c, a0, a1, a2, a3));
        store(q + o1, row(c + 4, a0, a1, a2, a3));
        store(q + o2, row(c + 8, a0, a1, a2, a3));
        store(q + o3, row(c + 12, a0, a1, a2, a3));
      }
    });
    return;
  }
  if (hi >= kLogW) {
    with_lane_bit(lo, [&]<int Lo>() {
      if (swapped) range_2q_mixed<Lo, true>(a, lo, hi, m, begin, end);
      else range_2q_mixed<Lo, false>(a, lo, hi, m, begin, end);
    });
    return;
  }
  if (swapped) range_2q_in_register<true>(a, m, begin, end);
  else range_2q_in_register<false>(a, m, begin, end);
}

// Amplitudes [begin, end); p = phase0, phase1.
void range_diagonal_1q(double* a, u64 q, const double* p, u64 begin, u64 end) {
  if (q < kLogW) {
    const Coef c = lanes([&](unsigned l) { return ((l >> q) & 1) ? p + 2 : p; });
    for_blocks(a, begin, end, [&](V x) { return mul(c, x); });
    return;
  }
  const Coef p0 = uniform(p), p1 = uniform(p + 2);
  const u64 bit = u64{1} << q;
  for_runs(begin, end, q, [&](u64 i, u64 len) {
    const Coef& c = (i & bit) ? p1 : p0;
    double* x = a + 2 * i;
    for (u64 j = 0; j < 2 * len; j += kD) store(x + j, mul(c, load(x + j)));
  });
}

// Amplitudes [begin, end); p = the four phases by local index.
void range_diagonal_2q(double* a, u64 f, u64 s, const double* p, u64 begin, u64 end) {
  // One lane table per value of the bits outside the register.
  Coef table[4];
  for (unsigned st = 0; st < 4; ++st)
    table[st] = lanes([&](unsigned l) {
      const u64 bf = f < kLogW ? (l >> f) & 1 : st & 1;
      const u64 bs = s < kLogW ? (l >> s) & 1 : (st >> 1) & 1;
      return p + 2 * (bf + 2 * bs);
    });
  u64 run_bits = 63;
  if (f >= kLogW) run_bits = f;
  if (s >= kLogW && s < run_bits) run_bits = s;
  const u64 fbit = f >= kLogW ? u64{1} << f : 0, sbit = s >= kLogW ? u64{1} << s : 0;
  for_runs(begin, end, run_bits, [&](u64 i, u64 len) {
    const Coef& c = table[((i & fbit) ? 1 : 0) + ((i & sbit) ? 2 : 0)];
    double* x = a + 2 * i;
    for (u64 j = 0; j < 2 * len; j += kD) store(x + j, mul(c, load(x + j)));
  });
}

}  // namespace
}  // namespace zelvara_sim::detail
